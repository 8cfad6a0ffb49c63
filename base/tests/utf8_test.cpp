// Checking, decoding, repairing and writing UTF-8.
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

struct Case {
  const char* name;
  std::string_view bytes;
  bool valid;
};

TEST(Utf8, ValidityAtTheEdgesOfEveryForm) {
  const Case cases[] = {
      {"empty", "", true},
      {"ascii with nul", std::string_view("a\0b", 3), true},
      {"last one-byte", "\x7F", true},
      {"first two-byte", "\xC2\x80", true},
      {"last two-byte", "\xDF\xBF", true},
      {"first three-byte", "\xE0\xA0\x80", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"first after surrogates", "\xEE\x80\x80", true},
      {"last three-byte", "\xEF\xBF\xBF", true},
      {"first four-byte", "\xF0\x90\x80\x80", true},
      {"last scalar U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"overlong two-byte nul", "\xC0\x80", false},
      {"overlong two-byte 7F", "\xC1\xBF", false},
      {"overlong three-byte", "\xE0\x9F\xBF", false},
      {"overlong three-byte slash", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
      {"first high surrogate", "\xED\xA0\x80", false},
      {"last low surrogate", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"lead F8 five-byte form", "\xF8\x88\x80\x80\x80", false},
      {"lead FF", "\xFF", false},
      {"lone continuation", "\x80", false},
      {"truncated two-byte", "\xC2", false},
      {"truncated three-byte", "\xE2\x82", false},
      {"truncated four-byte", "\xF0\x9F\x98", false},
      {"ascii where a continuation belongs", "\xE2\x82" "A", false},
      {"valid then truncated", "ok\xE2\x82\xAC\xE2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::utf8::is_valid(c.bytes), c.valid) << c.name;
    if (c.bytes.empty()) continue;
    size_t i = 0;
    const auto cp = base::utf8::decode(c.bytes, i);
    if (c.valid) {
      EXPECT_TRUE(cp) << c.name;
    } else if (!cp) {
      EXPECT_EQ(i, 0u) << c.name << ": a failed decode leaves the position alone";
    }
  }
}

TEST(Utf8, DecodeReadsOneScalarAndMovesPastIt) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  size_t i = 0;
  std::u32string got;
  while (i < text.size()) got += *base::utf8::decode(text, i);
  EXPECT_EQ(got, U"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(i, text.size());
}

TEST(Utf8, AppendRoundTripsEveryScalarValue) {
  std::string out;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    out.clear();
    base::utf8::append(out, cp);
    size_t i = 0;
    const auto back = base::utf8::decode(out, i);
    ASSERT_TRUE(back) << std::hex << static_cast<uint32_t>(cp);
    ASSERT_EQ(*back, cp);
    ASSERT_EQ(i, out.size());
    ASSERT_EQ(out.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u);
  }
}

TEST(Utf8, LossyReplacesEachBadByteAndKeepsTheRest) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(base::utf8::lossy("plain \xE2\x82\xAC text"), "plain \xE2\x82\xAC text");
  EXPECT_EQ(base::utf8::lossy("a\xE2\x82" "b"), "a" + r + r + "b");
  EXPECT_EQ(base::utf8::lossy("\xC0\x80"), r + r);
  EXPECT_EQ(base::utf8::lossy("\xED\xA0\x80x"), r + r + r + "x");
  EXPECT_EQ(base::utf8::lossy("\xF4\x90\x80\x80"), r + r + r + r);
  EXPECT_EQ(base::utf8::lossy("end\xF0\x9F\x98"), "end" + r + r + r);
  EXPECT_EQ(base::utf8::lossy(""), "");
}

TEST(Utf8, FirstCharsCutsBetweenCharactersNeverInside) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"hello", 3, "hel"},
      {"hello", 5, "hello"},
      {"hello", 9, "hello"},
      {"", 2, ""},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},          // é is one character of two bytes
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},  // an emoji stays whole
      {"ab", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::utf8::first_chars(c.text, c.n), c.want) << c.text << " " << c.n;
}

TEST(Utf8, RandomAndTruncatedBytesNeverBreakTheReaders) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 24);
  const std::string sample = "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF";
  for (size_t cut = 0; cut <= sample.size(); ++cut) {
    const std::string_view part(sample.data(), cut);
    EXPECT_TRUE(base::utf8::is_valid(base::utf8::lossy(part)));
  }
  for (int round = 0; round < 20000; ++round) {
    std::string bytes(static_cast<size_t>(length(rng)), '\0');
    for (auto& b : bytes) b = static_cast<char>(byte(rng) | (round % 2 ? 0x80 : 0));
    const std::string repaired = base::utf8::lossy(bytes);
    ASSERT_TRUE(base::utf8::is_valid(repaired));
    if (base::utf8::is_valid(bytes)) ASSERT_EQ(repaired, bytes);
    else ASSERT_NE(repaired, bytes);
  }
}

}  // namespace
