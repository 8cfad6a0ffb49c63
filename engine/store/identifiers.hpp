// Identifiers of local users ("usr_" + UUID) and projects ("prj_" + UUID) of the skill
// store: exactly 40 bytes, lowercase hexadecimal in the hyphenated 8-4-4-4-12 layout.
#pragma once

#include "engine/store/skill_error.hpp"

#include <variant>

namespace brisel::store {

// The identifier, or INVALID_ARGUMENT "invalid user identifier" / "... project ...".
std::variant<std::string, SkillError> parse_user_id(std::string_view text);
std::variant<std::string, SkillError> parse_project_id(std::string_view text);
std::string generate_project_id();  // "prj_" + a random version-4 UUID

}  // namespace brisel::store
