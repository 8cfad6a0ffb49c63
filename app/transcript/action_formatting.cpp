#include "app/transcript/action_formatting.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "app/conversation/text_util.hpp"
#include "base/digest.hpp"

namespace velinto::transcript {
namespace {

using i64 = std::int64_t;

std::string number(i64 n) { return std::to_string(n); }

std::string counted(i64 n, std::string_view word) {
  return n == 1 ? "1 " + std::string(word) : number(n) + " " + std::string(word) + "s";
}

// n / unit with one decimal, rounded half up at the tenths: "1.2" or "3".
std::string tenths(i64 n, i64 unit, std::string_view suffix) {
  const i64 whole = (n + unit / 20) / unit;
  const i64 tenth = ((n + unit / 20) / (unit / 10)) % 10;
  return number(whole) + (tenth == 0 ? "" : "." + number(tenth)) + std::string(suffix);
}

}  // namespace

std::optional<std::string> duration(std::optional<i64> ms) {
  if (!ms) return std::nullopt;
  const i64 v = *ms < 0 ? 0 : *ms;
  if (v < 1000) return number(v) + " ms";
  if (v < 59950) return tenths(v, 1000, "s");
  if (v < 60000) return "1m";
  if (v < 3600000) {
    const i64 m = v / 60000, s = (v / 1000) % 60;
    return s == 0 ? number(m) + "m" : number(m) + "m " + number(s) + "s";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lldh %02lldm", static_cast<long long>(v / 3600000),
                static_cast<long long>((v / 60000) % 60));
  return std::string(buf);
}

std::string spokenDuration(std::optional<i64> ms) {
  if (!ms) return "Not reported";
  const i64 v = *ms < 0 ? 0 : *ms;
  if (v < 1000) return counted(v, "millisecond");
  if (v < 59950) {
    const i64 s = (v + 50) / 1000, t = ((v + 50) / 100) % 10;
    return t == 0 ? counted(s, "second") : number(s) + "." + number(t) + " seconds";
  }
  if (v < 60000) return "1 minute";
  if (v < 3600000) {
    const i64 m = v / 60000, s = (v / 1000) % 60;
    return s == 0 ? counted(m, "minute") : counted(m, "minute") + " " + counted(s, "second");
  }
  const i64 h = v / 3600000, m = (v / 60000) % 60;
  return m == 0 ? counted(h, "hour") : counted(h, "hour") + " " + counted(m, "minute");
}

std::optional<std::string> tokens(std::optional<i64> count) {
  if (!count) return std::nullopt;
  const i64 n = *count < 0 ? 0 : *count;
  if (n < 1000) return number(n) + " tok";
  if (n < 999950) return tenths(n, 1000, "k tok");
  if (n < 999950000) return tenths(n, 1000000, "M tok");
  // Guard the rounding addition at the top of the range.
  const i64 safe = std::min<i64>(n, std::numeric_limits<i64>::max() - 50000000);
  return tenths(safe, 1000000000, "B tok");
}

std::optional<std::string> cost(std::optional<double> amount, std::optional<std::string_view> currency) {
  if (!amount || !std::isfinite(*amount)) return std::nullopt;
  std::string code = currency ? conversation::uppercased(conversation::trimmed(*currency)) : std::string();
  if (code.empty()) code = "USD";
  // to_chars ignores the process locale (Qt sets it from the environment): always "0.42".
  char buf[400];
  const bool tiny = *amount > 0 && *amount < 0.01;
  const auto r = std::to_chars(buf, buf + sizeof buf, *amount, std::chars_format::fixed, tiny ? 4 : 2);
  const std::string text(buf, r.ptr);
  return code == "USD" ? "$" + text : code + " " + text;
}

std::string shortKey(std::string_view text) {
  const auto digest = base::digest::sha256_bytes(text);
  return base::digest::to_hex(std::span<const std::uint8_t>(digest.data(), 6));
}

std::string liveElapsedLabel(i64 nowMs, i64 startedAtMs) {
  i64 elapsed = 0;
  if (__builtin_sub_overflow(nowMs, startedAtMs, &elapsed)) {
    elapsed = nowMs > startedAtMs ? std::numeric_limits<i64>::max() : std::numeric_limits<i64>::min();
  }
  const i64 seconds = elapsed < 0 ? 0 : elapsed / 1000;
  return *duration(seconds * 1000);
}

}  // namespace velinto::transcript
