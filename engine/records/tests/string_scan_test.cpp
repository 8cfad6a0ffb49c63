// The text reader's string scanner skips plain bytes sixteen at a time and reads keys
// without escapes in place. Random strings, built to put quotes, escapes, control bytes
// and multi-byte characters at every offset of a sixteen-byte block, must read exactly
// as Boost.JSON reads them, and a string must fail at the same place whether it is read
// as an array element or as an object key.
#include "engine/records/codec.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <map>
#include <random>

namespace brisel::records {
namespace {

std::string random_body(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "a", "b", "Z", " ", "0", "~", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\u00e9", "\\ud83d\\ude00", "\\ud800",
      "\\udc00", "\\x", "\\u12", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xe4\xb8\xad",
      "\xff", "\x80", "\xc3", "\xed\xa0\x80"};
  // Mostly plain bytes, so long plain runs cross block boundaries before the odd piece.
  std::string body;
  const size_t n = rng() % 48;
  for (size_t i = 0; i < n; ++i) body += rng() % 4 ? std::string(1, "abcdefgh "[rng() % 9]) : pieces[rng() % pieces.size()];
  return body;
}

// Boost.JSON's reading of "<body>": the text, or nothing when it refuses it.
std::optional<std::string> boost_reads(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse("\"" + body + "\"", ec);
  if (ec || !v.is_string()) return std::nullopt;
  return std::string(v.as_string());
}

TEST(StringScan, RandomStringsReadAsBoostJsonReadsThem) {
  std::mt19937 rng(2026);
  for (int round = 0; round < 20000; ++round) {
    const std::string body = random_body(rng);
    const auto expected = boost_reads(body);
    // As an array element and as an object key, with the same bytes around them.
    const auto as_value = decode_text<std::vector<std::string>>("[\"" + body + "\"]");
    const auto as_key = decode_text<std::map<std::string, int64_t>>("{\"" + body + "\":1}");
    SCOPED_TRACE(::testing::PrintToString(body));
    ASSERT_EQ(as_value.ok(), expected.has_value()) << (as_value ? (*as_value)[0] : as_value.error().message);
    ASSERT_EQ(as_key.ok(), expected.has_value());
    if (expected) {
      EXPECT_EQ((*as_value)[0], *expected);
      ASSERT_EQ(as_key->size(), 1u);
      EXPECT_EQ(as_key->begin()->first, *expected);
      continue;
    }
    EXPECT_EQ(as_key.error().message, as_value.error().message);
  }
}

}  // namespace
}  // namespace brisel::records
