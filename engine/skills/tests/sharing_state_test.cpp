#include "engine/skills/sharing_state.hpp"

#include "engine/records/codec.hpp"
#include "engine/skills/skill_scope.hpp"
#include "engine/skills/tests/sharing_fixture.hpp"

#include <gtest/gtest.h>

namespace brisel::skills {
namespace {

using records::Value;
using sharing_state::Binding;
using sharing_state::State;
using namespace testing;

records::SkillScope scope(std::string_view text) { return std::get<records::SkillScope>(parse_skill_scope(text)); }

class SharingStateTest : public SharingTest {
 protected:
  Binding expected() const { return {kLocalUser, kIssuer, kSurface, kCanonicalUser, device_jkt(), "dev-1"}; }
};

TEST_F(SharingStateTest, LoadsTheBindingCompletedWithTheLocalDevice) {
  EXPECT_EQ(outcome(sharing_state::load_bound_shared_binding(db())).substr(0, 52),
            "IDENTITY_BINDING_CONFLICT shared identity not bound;");
  bind();
  auto b = sharing_state::load_bound_shared_binding(db());
  ASSERT_EQ(outcome(b), "ok");
  EXPECT_EQ(std::get<Binding>(b), expected());

  ASSERT_TRUE(db().exec("DELETE FROM skill_local_identity"));
  EXPECT_EQ(outcome(sharing_state::load_bound_shared_binding(db())), "AUTHORIZATION_REQUIRED bound local identity missing");
  // Another local identity is refused before any comparison with an expected binding.
  create_local_identity("usr_00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(outcome(State::check_binding(expected(), db())),
            "AUTHORIZATION_REQUIRED shared binding differs from retained local identity");
}

TEST_F(SharingStateTest, BindingRecheckComparesAllSixTexts) {
  bind();
  EXPECT_EQ(outcome(State::check_binding(expected(), db())), "ok");
  const struct {
    const char* name;
    void (*change)(Binding&);
  } cases[] = {
      {"local user", [](Binding& b) { b.local_user_id = "usr_00000000-0000-4000-8000-000000000000"; }},
      {"issuer", [](Binding& b) { b.issuer += "/"; }},
      {"surface", [](Binding& b) { b.surface = "surface-8"; }},
      {"canonical user", [](Binding& b) { b.canonical_user = "x"; }},
      {"device thumbprint", [](Binding& b) { b.device_jkt = "x"; }},
      {"device id", [](Binding& b) { b.device_id = "dev-2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Binding b = expected();
    c.change(b);
    EXPECT_EQ(outcome(State::check_binding(b, db())),
              "IDENTITY_BINDING_CONFLICT shared binding changed during authority or peer request");
  }
}

TEST_F(SharingStateTest, AdmitsOnlyTheBoundEnrolledContext) {
  auto profile = records::parse_value(std::string(R"({"user":{"user_id":")") + kCanonicalUser + R"("}})");
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(outcome(State::admit_context(expected(), enrolled(), *profile)), "ok");
  const std::string refused = "AUTHORIZATION_REQUIRED enrolled authority differs from explicit binding";
  EXPECT_EQ(outcome(State::admit_context(expected(), {kIssuer, "surface-8", device_jkt()}, *profile)), refused);
  EXPECT_EQ(outcome(State::admit_context(expected(), {kIssuer, kSurface, "x"}, *profile)), refused);
  EXPECT_EQ(outcome(State::admit_context(expected(), {"https://b.example", kSurface, device_jkt()}, *profile)), refused);
  for (const char* other : {R"({"user":{"user_id":"someone"}})", R"({"user":{"user_id":1}})", R"({"user":"x"})",
                            R"({"user_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})", "[]"}) {
    SCOPED_TRACE(other);
    auto p = records::parse_value(other);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(outcome(State::admit_context(expected(), enrolled(), *p)), refused);
  }
}

TEST_F(SharingStateTest, NoScopesNeedsNoAuthorityButStillTheBinding) {
  EXPECT_EQ(outcome(State::admit_scopes(expected(), db(), {})).substr(0, 52),
            "IDENTITY_BINDING_CONFLICT shared identity not bound;");
  bind();
  EXPECT_EQ(outcome(State::admit_scopes(expected(), db(), {})), "ok");  // no authority stored at all
  EXPECT_EQ(outcome(State::admit_scopes(expected(), db(), {scope("team:core")})),
            "AUTH_STALE refresh shared authority first");
}

TEST_F(SharingStateTest, EveryRequestedScopeNeedsAValidGrantOfTheBinding) {
  bind();
  store_authority({scope_entry("team:core", 3), scope_entry("team:ops", 5), scope_entry("team:alien", 1)});
  store_grant({});
  GrantSpec ops;
  ops.scope = "team:ops";
  ops.acl_epoch = 4;
  store_grant(ops);
  GrantSpec alien;
  alien.scope = "team:alien";
  alien.acl_epoch = 1;
  alien.subject = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  store_grant(alien);

  EXPECT_EQ(outcome(State::admit_scopes(expected(), db(), {scope("team:core")})), "ok");
  const struct {
    std::vector<std::string> scopes;
    std::string want;
  } cases[] = {
      {{"team:core", "team:none"}, "AUTHORIZATION_REQUIRED scope has no admitted grant"},
      {{"team:alien"}, "AUTHORIZATION_REQUIRED grant differs from canonical binding or requested scope"},
      {{"team:ops", "team:core"}, "GRANT_REVOKED scope or parent epoch differs from current authority"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<records::SkillScope> scopes;
    for (const auto& s : c.scopes) scopes.push_back(scope(s));
    EXPECT_EQ(outcome(State::admit_scopes(expected(), db(), scopes)), c.want);
  }
  // A grant filed under another scope's row is refused for the requested scope.
  ASSERT_TRUE(db().exec("UPDATE skill_shared_grants SET token=(SELECT token FROM skill_shared_grants WHERE "
                        "scope='team:core') WHERE scope='team:ops'"));
  EXPECT_EQ(outcome(State::admit_scopes(expected(), db(), {scope("team:ops")})),
            "AUTHORIZATION_REQUIRED grant differs from canonical binding or requested scope");
  // An expired grant: the token check already refuses it.
  GrantSpec old;
  old.iat_offset = -700;
  store_grant(old);
  EXPECT_EQ(outcome(State::admit_scopes(expected(), db(), {scope("team:core")})),
            "AUTH_STALE JWT times are invalid or stale");
}

TEST(EnrollError, RendersOptionalMembersOnlyWhenPresent) {
  using sharing_state::EnrollError;
  using sharing_state::EnrollFailure;
  EXPECT_EQ(records::to_text(EnrollError::to_event({"AUTH_STALE", "authority unreachable", {}, {}}, "enroll")),
            R"({"code":"AUTH_STALE","event":"error","message":"authority unreachable","schema_version":1,"stage":"enroll"})");
  Value full = EnrollError::to_event({"AUTHORIZATION_REQUIRED", "denied", "sign in again", uint16_t{403}}, "bind");
  EXPECT_EQ(full["remedy"], Value("sign in again"));
  EXPECT_EQ(full["status"], Value(403));
  EXPECT_EQ(full["stage"], Value("bind"));
}

TEST(SharingRequestScope, EveryRequestKindYieldsItsScope) {
  struct Refresh {
    records::SkillScope scope;
  };
  struct Fetch {
    std::string revision;
    records::SkillScope scope;
  };
  std::variant<Refresh, Fetch> request = Fetch{"blake3:00", scope("team:core")};
  EXPECT_EQ(scope_text(sharing_state::sharing_request_scope(request)), "team:core");
  request = Refresh{scope("team:ops")};
  EXPECT_EQ(&sharing_state::sharing_request_scope(request), &std::get<Refresh>(request).scope);
}

}  // namespace
}  // namespace brisel::skills
