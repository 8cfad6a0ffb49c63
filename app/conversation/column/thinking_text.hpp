// The texts of a recorded thinking block: how long the agent thought ("Thought for 1m 5s")
// and the thinking Markdown made ready to show (glued bold runs split into paragraphs,
// long runs of blank lines shortened, the ends trimmed). Shared by the thinking recap row,
// the transcript rows and the live activity views.
//
//   header = thinkingDurationLabel(event.durationMs);
//   markdown->setSource(normalizeThinkingMarkdown(event.text));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velinto::conversation::column {

// "Thought" (absent or negative), "Thought for <1s", "Thought for 59s", "Thought for 1m 1s",
// "Thought for 2m"; seconds rounded half up.
std::string thinkingDurationLabel(std::optional<std::int64_t> durationMs);

std::string normalizeThinkingMarkdown(std::string_view text);

}  // namespace velinto::conversation::column
