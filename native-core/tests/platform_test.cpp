#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "test_support.hpp"

TEST(Iso8601, ParseAndFormat) {
  std::int64_t base = 0, frac = 0, plus = 0, plus_no_frac = 0, base_no_frac = 0;
  ASSERT_TRUE(kc::parse_iso8601_millis("2024-01-02T03:04:05Z", base_no_frac));
  ASSERT_TRUE(kc::parse_iso8601_millis("2024-01-02T03:04:05.678Z", frac));
  EXPECT_EQ(frac - base_no_frac, 678);
  ASSERT_TRUE(kc::parse_iso8601_millis("2024-01-02T03:04:05.678+01:00", plus));
  EXPECT_EQ(frac - plus, 3600000);
  ASSERT_TRUE(kc::parse_iso8601_millis("2024-01-02T03:04:05+01:00", plus_no_frac));
  EXPECT_EQ(base_no_frac - plus_no_frac, 3600000);
  ASSERT_TRUE(kc::parse_iso8601_millis("2024-01-02T03:04:05.5-02:30", base));
  EXPECT_EQ(base - base_no_frac, 500 + 2 * 3600000 + 30 * 60000);
  std::int64_t untouched = 42;
  EXPECT_FALSE(kc::parse_iso8601_millis("2024-01-02T03:04:05", untouched));
  EXPECT_FALSE(kc::parse_iso8601_millis("2024-01-02 03:04:05.000Z", untouched));
  EXPECT_EQ(untouched, 42);
  EXPECT_EQ(kc::iso8601_from_millis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(kc::iso8601_from_millis(1700000000123), "2023-11-14T22:13:20.123Z");
  std::int64_t round_trip = 0;
  ASSERT_TRUE(kc::parse_iso8601_millis(kc::iso8601_from_millis(1700000000123), round_trip));
  EXPECT_EQ(round_trip, 1700000000123);
}

TEST(Paths, Table) {
  const struct {
    const char* in;
    const char* dir;
    const char* base;
  } kCases[] = {{"a", ".", "a"}, {"/a", "/", "a"}, {"a/b/c", "a/b", "c"}, {"a/b/", "a/b", ""}, {"", ".", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(kc::path_dirname(c.in), c.dir);
    EXPECT_EQ(kc::path_basename(c.in), c.base);
  }
  EXPECT_EQ(kc::path_join("a/", "b"), "a/b");
  EXPECT_EQ(kc::path_join("", "b"), "b");
  EXPECT_EQ(kc::path_join("a", "/b"), "a//b");
  EXPECT_EQ(kc::path_absolute("/x"), "/x");
  EXPECT_EQ(kc::path_absolute("").back(), '/');
  EXPECT_EQ(kc::lowercase("ABC\xC3\x89"), "abc\xC3\x89");
}

TEST(ListDirectory, ListsEntriesWithSizes) {
  kctest::TempDir dir;
  dir.write("f.txt", "12345");
  std::filesystem::create_directory(dir.path() + "/sub");
  std::vector<kc::DirEntryInfo> entries;
  kc::Error err;
  ASSERT_TRUE(kc::list_directory(dir.path(), entries, err));
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_NE(e.name, ".");
    if (e.name == "f.txt") {
      EXPECT_EQ(e.size, 5);
    }
    EXPECT_GT(e.mtime_ms, 0);
  }
  EXPECT_FALSE(kc::list_directory(dir.path() + "/missing", entries, err));
  EXPECT_EQ(err.code, "directory_unreadable");
}
