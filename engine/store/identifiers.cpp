#include "engine/store/identifiers.hpp"

#include "base/uuid.hpp"

namespace brisel::store {

namespace {
bool valid(std::string_view text, std::string_view prefix) {
  if (text.size() != 40 || text.substr(0, 4) != prefix) return false;
  for (size_t i = 4; i < 40; ++i) {
    const char c = text[i];
    if (i == 12 || i == 17 || i == 22 || i == 27) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}
}  // namespace

std::variant<std::string, SkillError> parse_user_id(std::string_view text) {
  if (!valid(text, "usr_")) return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "invalid user identifier");
  return std::string(text);
}

std::variant<std::string, SkillError> parse_project_id(std::string_view text) {
  if (!valid(text, "prj_")) return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "invalid project identifier");
  return std::string(text);
}

std::string generate_project_id() { return "prj_" + base::Uuid::v4().str(); }

}  // namespace brisel::store
