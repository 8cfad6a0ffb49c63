#include "engine/skills/shared_authority.hpp"

#include "engine/records/codec.hpp"
#include "engine/skills/skill_scope.hpp"
#include "engine/skills/tests/sharing_fixture.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brisel::skills {
namespace {

using records::Value;
using store::testing::query_int;
using namespace testing;

records::SkillScope scope(std::string_view text) { return std::get<records::SkillScope>(parse_skill_scope(text)); }

class SharedAuthorityTest : public SharingTest {};

TEST_F(SharedAuthorityTest, BindIsExplicitOnceAndLeavesNothingOnRefusal) {
  EXPECT_EQ(outcome(bind_shared_identity(db(), enrolled(), kCanonicalUser)),
            "IDENTITY_REQUIRED initialize local identity first");
  create_local_identity();
  for (int i = 0; i < 2; ++i) {
    auto reply = bind_shared_identity(db(), enrolled(), kCanonicalUser);
    ASSERT_EQ(outcome(reply), "ok");
    EXPECT_EQ(records::to_text(std::get<Value>(reply)),
              std::string(R"({"canonical_user":")") + kCanonicalUser + R"(","device_jkt":")" + device_jkt() +
                  R"(","local_user_id":")" + kLocalUser + R"(","personal_packages_preserved":true})");
  }
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM skill_shared_binding"), 1);
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM skill_identities"), 1);
  EXPECT_EQ(store::testing::query_text(*store_, "SELECT substr(linked_at, 27) FROM skill_identities"), "+00:00");

  const struct {
    const char* name;
    EnrolledIdentity context;
    std::string user;
  } changes[] = {
      {"new device", {kIssuer, kSurface, "other-jkt"}, kCanonicalUser},
      {"other surface", {kIssuer, "surface-8", device_jkt()}, kCanonicalUser},
      {"other issuer", {"https://b.example", kSurface, device_jkt()}, kCanonicalUser},
      {"other user", enrolled(), "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(bind_shared_identity(db(), c.context, c.user)),
              "IDENTITY_BINDING_CONFLICT retained local identity or enrolled device differs from the shared binding");
  }
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM skill_shared_binding WHERE device_jkt='other-jkt'"), 0);
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM skill_identities"), 1);
}

TEST_F(SharedAuthorityTest, BindRefusesASubjectLinkedToAnotherUser) {
  create_local_identity();
  ASSERT_TRUE(db().exec("INSERT INTO skill_identities VALUES (?1,?2,'usr_00000000-0000-4000-8000-000000000000','t')",
                        kIssuer, kSurface));
  EXPECT_EQ(outcome(bind_shared_identity(db(), enrolled(), kCanonicalUser)),
            "IDENTITY_BINDING_CONFLICT issuer subject already linked to another local identity");
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM skill_shared_binding"), 0);
}

TEST_F(SharedAuthorityTest, SnapshotKeysetDigestIsTakenOverCanonicalJson) {
  const int64_t now = unix_now();
  const std::string token = issuer_.sign(snapshot_claims({scope_entry("team:core", 3)}, now - 5));
  EXPECT_EQ(outcome(verify_epoch_snapshot(token, kIssuer, keys_, now)), "ok");

  // The same keys with their members in another order: the parsed value and its
  // canonical form are the same.
  auto reordered_members = records::parse_value(R"([)" + records::to_pretty_text(issuer_.jwk()) + "," +
                                                 records::to_text(issuer384_.jwk()) + "]");
  ASSERT_TRUE(reordered_members.ok());
  EXPECT_EQ(outcome(verify_epoch_snapshot(token, kIssuer, *reordered_members, now)), "ok");

  const std::string mismatch = "AUTHORIZATION_REQUIRED epoch snapshot keyset or validity mismatch";
  EXPECT_EQ(outcome(verify_epoch_snapshot(token, kIssuer, key_array({issuer384_.jwk(), issuer_.jwk()}), now)),
            mismatch);
  EXPECT_EQ(outcome(verify_epoch_snapshot(token, kIssuer, key_array({issuer_.jwk()}), now)), mismatch);

  const struct {
    const char* name;
    void (*change)(Value&);
    std::string want;
  } cases[] = {
      {"issued_at differs", [](Value& p) { p.set("issued_at", p["iat"].as_u64() + 1); }, mismatch},
      {"valid_until differs", [](Value& p) { p.set("valid_until", p["exp"].as_u64() - 1); }, mismatch},
      {"issued_at as text", [](Value& p) { p.set("issued_at", std::to_string(p["iat"].as_u64())); }, mismatch},
      {"digest missing", [](Value& p) { p.set("keyset_digest", nullptr); }, mismatch},
      {"no scopes", [](Value& p) { p.set("scopes", Value::object()); },
       "AUTHORIZATION_REQUIRED snapshot scopes required"},
      {"grant purpose", [](Value& p) { p.set("purpose", "skill_access"); },
       "AUTHORIZATION_REQUIRED JWT issuer, audience or purpose mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value p = snapshot_claims({}, now - 5);
    c.change(p);
    EXPECT_EQ(outcome(verify_epoch_snapshot(issuer_.sign(p), kIssuer, keys_, now)), c.want);
  }
}

TEST_F(SharedAuthorityTest, LoadsOnlyAFreshAuthorityOfThisBinding) {
  EXPECT_EQ(outcome(load_shared_authority(db())).substr(0, 52), "IDENTITY_BINDING_CONFLICT shared identity not bound;");
  bind();
  EXPECT_EQ(outcome(load_shared_authority(db())), "AUTH_STALE refresh shared authority first");
  store_authority({scope_entry("team:core", 3)});
  auto loaded = load_shared_authority(db());
  ASSERT_EQ(outcome(loaded), "ok");
  EXPECT_EQ(std::get<SharedAuthority>(loaded).binding.canonical_user, kCanonicalUser);
  EXPECT_EQ(std::get<SharedAuthority>(loaded).keys, keys_);

  Value other_device = snapshot_claims({}, unix_now() - 5);
  Value cnf = Value::object();
  cnf.set("jkt", "other");
  other_device.set("cnf", cnf);
  store_authority_token(issuer_.sign(other_device));
  EXPECT_EQ(outcome(load_shared_authority(db())), "AUTHORIZATION_REQUIRED cached snapshot belongs to another binding");
  Value other_user = snapshot_claims({}, unix_now() - 5);
  other_user.set("sub", "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b");
  store_authority_token(issuer_.sign(other_user));
  EXPECT_EQ(outcome(load_shared_authority(db())), "AUTHORIZATION_REQUIRED cached snapshot belongs to another binding");

  // Older than its lifetime: stale until refreshed.
  store_authority_token(issuer_.sign(snapshot_claims({}, unix_now() - 1000)));
  EXPECT_EQ(outcome(load_shared_authority(db())), "AUTH_STALE JWT times are invalid or stale");

  ASSERT_TRUE(db().exec("UPDATE skill_shared_authority SET keys_json='{\"kid\":1}'"));
  EXPECT_EQ(outcome(load_shared_authority(db())).substr(0, 30), "INVALID_ARGUMENT invalid JSON:");
  ASSERT_TRUE(db().exec("UPDATE skill_shared_authority SET keys_json='[1,'"));
  EXPECT_EQ(outcome(load_shared_authority(db())).substr(0, 30), "INVALID_ARGUMENT invalid JSON:");
}

TEST_F(SharedAuthorityTest, AuthorizesExactScopeAndActionOfTheBoundGrant) {
  bind();
  store_authority({scope_entry("team:core", 3), scope_entry("team:ops", 4), scope_entry("team:dup", 1),
                   scope_entry("team:dup", 1), scope_entry("team:alien", 1)});
  store_grant({});
  auto spec = [](std::string scope, int64_t epoch) {
    GrantSpec g;
    g.scope = std::move(scope);
    g.acl_epoch = epoch;
    return g;
  };
  store_grant(spec("team:ops", 3));
  store_grant(spec("team:dup", 1));
  GrantSpec alien = spec("team:alien", 1);
  alien.subject = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  store_grant(alien);
  store_grant({.scope = "team:other-device", .device_jkt = "another-device"});

  auto ok = authorize_with_shared_grant(db(), scope("team:core"), "replicate");
  ASSERT_EQ(outcome(ok), "ok");
  EXPECT_EQ(std::get<SkillGrantClaims>(ok).acl_epoch, 3);

  const std::string absent = "AUTHORIZATION_REQUIRED exact scope/action absent from bound grant";
  const struct {
    const char* scope;
    const char* action;
    std::string want;
  } cases[] = {
      {"team:core", "publish", absent},
      {"team:core", "Replicate", absent},
      {"team:alien", "read", absent},
      {"team:ops", "read", "GRANT_REVOKED scope or parent epoch differs from current authority"},
      {"team:dup", "read", "GRANT_REVOKED scope or parent epoch differs from current authority"},
      {"team:none", "read", "AUTHORIZATION_REQUIRED scope has no admitted grant"},
      {"team:other-device", "read", "AUTHORIZATION_REQUIRED grant belongs to another device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    EXPECT_EQ(outcome(authorize_with_shared_grant(db(), scope(c.scope), c.action)), c.want);
  }

  // A grant filed under one scope but issued for another is refused.
  ASSERT_TRUE(db().exec("UPDATE skill_shared_grants SET token=(SELECT token FROM skill_shared_grants WHERE "
                        "scope='team:core') WHERE scope='team:ops'"));
  EXPECT_EQ(outcome(authorize_with_shared_grant(db(), scope("team:ops"), "read")), absent);

  EXPECT_EQ(outcome(authorize_shared_scope_action(kLocalUser, db(), scope("team:core"), "read")), "ok");
  EXPECT_EQ(outcome(authorize_shared_scope_action("usr_00000000-0000-4000-8000-000000000000", db(), scope("team:core"),
                                                  "read")),
            "AUTHORIZATION_REQUIRED context differs from explicitly linked local identity");
}

TEST(SharedAuthorityChecks, AuthorityExpiresAtTheGrantsExpOrTheSnapshotsValidUntil) {
  SkillGrantClaims g;
  g.scope_kind = "team";
  g.scope_id = "core";
  g.acl_epoch = 3;
  g.exp = 1000;
  Value snapshot = Value::object();
  snapshot.set("valid_until", 2000);
  Value::Array scopes{Value::object()};
  scopes[0].set("scope", "team:core");
  scopes[0].set("acl_epoch", 3);
  snapshot.set("scopes", Value(scopes));
  EXPECT_EQ(outcome(check_shared_authority_valid(g, snapshot, 999)), "ok");
  EXPECT_EQ(outcome(check_shared_authority_valid(g, snapshot, 1000)), "AUTH_STALE shared authority expired");
  g.exp = 3000;
  EXPECT_EQ(outcome(check_shared_authority_valid(g, snapshot, 2000)), "AUTH_STALE shared authority expired");
  snapshot.set("valid_until", "2000");
  EXPECT_EQ(outcome(check_shared_authority_valid(g, snapshot, 1500)),
            "AUTHORIZATION_REQUIRED valid_until must be an integer");
  snapshot.set("valid_until", 2000);
  snapshot.set("scopes", nullptr);
  EXPECT_EQ(outcome(check_shared_authority_valid(g, snapshot, 1500)), "AUTHORIZATION_REQUIRED snapshot scopes missing");
}

TEST(SharedAuthorityChecks, ParentTeamOfGrantAndSnapshotMustAgree) {
  const std::string revoked = "GRANT_REVOKED scope or parent epoch differs from current authority";
  const struct {
    const char* name;
    std::optional<std::string> grant_parent;
    std::optional<int64_t> grant_epoch;
    const char* entry_extra;  // members added to the snapshot entry
    std::string want;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, "", "ok"},
      {"both equal", "org", 2, R"(,"parent_team_id":"org","parent_team_epoch":2)", "ok"},
      {"epoch differs", "org", 2, R"(,"parent_team_id":"org","parent_team_epoch":3)", revoked},
      {"id differs", "org", 2, R"(,"parent_team_id":"other","parent_team_epoch":2)", revoked},
      {"grant has parent, entry none", "org", 2, "", revoked},
      {"entry has parent, grant none", std::nullopt, std::nullopt, R"(,"parent_team_id":"org","parent_team_epoch":2)",
       revoked},
      {"entry epoch only", std::nullopt, std::nullopt, R"(,"parent_team_epoch":2)", revoked},
      {"entry id only", "org", 2, R"(,"parent_team_id":"org")", revoked},
      {"entry epoch text", "org", 2, R"(,"parent_team_id":"org","parent_team_epoch":"2")", revoked},
      {"acl epoch differs", std::nullopt, std::nullopt, R"(,"acl_epoch":4)", revoked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkillGrantClaims g;
    g.scope_kind = "team";
    g.scope_id = "core";
    g.acl_epoch = 3;
    g.parent_team_id = c.grant_parent;
    g.parent_team_epoch = c.grant_epoch;
    // A later "acl_epoch" replaces the first: the reader keeps the last repeated key.
    auto snapshot = records::parse_value(std::string(R"({"scopes":[{"scope":"team:core","acl_epoch":3)") +
                                         c.entry_extra + "}]}");
    ASSERT_TRUE(snapshot.ok());
    EXPECT_EQ(outcome(check_grant_against_epochs(g, *snapshot)), c.want);
  }
}

TEST(SharedAuthorityChecks, ListsTheSnapshotScopes) {
  auto listed = [](std::string_view json) {
    auto v = records::parse_value(json);
    EXPECT_TRUE(v.ok());
    auto r = snapshot_authority_scopes(*v);
    if (auto* e = std::get_if<SkillError>(&r)) return e->message;
    std::string out;
    for (const auto& s : std::get<std::vector<records::SkillScope>>(r)) out += scope_text(s) + ";";
    return out;
  };
  EXPECT_EQ(listed(R"({"scopes":[{"scope":"team:core"},{"scope":"team:ops","acl_epoch":1}]})"), "team:core;team:ops;");
  EXPECT_EQ(listed(R"({"scopes":{}})"), "authority scopes required");
  EXPECT_EQ(listed(R"({"scopes":[{"scope":"team:core"},{"scope":1}]})"), "scope must be a string");
  EXPECT_EQ(listed(R"({"scopes":[{"scope":"core"}]})"), "scope must be kind:id");
  EXPECT_EQ(listed(R"({"scopes":[{"scope":"org:x"}]})"), "unknown scope kind 'org'");
}

TEST(SharedAuthorityChecks, ScopeMemberMustBeAString) {
  auto v = records::parse_value(R"({"team_id":"core","user_id":null})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(std::get<std::string>(scope_member_str(*v, "team_id")), "core");
  EXPECT_EQ(std::get<SkillError>(scope_member_str(*v, "user_id")).message, "scope.user_id must be a string");
}

// What the authority refresh stored is outside input: cut or garbled, it is refused.
TEST_F(SharedAuthorityTest, CutAndRandomStoredAuthorityIsRefused) {
  bind();
  const std::string token = issuer_.sign(snapshot_claims({scope_entry("team:core", 3)}, unix_now() - 5));
  store_authority_token(token);
  ASSERT_EQ(outcome(load_shared_authority(db())), "ok");
  for (size_t n = 0; n < token.size(); n += 2) {
    store_authority_token(token.substr(0, n));
    EXPECT_NE(outcome(load_shared_authority(db())), "ok") << n;
  }
  store_authority_token(token);
  const std::string keys = records::to_text(keys_);
  std::mt19937 rng(3);
  for (int i = 0; i < 300; ++i) {
    std::string garbled = keys.substr(0, rng() % keys.size());
    for (int k = 0; k < 3 && !garbled.empty(); ++k) garbled[rng() % garbled.size()] = static_cast<char>(rng() % 256);
    ASSERT_TRUE(db().exec("UPDATE skill_shared_authority SET keys_json=?1", garbled));
    EXPECT_NE(outcome(load_shared_authority(db())), "ok") << garbled;
  }
}

TEST_F(SharedAuthorityTest, CreatingTheTablesAgainIsHarmless) {
  EXPECT_EQ(outcome(create_sharing_tables(db())), "ok");
  EXPECT_EQ(outcome(create_sharing_tables(db())), "ok");
}

}  // namespace
}  // namespace brisel::skills
