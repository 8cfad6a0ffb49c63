#include "app/conversation/column/thinking_text.hpp"

#include "app/conversation/text_util.hpp"

namespace velinto::conversation::column {

std::string thinkingDurationLabel(std::optional<std::int64_t> durationMs) {
  if (!durationMs || *durationMs < 0) return "Thought";
  if (*durationMs < 1000) return "Thought for <1s";
  const std::int64_t s = *durationMs / 1000 + (*durationMs % 1000 >= 500 ? 1 : 0);
  if (s <= 59) return "Thought for " + std::to_string(s) + "s";
  if (s % 60 != 0) return "Thought for " + std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  return "Thought for " + std::to_string(s / 60) + "m";
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string normalizeThinkingMarkdown(std::string_view text) {
  // Four asterisks glued to the next word close one bold run and open another: put a
  // paragraph break between them.
  std::string split;
  split.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 4, "****") == 0 && i + 4 < text.size() && !isSpace(text[i + 4])) {
      split += "**\n\n**";
      i += 4;
    } else {
      split += text[i++];
    }
  }
  // Three or more newlines in a row become two.
  std::string out;
  out.reserve(split.size());
  for (std::size_t i = 0; i < split.size();) {
    if (split[i] == '\n') {
      std::size_t j = i;
      while (j < split.size() && split[j] == '\n') ++j;
      out.append(j - i >= 3 ? 2 : j - i, '\n');
      i = j;
    } else {
      out += split[i++];
    }
  }
  return trimmed(out);
}

}  // namespace velinto::conversation::column
