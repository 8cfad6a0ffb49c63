// The thinking recap's duration labels and Markdown normalisation.
#include "app/conversation/column/thinking_text.hpp"

#include <gtest/gtest.h>

namespace velinto::conversation::column {
namespace {

TEST(ThinkingDurationLabel, Cases) {
  const struct {
    std::optional<std::int64_t> ms;
    const char* want;
  } kCases[] = {
      {std::nullopt, "Thought"},       {-5, "Thought"},
      {0, "Thought for <1s"},          {999, "Thought for <1s"},
      {1000, "Thought for 1s"},        {1499, "Thought for 1s"},
      {1500, "Thought for 2s"},        {59'499, "Thought for 59s"},
      {59'500, "Thought for 1m"},      {61'000, "Thought for 1m 1s"},
      {120'000, "Thought for 2m"},     {3'600'000, "Thought for 60m"},
  };
  for (const auto& c : kCases) EXPECT_EQ(thinkingDurationLabel(c.ms), c.want) << c.ms.value_or(-1);
}

TEST(ThinkingMarkdown, Normalize) {
  const struct {
    const char* name;
    std::string in, want;
  } kCases[] = {
      {"glued bold runs split", "**Planning****Checking the build**", "**Planning**\n\n**Checking the build**"},
      {"four asterisks before a space stay", "a **** b", "a **** b"},
      {"four asterisks at the end stay", "done****", "done****"},
      {"five newlines become two", "one\n\n\n\n\ntwo", "one\n\ntwo"},
      {"two newlines stay", "one\n\ntwo", "one\n\ntwo"},
      {"ends trimmed", "  \n\n**Idea**\n\n \n", "**Idea**"},
      {"only white space", " \n\t\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeThinkingMarkdown(c.in), c.want);
  }
}

}  // namespace
}  // namespace velinto::conversation::column
