#include "base/time.hpp"
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

namespace {

using namespace std::chrono;
using base::time::TimePoint;

TEST(Time, FormatsUtcWithTruncatedFractions) {
  // 2026-12-17T07:09:25.123456Z
  TimePoint t = sys_days(year(2026) / 12 / 17) + hours(7) + minutes(9) + seconds(25) + microseconds(123456);
  EXPECT_EQ(base::time::iso8601_s(t), "2026-12-17T07:09:25Z");
  EXPECT_EQ(base::time::iso8601_ms(t), "2026-12-17T07:09:25.123Z");
  EXPECT_EQ(base::time::iso8601_us(t), "2026-12-17T07:09:25.123456Z");
  EXPECT_EQ(base::time::epoch_ms(t), 1797491365123);
  EXPECT_EQ(base::time::iso8601_ms(base::time::from_epoch_ms(0)), "1970-01-01T00:00:00.000Z");
  // Before the epoch the fraction still counts forward within its second.
  EXPECT_EQ(base::time::iso8601_ms(base::time::from_epoch_ms(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(base::time::epoch_ms(TimePoint(microseconds(-1))), -1);
}

TEST(Time, NowIsCurrent) {
  auto wall = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(base::time::now_epoch_ms() - wall), 1000);
}

TEST(Time, ParsesWhatItWritesAndCommonVariants) {
  auto t = base::time::now();
  EXPECT_EQ(*base::time::parse_iso8601(base::time::iso8601_us(t)), t);

  const struct {
    const char* text;
    const char* want;  // as iso8601_us
  } kCases[] = {
      {"2026-12-17T07:09:25Z", "2026-12-17T07:09:25.000000Z"},
      {"2026-12-17T07:09:25.5Z", "2026-12-17T07:09:25.500000Z"},
      {"2026-12-17T07:09:25.123456789Z", "2026-12-17T07:09:25.123456Z"},
      {"2026-12-17 07:09:25z", "2026-12-17T07:09:25.000000Z"},
      {"2026-12-17T09:09:25+02:00", "2026-12-17T07:09:25.000000Z"},
      {"2026-12-17T00:30:00-01:00", "2026-12-17T01:30:00.000000Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000000Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = base::time::parse_iso8601(c.text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(base::time::iso8601_us(*r), c.want);
  }
}

TEST(Time, RefusesMalformedText) {
  const char* kBad[] = {"",
                        "2026-12-17",
                        "2026-12-17T07:09:25",
                        "2026-13-01T00:00:00Z",
                        "2023-02-29T00:00:00Z",
                        "2026-12-17T24:00:00Z",
                        "2026-12-17T07:60:00Z",
                        "2026-12-17T07:09:25.Z",
                        "2026-12-17T07:09:25Zjunk",
                        "2026-12-17T07:09:25+0200",
                        "２026-12-17T07:09:25Z",
                        "2026/12/17T07:09:25Z"};
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    auto r = base::time::parse_iso8601(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_time");
  }
}

TEST(Time, ParserSurvivesRandomAndTruncatedInput) {
  std::mt19937 rng(5);
  const std::string valid = "2026-12-17T07:09:25.123456+05:30";
  for (int i = 0; i < 20000; ++i) {
    std::string s = valid.substr(0, rng() % (valid.size() + 1));
    for (auto& c : s)
      if (rng() % 10 == 0) c = static_cast<char>(rng());
    (void)base::time::parse_iso8601(s);
  }
}

TEST(Uuid, FormatsParsesAndCarriesItsVersion) {
  for (auto make : {&base::Uuid::v4, &base::Uuid::v7}) {
    auto id = make();
    std::string text = id.str();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], make == &base::Uuid::v4 ? '4' : '7');
    EXPECT_TRUE(std::string("89ab").find(text[19]) != std::string::npos) << "RFC variant";
    auto back = base::Uuid::parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, id);
    EXPECT_EQ(back->version(), make == &base::Uuid::v4 ? 4 : 7);
  }
  auto upper = base::Uuid::parse("01890A5D-AC96-774B-BCCE-B302099A8057");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->str(), "01890a5d-ac96-774b-bcce-b302099a8057");
  EXPECT_EQ(upper->str_upper(), "01890A5D-AC96-774B-BCCE-B302099A8057");
  EXPECT_TRUE(base::Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
}

TEST(Uuid, RefusesMalformedText) {
  const char* kBad[] = {"", "01890a5d-ac96-774b-bcce-b302099a805", "01890a5d-ac96-774b-bcce-b302099a80577",
                        "01890a5dac96-774b-bcce-b302099a8057-", "{1890a5d-ac96-774b-bcce-b302099a8057}",
                        "01890a5g-ac96-774b-bcce-b302099a8057", "01890a5d ac96 774b bcce b302099a8057"};
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    auto r = base::Uuid::parse(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_uuid");
  }
}

TEST(Uuid, ParserSurvivesRandomAndTruncatedInput) {
  std::mt19937 rng(11);
  const std::string valid = base::Uuid::v4().str();
  for (int i = 0; i < 20000; ++i) {
    std::string s = valid.substr(0, rng() % (valid.size() + 1));
    for (auto& c : s)
      if (rng() % 12 == 0) c = static_cast<char>(rng());
    auto r = base::Uuid::parse(s);
    if (r) {
      std::string lower = s;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(r->str(), lower);
    }
  }
}

TEST(Uuid, V7IsStrictlyIncreasingAcrossThreadsAndCarriesTheTime) {
  auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<base::Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(base::Uuid::v7());
    });
  for (auto& t : threads) t.join();
  std::set<base::Uuid> all;
  for (const auto& list : made) {
    for (size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]) << "out of order within a thread";
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), size_t(kThreads * kEach)) << "duplicates";

  auto id = base::Uuid::v7();
  int64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | id.bytes[i];
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, before + 60000);
}

TEST(Uuid, V4IsRandom) {
  std::set<base::Uuid> seen;
  for (int i = 0; i < 10000; ++i) seen.insert(base::Uuid::v4());
  EXPECT_EQ(seen.size(), 10000u);
}

}  // namespace
