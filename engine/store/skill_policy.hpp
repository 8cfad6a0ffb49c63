// The execution policy of a loaded skill: the tools its SKILL.md declared in
// `allowed-tools`, stamped with a digest and kept as JSON in the load's row.
#pragma once

#include "engine/store/skill_error.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brisel::store {

struct PolicyView {
  std::string presence = "absent";  // "declared" or "absent"
  std::vector<std::string> entries;
  std::string digest;

  // From the frontmatter's allowed-tools list (nullopt: no entry).
  static PolicyView from_declaration(const std::optional<std::vector<std::string>>& allowed_tools);
  static PolicyView absent() { return from_declaration(std::nullopt); }
  std::string to_json() const;
  // A NULL column reads as absent; the stored digest is carried unchanged.
  static std::variant<PolicyView, SkillError> from_json(const std::optional<std::string>& text);
};

}  // namespace brisel::store
