#include "engine/skills/skill_scope.hpp"

namespace brisel::skills {

namespace {
SkillError invalid(std::string message) {
  return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, std::move(message));
}
// The records checkers answer "INVALID_ARGUMENT: <message>" or nothing.
std::string_view checker_message(std::string_view refusal) {
  constexpr std::string_view kPrefix = "INVALID_ARGUMENT: ";
  if (refusal.starts_with(kPrefix)) refusal.remove_prefix(kPrefix.size());
  return refusal;
}
}  // namespace

SkillResult<records::SkillScope> skill_scope_from_json(const records::Value& value) {
  if (!value.is_object()) return invalid("scope must be an object with kind");
  const records::Value* kind = value.find("kind");
  if (!kind || !kind->is_string()) return invalid("scope.kind must be a string");
  const std::string& k = kind->as_string();
  std::string_view member;
  std::string_view (*check)(std::string_view) = nullptr;
  if (k == "personal") {
    member = "user_id", check = records::check_user_id;
  } else if (k == "team") {
    member = "team_id", check = records::check_team_id;
  } else if (k == "project") {
    member = "project_id", check = records::check_project_id;
  } else {
    return invalid("unknown scope kind '" + k + "'");
  }
  const records::Value* id = value.find(member);
  if (!id || !id->is_string()) return invalid("scope." + std::string(member) + " must be a string");
  if (auto refusal = check(id->as_string()); !refusal.empty()) return invalid(std::string(checker_message(refusal)));
  const std::string& text = id->as_string();
  if (k == "personal") return records::SkillScope(records::scope::Personal{records::UserId{text}});
  if (k == "team") return records::SkillScope(records::scope::Team{records::TeamId{text}});
  return records::SkillScope(records::scope::Project{records::ProjectId{text}});
}

SkillResult<records::SkillScope> parse_skill_scope(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return SkillError::make(SkillErrorCode::AUTHORIZATION_REQUIRED, "scope must be kind:id");
  const std::string_view kind = text.substr(0, colon);
  const std::string_view id = text.substr(colon + 1);
  records::Value object = records::Value::object();
  object.set("kind", kind);
  object.set(kind == "team" ? "team_id" : kind == "personal" ? "user_id" : "project_id", id);
  return skill_scope_from_json(object);
}

std::string_view scope_kind_name(const records::SkillScope& scope) {
  switch (scope.index()) {
    case 0: return "personal";
    case 1: return "team";
    default: return "project";
  }
}

const std::string& scope_id(const records::SkillScope& scope) {
  switch (scope.index()) {
    case 0: return std::get<0>(scope).user_id.text;
    case 1: return std::get<1>(scope).team_id.text;
    default: return std::get<2>(scope).project_id.text;
  }
}

std::string scope_text(const records::SkillScope& scope) {
  return std::string(scope_kind_name(scope)) + ":" + scope_id(scope);
}

}  // namespace brisel::skills
