#include <gtest/gtest.h>

#include "journal_format.hpp"

namespace velinto::native {
namespace {

kc::Json parsed(std::string_view text) {
  kc::Json v;
  std::string err;
  EXPECT_TRUE(kc::parse_json(text, v, err)) << err;
  return v;
}

TEST(NativeStoreJournalFormat, WritesCompactSortedEscapedRecords) {
  const struct {
    const char* name;
    const char* in;
    const char* want;
  } kCases[] = {
      {"sorted at every level", R"({"b":1,"a":{"z":true,"y":null}})", R"({"a":{"y":null,"z":true},"b":1})"},
      {"solidus escaped", R"({"cwd":"/home/ana/p"})", R"({"cwd":"\/home\/ana\/p"})"},
      {"non-ascii raw", "{\"t\":\"caf\\u00e9 \xe2\x9c\x93\"}", "{\"t\":\"caf\xc3\xa9 \xe2\x9c\x93\"}"},
      {"control escaped", R"({"t":"a\nb\u0001"})", R"({"t":"a\nb\u0001"})"},
      {"integers stay integers", R"({"n":1767323045678,"f":0.5,"neg":-3})", R"({"f":0.5,"n":1767323045678,"neg":-3})"},
      {"repeated key keeps the last", R"({"a":1,"a":2})", R"({"a":2})"},
      {"arrays keep order", R"({"a":[3,1,{"d":1,"c":2}]})", R"({"a":[3,1,{"c":2,"d":1}]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeRecord(parsed(c.in)), c.want);
  }
}

// Known answers from Python's zlib.crc32 over the same bytes.
TEST(NativeStoreJournalFormat, ChecksumIsZlibCrcWithZeroReserved) {
  const struct {
    std::string line;
    std::uint64_t want;
  } kCases[] = {
      {"123456789", 3421780262u},  // the CRC-32 check value
      {R"({"id":"a"})", 2594498115u},
      {"{\"id\":\"a\"}\r", 1140598780u},  // a carriage return is part of the line
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 2228800934u},  // "é€😀"
      {"", 1u},  // the CRC of nothing is 0, stored as 1
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(lineChecksum(c.line), c.want);
  }
}

TEST(NativeStoreJournalFormat, TimestampsAndIds) {
  std::string stamp = journalTimestampNow();
  ASSERT_EQ(stamp.size(), 24u);
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp.back(), 'Z');
  EXPECT_EQ(stamp[19], '.');
  std::string id = newEntryId();
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string t = "2026-01-02T03:04:05.678Z";
  EXPECT_EQ(parseISOMillis(&t).number, 1767323045678.0);
  std::string bad = "yesterday";
  EXPECT_TRUE(parseISOMillis(&bad).is_null());
  EXPECT_TRUE(parseISOMillis(nullptr).is_null());
}

}  // namespace
}  // namespace velinto::native
