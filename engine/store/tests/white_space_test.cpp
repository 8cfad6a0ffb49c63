#include "engine/store/white_space.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brisel::store {
namespace {

TEST(StoreWhiteSpace, TrimsEveryUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view text, trimmed;
  } cases[] = {
      {"  text  ", "text"},
      {"\t\n\v\f\r text \r\n", "text"},
      {"\xC2\x85\xC2\xA0text\xE1\x9A\x80", "text"},                    // U+0085, U+00A0, U+1680
      {"\xE2\x80\x80\xE2\x80\x8Atext\xE2\x80\xA8\xE2\x80\xA9", "text"},  // U+2000, U+200A, U+2028, U+2029
      {"\xE2\x80\xAF\xE2\x81\x9Ftext\xE3\x80\x80", "text"},            // U+202F, U+205F, U+3000
      {"\xE2\x80\x8Btext", "\xE2\x80\x8Btext"},                        // U+200B is not white space
      {" a b ", "a b"},
      {"   ", ""},
      {"", ""},
      {" \xFF text\xC2", "\xFF text\xC2"},  // broken bytes are kept, never read past
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(StoreWhiteSpace, StripBoundaryTrimsOnlyTheFirstAndLastLine) {
  using Lines = std::vector<std::string_view>;
  using Out = std::vector<std::string>;
  EXPECT_EQ(strip_boundary(Lines{}), Out{});
  EXPECT_EQ(strip_boundary(Lines{"  alone  "}), Out{"alone"});
  EXPECT_EQ(strip_boundary(Lines{"   first", "  middle  ", "last   "}), (Out{"first", "  middle  ", "last"}));
  EXPECT_EQ(strip_boundary(Lines{"    ", "x"}), (Out{"", "x"}));
}

TEST(StoreWhiteSpace, RandomBytesTrimToASubstring) {
  std::mt19937 rng(11);
  const std::string alphabet = std::string(" \t\xC2\xA0\xE3\x80\x80\x85\xE2\x80") + "ab";
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    for (int k = rng() % 12; k > 0; --k) text += alphabet[rng() % alphabet.size()];
    const std::string_view t = trim_white_space(text);
    ASSERT_LE(t.size(), text.size());
    ASSERT_NE(std::string_view(text).find(t), std::string_view::npos);
    ASSERT_EQ(trim_white_space(t), t);  // trimming is idempotent
  }
}

}  // namespace
}  // namespace brisel::store
