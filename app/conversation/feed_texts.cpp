#include "app/conversation/feed_texts.hpp"

#include <array>
#include <climits>
#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <vector>

#include "app/conversation/json_access.hpp"
#include "app/conversation/ledger_types.hpp"
#include "app/conversation/text_util.hpp"

namespace velinto::conversation {

std::string describeError(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kMessages{{
      {"unauthorized", "Pi rejected the capability token for this surface."},
      {"request_timeout", "Pi timed out waiting for the snapshot request."},
      {"request_too_large", "Pi rejected an oversized request on the conversation socket."},
      {"invalid_request", "Pi rejected a malformed request on the conversation socket."},
      {"unsupported_op", "Pi does not support the requested conversation operation."},
      {"session_unavailable", "The Pi session on this surface is no longer available."},
      {"snapshot_failed", "Pi failed while streaming the session snapshot."},
  }};
  for (const auto& [c, m] : kMessages)
    if (c == code) return std::string(m);
  return "Pi bridge error: " + std::string(code);
}

std::string formatCompactStamp(double seconds) {
  // Consecutive journal entries mostly fall in the same minute: reuse its label. (Zone
  // offsets are whole minutes, so one minute never spans two labels.)
  thread_local std::int64_t cachedMinute = INT64_MIN;
  thread_local long cachedZone = 0;
  thread_local std::string cachedLabel;
  const std::int64_t minute = static_cast<std::int64_t>(std::floor(seconds / 60.0));
  if (minute == cachedMinute && ::timezone == cachedZone) return cachedLabel;
  std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  int day = 1, month = 1, hour = 0, min = 0;
  if (localtime_r(&t, &tm)) {
    day = tm.tm_mday;
    month = tm.tm_mon + 1;
    hour = tm.tm_hour;
    min = tm.tm_min;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d", day, month, hour, min);
  cachedMinute = minute;
  cachedZone = ::timezone;
  cachedLabel = buf;
  return cachedLabel;
}

std::optional<std::string> clockLabel(const kc::Json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) {
    if (auto ms = parseIso8601Ms(v->text)) return formatCompactStamp(static_cast<double>(*ms) / 1000.0);
    const std::string& s = v->text;
    std::size_t t = s.find('T');
    if (t == std::string::npos) return std::nullopt;
    std::string_view date(s.data(), t);
    std::string_view time(s.data() + t + 1, s.size() - t - 1);
    if (time.size() <= 4) return std::nullopt;
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (pos <= date.size()) {
      std::size_t dash = date.find('-', pos);
      std::string_view piece = date.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos);
      if (!piece.empty()) pieces.push_back(piece);
      if (dash == std::string_view::npos) break;
      pos = dash + 1;
    }
    std::string clock = firstChars(time, 5);
    if (pieces.size() == 3) return std::string(pieces[2]) + "/" + std::string(pieces[1]) + " " + clock;
    return clock;
  }
  if (v->is_number() && v->number > 0 && std::isfinite(v->number)) return formatCompactStamp(v->number / 1000.0);
  return std::nullopt;
}

std::string excerpt(std::string_view bytes) {
  std::string text = utf8Repaired(bytes.substr(0, 160));
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  out += bytes.size() <= 160 ? " (" : "\xE2\x80\xA6 (";
  out += std::to_string(bytes.size()) + " bytes)";
  return out;
}

namespace {
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\n' || s[i] == '\r') {
      lines.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

std::optional<std::string> envelopeObjective(std::string_view line) {
  std::size_t quote = line.find('"');
  std::string candidate;
  if (quote == std::string_view::npos) {
    std::size_t colon = line.find(':');
    std::size_t bracket = line.find(']');
    if (colon == std::string_view::npos || bracket == std::string_view::npos || bracket < colon) return std::nullopt;
    candidate = trimmed(line.substr(colon + 1, bracket - colon - 1));
  } else {
    std::string_view rest = line.substr(quote + 1);
    std::size_t end = rest.rfind("\" (rev ");
    if (end == std::string_view::npos) end = rest.rfind('"');
    if (end == std::string_view::npos) return std::nullopt;
    candidate = trimmed(rest.substr(0, end));
  }
  if (candidate.empty()) return std::nullopt;
  return candidate;
}

std::optional<std::int64_t> parseCount(std::string_view s) {
  std::string t = trimmed(s);
  std::string_view v = t;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
  if (n < 0) return std::nullopt;
  return n;
}
}  // namespace

std::optional<ParsedContinuationEnvelope> parseGoalContinuationEnvelope(std::string_view text) {
  std::string t = trimmed(text);
  if (t.rfind("[Goal Continuation:", 0) != 0) return std::nullopt;
  auto lines = splitLines(t);
  ParsedContinuationEnvelope env;
  env.objective = envelopeObjective(lines.front());
  for (std::string_view line : lines) {
    std::size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) continue;
    std::string_view l = line.substr(b);
    if (l.rfind("Lanes:", 0) != 0) continue;
    std::map<std::string, std::int64_t> lanes;
    std::string_view body = l.substr(l.find(':') + 1);
    std::size_t pos = 0;
    while (pos <= body.size()) {
      std::size_t bar = body.find('|', pos);
      std::string_view piece = body.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
      pos = bar == std::string_view::npos ? body.size() + 1 : bar + 1;
      if (piece.empty()) continue;
      std::size_t colon = piece.find(':');
      if (colon == std::string_view::npos || colon == 0 || colon + 1 == piece.size()) continue;
      auto n = parseCount(piece.substr(colon + 1));
      if (!n) continue;
      lanes[trimmed(piece.substr(0, colon))] = *n;
    }
    if (!lanes.empty()) {
      auto lane = [&](const char* name) {
        return lanes.count(name) ? std::min<std::int64_t>(lanes[name], INT_MAX / 4) : std::int64_t{0};
      };
      env.doneCount = static_cast<int>(lane("done"));
      env.inProgressCount = static_cast<int>(lane("in_progress") + lane("test"));
      env.totalCount = static_cast<int>(lane("todo") + lane("in_progress") + lane("test") + lane("done"));
    }
    break;
  }
  return env;
}

std::optional<std::string> harnessContinuationTitle(std::string_view text, bool hasMedia) {
  if (hasMedia) return std::nullopt;
  const std::string t = trimmed(text);
  auto starts = [&](std::string_view p) { return t.rfind(p, 0) == 0; };
  if (starts("fast_session auto-continue:") ||
      (starts("Skill recall after compaction.") && t.find("fast_session auto-continue:") != std::string::npos))
    return "Auto-continue";
  if (starts("[monitor ") || starts("[watcher ")) return "monitor";
  static constexpr std::string_view kSystem[] = {
      "You have now given the same answer", "Your previous answer repeated the line",
      "Loop detected: you have called",     "Your last `write` was cut off",
      "Your last `edit` was cut off",       "Context maintenance: earlier oversized tool outputs"};
  for (std::string_view p : kSystem)
    if (starts(p)) return "System";
  return std::nullopt;
}

std::optional<std::string> childIDFromFile(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  std::string_view p = *path;
  std::size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  if (name.empty()) return std::nullopt;
  std::size_t us = name.rfind('_');
  if (us != std::string_view::npos && us + 1 < name.size()) return std::string(name.substr(us + 1));
  return std::string(name);
}

}  // namespace velinto::conversation
