#include "engine/store/identifiers.hpp"

#include "base/uuid.hpp"
#include "engine/records/skill_records.hpp"

namespace brisel::store {

namespace {
SkillError invalid(std::string_view what) {
  return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "invalid " + std::string(what) + " identifier");
}
bool valid_user_id(std::string_view text) { return records::check_user_id(text).empty(); }
bool valid_project_id(std::string_view text) { return records::check_project_id(text).empty(); }
}  // namespace

std::variant<std::string, SkillError> parse_user_id(std::string_view text) {
  if (!valid_user_id(text)) return invalid("user");
  return std::string(text);
}

std::variant<std::string, SkillError> parse_project_id(std::string_view text) {
  if (!valid_project_id(text)) return invalid("project");
  return std::string(text);
}

std::string generate_project_id() { return "prj_" + base::Uuid::v4().str(); }

std::variant<UserId, SkillError> UserId::parse(std::string_view text) { return try_from(std::string(text)); }

std::variant<UserId, SkillError> UserId::try_from(std::string text) {
  if (!valid_user_id(text)) return invalid("user");
  return UserId{std::move(text)};
}

std::variant<ProjectId, SkillError> ProjectId::parse(std::string_view text) { return try_from(std::string(text)); }

std::variant<ProjectId, SkillError> ProjectId::try_from(std::string text) {
  if (!valid_project_id(text)) return invalid("project");
  return ProjectId{std::move(text)};
}

}  // namespace brisel::store
