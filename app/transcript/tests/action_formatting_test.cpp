#include "app/transcript/action_formatting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vt = velinto::transcript;

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ActionFormatting, Durations) {
  const struct { std::optional<std::int64_t> ms; std::optional<std::string> text; std::string spoken; } cases[] = {
      {std::nullopt, std::nullopt, "Not reported"},
      {-5, "0 ms", "0 milliseconds"},
      {1, "1 ms", "1 millisecond"},
      {999, "999 ms", "999 milliseconds"},
      {1000, "1s", "1 second"},
      {1449, "1.4s", "1.4 seconds"},
      {1450, "1.5s", "1.5 seconds"},
      {59949, "59.9s", "59.9 seconds"},
      {59950, "1m", "1 minute"},
      {60000, "1m", "1 minute"},
      {125000, "2m 5s", "2 minutes 5 seconds"},
      {61000, "1m 1s", "1 minute 1 second"},
      {3600000, "1h 00m", "1 hour"},
      {3600000 + 7 * 60000, "1h 07m", "1 hour 7 minutes"},
      {7200000 + 60000, "2h 01m", "2 hours 1 minute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms.value_or(-1));
    EXPECT_EQ(vt::duration(c.ms), c.text);
    EXPECT_EQ(vt::spokenDuration(c.ms), c.spoken);
  }
}

TEST(ActionFormatting, TokensAndCosts) {
  const struct { std::int64_t n; const char* text; } tok[] = {
      {-3, "0 tok"}, {999, "999 tok"}, {1000, "1k tok"}, {1249, "1.2k tok"}, {1250, "1.3k tok"},
      {999949, "999.9k tok"}, {999950, "1M tok"}, {2500000, "2.5M tok"}, {999950000, "1B tok"},
      {kMax, "9223372036.8B tok"},
  };
  for (const auto& c : tok) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(vt::tokens(c.n), c.text);
  }
  EXPECT_EQ(vt::tokens(std::nullopt), std::nullopt);
  EXPECT_EQ(vt::cost(0.4213, std::nullopt), "$0.42");
  EXPECT_EQ(vt::cost(0.0042, " usd "), "$0.0042");
  EXPECT_EQ(vt::cost(0, ""), "$0.00");
  EXPECT_EQ(vt::cost(12.5, "eur"), "EUR 12.50");
  EXPECT_EQ(vt::cost(std::numeric_limits<double>::infinity(), "USD"), std::nullopt);
  EXPECT_EQ(vt::cost(std::nan(""), "USD"), std::nullopt);
  EXPECT_EQ(vt::cost(std::nullopt, "USD"), std::nullopt);
}

TEST(ActionFormatting, ShortKeyIsTheHeadOfSha256) {
  // sha256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(vt::shortKey("abc"), "ba7816bf8f01");
  // sha256("") = e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
  EXPECT_EQ(vt::shortKey(""), "e3b0c44298fc");
}

TEST(LiveElapsed, WholeSecondsAndSaturation) {
  const std::int64_t now = 1'765'000'000'000;
  const struct { const char* name; std::int64_t start; const char* label; } cases[] = {
      {"same instant", now, "0 ms"},
      {"999 ms ago", now - 999, "0 ms"},
      {"1000 ms ago", now - 1000, "1s"},
      {"in the future", now + 5000, "0 ms"},
      {"61.5 s ago", now - 61500, "1m 1s"},
      {"59.999 s ago", now - 59999, "59s"},
      {"an hour ago", now - 3600000, "1h 00m"},
      {"garbage start at the lowest value", kMin, "2562047788015h 12m"},
      {"garbage start at the highest value", kMax, "0 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vt::liveElapsedLabel(now, c.start), c.label);
  }
}

}  // namespace
