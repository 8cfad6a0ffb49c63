#include "app/conversation/ledger_types.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "app/conversation/json_access.hpp"
#include "app/conversation/text_util.hpp"

namespace velinto::conversation {

std::string_view rawValue(ToolPhase phase) {
  switch (phase) {
    case ToolPhase::requested: return "requested";
    case ToolPhase::running: return "running";
    case ToolPhase::succeeded: return "succeeded";
    case ToolPhase::failed: return "failed";
    case ToolPhase::interrupted: return "interrupted";
    case ToolPhase::unknown: break;
  }
  return "unknown";
}

int precedence(ToolPhase phase) {
  switch (phase) {
    case ToolPhase::unknown: return 0;
    case ToolPhase::requested: return 1;
    case ToolPhase::running: return 2;
    case ToolPhase::interrupted: return 3;
    case ToolPhase::succeeded:
    case ToolPhase::failed: return 4;
  }
  return 0;
}

namespace {
std::optional<std::int64_t> count(const kc::Json* obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (auto v = json::optNumberAsInt(obj, k)) return v;
  return std::nullopt;
}
}  // namespace

std::optional<UsageValue> UsageValue::decode(const kc::Json* v) {
  if (!v || !v->is_object()) return std::nullopt;
  const kc::Json* promptDetails = json::obj(v, "prompt_tokens_details");
  const kc::Json* completionDetails = json::obj(v, "completion_tokens_details");
  UsageValue u;
  u.input = count(v, {"input", "input_tokens", "prompt_tokens"});
  u.output = count(v, {"output", "output_tokens", "completion_tokens"});
  u.cacheRead = count(v, {"cacheRead", "cache_read_input_tokens", "cached_tokens"});
  if (!u.cacheRead) u.cacheRead = count(promptDetails, {"cached_tokens"});
  u.cacheWrite = count(v, {"cacheWrite", "cache_creation_input_tokens", "cache_write_tokens"});
  u.reasoning = count(v, {"reasoning", "reasoningTokens", "reasoning_tokens"});
  if (!u.reasoning) u.reasoning = count(completionDetails, {"reasoning_tokens"});
  u.total = count(v, {"totalTokens", "total_tokens", "total"});
  const kc::Json* cost = json::member(v, "cost");
  if (cost && cost->is_number() && std::isfinite(cost->number)) {
    u.cost = cost->number;
  } else if (cost && cost->is_object()) {
    if (auto t = json::optDouble(cost, "total"); t && std::isfinite(*t)) u.cost = *t;
  }
  u.currency = json::optStr(v, "currency");
  u.costFromProvider = json::optBool(v, "totalFromProvider");
  if (!u.input && !u.output && !u.cacheRead && !u.cacheWrite && !u.reasoning && !u.total && !u.cost)
    return std::nullopt;
  return u;
}

std::optional<std::int64_t> UsageValue::effectiveTotal() const {
  if (total) return total;
  if (!input && !output && !cacheRead && !cacheWrite) return std::nullopt;
  return input.value_or(0) + output.value_or(0) + cacheRead.value_or(0) + cacheWrite.value_or(0);
}

UsageValue UsageValue::adding(const UsageValue& o) const {
  auto sum = [](const auto& a, const auto& b) -> std::remove_cvref_t<decltype(a)> {
    if (!a) return b;
    if (!b) return a;
    return *a + *b;
  };
  UsageValue r;
  r.input = sum(input, o.input);
  r.output = sum(output, o.output);
  r.cacheRead = sum(cacheRead, o.cacheRead);
  r.cacheWrite = sum(cacheWrite, o.cacheWrite);
  r.reasoning = sum(reasoning, o.reasoning);
  r.total = sum(total, o.total);
  r.cost = sum(cost, o.cost);
  r.currency = currency ? currency : o.currency;
  r.costFromProvider = costFromProvider ? costFromProvider : o.costFromProvider;
  return r;
}

namespace {
std::optional<std::int64_t> fromNumber(double v) {
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  double ms = v >= 1e11 ? v : v * 1000.0;
  if (ms >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(ms));
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
}  // namespace

// Accepts "YYYY-MM-DDTHH:MM[:SS[.fff]](Z|±HH:MM)"; a zone is required so the instant is
// unambiguous.
std::optional<std::int64_t> parseIso8601Ms(std::string_view s) {
  int y, mo, d, h, mi, sec = 0;
  if (!digits(s, 0, 4, y) || s.size() < 16 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi))
    return std::nullopt;
  std::size_t p = 16;
  double frac = 0;
  if (p < s.size() && s[p] == ':') {
    if (!digits(s, p + 1, 2, sec)) return std::nullopt;
    p += 3;
    if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
      ++p;
      double scale = 0.1;
      std::size_t start = p;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        frac += (s[p] - '0') * scale;
        scale /= 10;
        ++p;
      }
      if (p == start) return std::nullopt;
    }
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::int64_t offsetMin = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int oh, om = 0;
    if (!digits(s, p + 1, 2, oh)) return std::nullopt;
    std::size_t q = p + 3;
    if (q < s.size() && s[q] == ':') ++q;
    if (q < s.size()) {
      if (!digits(s, q, 2, om)) return std::nullopt;
      q += 2;
    }
    offsetMin = (oh * 60 + om) * (s[p] == '-' ? -1 : 1);
    p = q;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  std::int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offsetMin * 60;
  return secs * 1000 + static_cast<std::int64_t>(std::llround(frac * 1000));
}

std::optional<std::int64_t> epochMs(const kc::Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return fromNumber(v->number);
  if (!v->is_string()) return std::nullopt;
  const std::string t = trimmed(v->text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double num = std::strtod(t.c_str(), &end);
  if (end && *end == '\0' && errno == 0) return fromNumber(num);
  auto ms = parseIso8601Ms(t);
  if (ms && *ms <= 0) return std::nullopt;
  return ms;
}

std::string ProjectKey::canonicalDir(std::string_view path) {
  std::string p(path);
  if (!p.empty() && p[0] == '~') {
    const char* home = std::getenv("HOME");
    p = std::string(home ? home : "") + p.substr(1);
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  std::filesystem::path canon = std::filesystem::weakly_canonical(abs, ec);
  if (ec) canon = abs.lexically_normal();
  std::string out = canon.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace velinto::conversation
