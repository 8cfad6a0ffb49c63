// What kind of action a tool call is (read, write, shell, search, agent, media, other),
// from the tool's name. The transcript's tool badges and roll-up counters group calls by
// it.
//
//   ActionCategory c = categorize(" bash\n");     // shell
//   std::string_view shown = label(c);            // "Shell"
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace velinto::transcript {

enum class ActionCategory { read, write, shell, search, agent, media, other };

inline constexpr std::array<ActionCategory, 7> kAllActionCategories = {
    ActionCategory::read,  ActionCategory::write, ActionCategory::shell, ActionCategory::search,
    ActionCategory::agent, ActionCategory::media, ActionCategory::other};

std::string_view rawValue(ActionCategory category);
std::optional<ActionCategory> actionCategoryFromRaw(std::string_view raw);
// The name a user reads: "Read", "Write", "Shell", "Search", "Agents", "Media", "Other".
std::string_view label(ActionCategory category);

// The category of a tool name, matched exactly after trimming; `other` for names it does
// not know (the empty name among them).
ActionCategory categorize(std::string_view toolName);

}  // namespace velinto::transcript
