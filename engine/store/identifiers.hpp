// Identifiers of local users ("usr_" + UUID) and projects ("prj_" + UUID) of the skill
// store: exactly 40 bytes, lowercase hexadecimal in the hyphenated 8-4-4-4-12 layout.
// They are checked by the records' one checker, so an identifier typed on a command line,
// stored in a row or received in JSON is accepted or refused alike.
//
//   auto id = UserId::try_from(std::move(text));   // UserId or INVALID_ARGUMENT
//   if (auto* e = std::get_if<SkillError>(&id)) return *e;
#pragma once

#include "engine/store/skill_error.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace brisel::store {

// The identifier, or INVALID_ARGUMENT "invalid user identifier" / "... project ...".
std::variant<std::string, SkillError> parse_user_id(std::string_view text);
std::variant<std::string, SkillError> parse_project_id(std::string_view text);
std::string generate_project_id();  // "prj_" + a random version-4 UUID

struct UserId {
  std::string text;
  static std::variant<UserId, SkillError> parse(std::string_view text);
  // Takes the text over: it moves into the identifier, or is dropped with the refusal.
  static std::variant<UserId, SkillError> try_from(std::string text);
  friend bool operator==(const UserId&, const UserId&) = default;
};

struct ProjectId {
  std::string text;
  static std::variant<ProjectId, SkillError> parse(std::string_view text);
  static std::variant<ProjectId, SkillError> try_from(std::string text);
  static ProjectId generate() { return ProjectId{generate_project_id()}; }
  friend bool operator==(const ProjectId&, const ProjectId&) = default;
};

}  // namespace brisel::store
