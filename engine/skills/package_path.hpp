// The rules for a file path inside a skill package: relative, '/'-separated, no empty,
// "." or ".." segment, at most 240 bytes and 16 segments; the reserved paths that never
// enter a package; and the media type recorded for a file from its extension.
//
//   if (auto e = skills::validate_relative_path("docs/usage.md")) return *e;
//   skills::media_type_for("run.sh");   // "text/x-shellscript"
#pragma once

#include "engine/store/skill_error.hpp"

#include <optional>
#include <string_view>

namespace brisel::skills {

// None when the path is a valid package path, else the refusal (PATH_INVALID, or
// LIMIT_EXCEEDED for the length and segment limits).
std::optional<store::SkillError> validate_relative_path(std::string_view path);

// ".git", ".git/..." or ".brisel/...", compared with ASCII letters lower-cased.
bool is_reserved_path(std::string_view path);

// The media type of the path's extension; "application/octet-stream" when unknown.
std::string_view media_type_for(std::string_view path);

}  // namespace brisel::skills
