// What the detail panel of an opened tool call derives from the call: the metadata line
// ("Failed · Tool time 1.5s · 1.2k tok · $0.01"), the line diff of a file edit, and which
// result body to show.
//
//   if (auto diff = editDiff(call)) show(diff->path, diff->lines);
//   auto line = detailMetadataLine(call);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/conversation/conversation_item.hpp"

namespace velinto::transcript {

struct DiffLine {
  bool isAddition = false;  // "+" line, else "-"
  std::string text;         // without its line break
  std::string_view prefix() const { return isAddition ? "+" : "-"; }
  bool operator==(const DiffLine&) const = default;
};

struct EditDiff {
  std::string path;
  std::vector<DiffLine> lines;
  int added = 0, removed = 0;
};

// Lines shown while the diff is compact.
inline constexpr std::size_t kCompactDiffLines = 12;

std::optional<std::string> detailMetadataLine(const conversation::ToolCall& call);

// The diff of an "edit" call: its "edits" list of oldText/newText pairs, or else one
// old/new text pair; none for other tools, arguments over 8 KiB or not JSON, or no path.
std::optional<EditDiff> editDiff(const conversation::ToolCall& call);

// The result body of the detail, decided in this order.
enum class ResultBody { contentParts, completedEmpty, resultText, interruptedBeforeCompletion, running, noResult };
ResultBody resultBody(const conversation::ToolCall& call);

}  // namespace velinto::transcript
