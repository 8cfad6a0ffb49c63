#include "engine/skills/fuzzy_match.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brisel::skills {
namespace {

using Lines = std::vector<std::string_view>;
using Out = std::vector<std::string>;

TEST(StripBoundary, TrimsUnicodeWhiteSpaceOffTheOuterLinesOnly) {
  const struct {
    const char* name;
    Lines in;
    Out want;
  } kCases[] = {
      {"ideographic and no-break spaces", {"\u3000\u00A0first\u2029", "  mid  ", "\u0085last\u202F"},
       {"first", "  mid  ", "last"}},
      {"vertical tab and form feed", {"\v\fa\r", "b\t"}, {"a", "b"}},
      {"zero-width space is not white space", {"\u200Bword\u200B"}, {"\u200Bword\u200B"}},
      {"en quad to hair space", {"\u2000\u200Aword\u205F"}, {"word"}},
      {"only white space", {"\u3000 \t"}, {""}},
      {"two lines are both trimmed at both ends", {"  a  ", "  b  "}, {"a", "b"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_boundary(c.in), c.want);
  }
}

// Random lines, including cut multi-byte sequences: the count never changes, the middle
// lines are copied unchanged and the outer ones become substrings of themselves.
TEST(StripBoundary, RandomLinesKeepCountAndMiddle) {
  std::mt19937 rng(29172);
  const std::string alphabet = std::string(" \t\xC2\xA0\xE3\x80\x80\x85\xE2\x80\xA8") + "ab";
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::string> owned(rng() % 5);
    for (auto& line : owned)
      for (int k = rng() % 8; k > 0; --k) line += alphabet[rng() % alphabet.size()];
    Lines in(owned.begin(), owned.end());
    Out out = strip_boundary(in);
    ASSERT_EQ(out.size(), in.size());
    for (size_t k = 0; k < out.size(); ++k) {
      if (k != 0 && k + 1 != out.size()) {
        ASSERT_EQ(out[k], in[k]);
      } else {
        ASSERT_NE(in[k].find(out[k]), std::string_view::npos);
      }
    }
  }
}

}  // namespace
}  // namespace brisel::skills
