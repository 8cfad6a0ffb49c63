// How a tool call is shown: a short label, a symbol name and an action category
// (`ToolStyle`), and a one-line digest of its most telling argument (`ToolDigest`): the
// file it read, the command it ran, the query it searched for.
//
//   auto style = ToolStyle::of(call);                 // "Run", "terminal", shell
//   std::string line = ToolDigest::summary(call);     // "make -j2 test"
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/conversation/conversation_item.hpp"
#include "app/transcript/action_category.hpp"

namespace velinto::transcript {

struct ToolStyle {
  std::string label;
  std::string symbol;
  ActionCategory category = ActionCategory::other;
  bool operator==(const ToolStyle&) const = default;

  // None for an empty tool name, and for a "skill_manage" call without a known action.
  static std::optional<ToolStyle> of(const conversation::ToolCall& call);
};

// One argument of a call: its key, its value as compact JSON text, and the value itself
// when it is a JSON string.
struct ToolArgument {
  std::string key;
  std::string json;
  std::optional<std::string> text;
  bool operator==(const ToolArgument&) const = default;
};

struct ToolDigest {
  // Argument texts longer than this are never parsed as JSON.
  static constexpr std::size_t kMaxParsedBytes = 8192;

  // The arguments as an object's members in their order; none when the text is larger
  // than kMaxParsedBytes, not JSON, or not an object.
  static std::optional<std::vector<ToolArgument>> arguments(const conversation::ToolCall& call);

  // One line of at most 160 user-perceived characters (then "…"), from the first telling
  // argument or else the first line of the raw text; "No arguments yet" (no result so
  // far) or "No arguments" when there is nothing to show.
  static std::string summary(const conversation::ToolCall& call);
};

}  // namespace velinto::transcript
