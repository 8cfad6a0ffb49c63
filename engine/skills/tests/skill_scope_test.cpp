#include "engine/skills/skill_scope.hpp"

#include "engine/records/codec.hpp"

#include <gtest/gtest.h>

namespace brisel::skills {
namespace {

std::string outcome(const SkillResult<records::SkillScope>& r) {
  if (auto* e = std::get_if<SkillError>(&r))
    return std::string(store::skill_error_code_name(e->code)) + " " + e->message;
  return scope_text(std::get<records::SkillScope>(r));
}

TEST(SkillScopeText, ParsesKindColonId) {
  const std::string user = "usr_0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string project = "prj_0f8fad5b-d9cb-469f-a165-70867728950e";
  const struct {
    std::string in, want;
  } cases[] = {
      {"team:core", "team:core"},
      {"personal:" + user, "personal:" + user},
      {"project:" + project, "project:" + project},
      {"team:a:b", "INVALID_ARGUMENT invalid team identifier"},  // split at the first colon only
      {"core", "AUTHORIZATION_REQUIRED scope must be kind:id"},
      {"", "AUTHORIZATION_REQUIRED scope must be kind:id"},
      {"org:x", "INVALID_ARGUMENT unknown scope kind 'org'"},
      {"Team:core", "INVALID_ARGUMENT unknown scope kind 'Team'"},
      {"team:c", "INVALID_ARGUMENT invalid team identifier"},
      {"team:" + std::string(65, 'a'), "INVALID_ARGUMENT invalid team identifier"},
      {"team:" + std::string(64, 'a'), "team:" + std::string(64, 'a')},
      {"personal:usr_0F8FAD5B-d9cb-469f-a165-70867728950e", "INVALID_ARGUMENT invalid user identifier"},
      {"project:team", "INVALID_ARGUMENT invalid project identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(outcome(parse_skill_scope(c.in)), c.want);
  }
}

TEST(SkillScopeJson, ReadsKindAndItsOneMember) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"("team")", "INVALID_ARGUMENT scope must be an object with kind"},
      {R"({"team_id":"core"})", "INVALID_ARGUMENT scope.kind must be a string"},
      {R"({"kind":3})", "INVALID_ARGUMENT scope.kind must be a string"},
      {R"({"kind":"team","team_id":null})", "INVALID_ARGUMENT scope.team_id must be a string"},
      {R"({"kind":"team"})", "INVALID_ARGUMENT scope.team_id must be a string"},
      {R"({"kind":"team","team_id":"core","user_id":7})", "team:core"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = records::parse_value(c.in);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(outcome(skill_scope_from_json(*v)), c.want);
  }
}

}  // namespace
}  // namespace brisel::skills
