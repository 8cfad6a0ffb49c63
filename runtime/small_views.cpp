#include "runtime/small_views.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "runtime/util.hpp"

namespace velinto_rt {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- glue

RtError epoch_required_error() { return rt_error("usage", "--epoch is required"); }

json::object jsonrpc_result_message(const json::value& id, const json::value& result) {
  json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["result"] = result;
  return o;
}

json::object text_content_object(std::string text) {
  json::object o;
  o["text"] = std::move(text);
  return o;
}

json::value optional_text_to_json(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

Status append_json_line_private(const fs::path& file, const json::value& value) {
  if (auto s = ensure_private_dir(file.parent_path()); !s) return s;
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(errno);
  Status written = write_all_fd(fd, compact(value) + "\n");
  ::close(fd);
  return written;
}

std::optional<json::object> read_json_object_file(const fs::path& file) {
  auto text = read_text_file(file);
  if (!text) return std::nullopt;
  auto v = parse_json_text(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return v->get_object();
}

double clamp_poll_timeout(double value, double upper) {
  double v = std::max(value, 0.25);
  return v < upper ? v : upper;
}

std::chrono::nanoseconds duration_from_seconds_field(const json::value& obj, std::string_view key,
                                                     double default_seconds) {
  double secs = default_seconds;
  if (const auto* v = member(obj, key)) {
    if (v->is_int64()) secs = static_cast<double>(v->get_int64());
    else if (v->is_uint64()) secs = static_cast<double>(v->get_uint64());
    else if (v->is_double()) secs = v->get_double();
  }
  // A negative or non-finite value is no duration: fall back to the default.
  if (!std::isfinite(secs) || secs < 0) secs = default_seconds;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(secs * 1e9)));
}

void write_json_line_stdout(const json::value& value) {
  static std::mutex mu;
  std::string line = compact(value) + "\n";
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------- tool search

std::vector<std::string> query_words(std::string_view lowered) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(lowered[i]);
    // Letters and digits, and every non-ASCII byte (part of a Unicode letter or digit).
    if (std::isalnum(c) || c >= 0x80) {
      cur.push_back(static_cast<char>(c));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<ScoredTool> tool_search_hits(const std::vector<const ToolSpec*>& tools,
                                         const std::vector<std::string>& words) {
  std::vector<ScoredTool> out;
  for (const ToolSpec* tool : tools) {
    const ToolSpec& t = *tool;
    if (t.pack == "core" || t.pack == "memory" || t.pack == "proxy") continue;
    std::string name = unicode_lower(t.name), text = unicode_lower(t.pack + " " + t.description);
    unsigned score = 0;
    for (const auto& w : words) {
      if (name.find(w) != std::string::npos) score += 3;
      else if (text.find(w) != std::string::npos) score += 1;
    }
    if (score > 0 || words.empty()) out.push_back({score, &t});
  }
  return out;
}

std::vector<FlagEntry> flag_entries(const json::object& flag) {
  std::vector<FlagEntry> out;
  for (const auto& kv : flag) {
    FlagEntry e{std::string(kv.key()), "", std::nullopt};
    if (kv.value().is_string()) {
      e.on = std::string(kv.value().get_string());
    } else if (kv.value().is_array()) {
      const auto& a = kv.value().get_array();
      if (!a.empty() && a[0].is_string()) e.on = std::string(a[0].get_string());
      if (a.size() >= 2 && a[1].is_string()) e.off = std::string(a[1].get_string());
    }
    out.push_back(std::move(e));
  }
  return out;
}

// ---------------------------------------------------------------- monitors

std::vector<MonitorEntry> load_monitor_entries(const fs::path& monitors_dir) {
  std::vector<MonitorEntry> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(monitors_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (auto rec = read_json_object_file(it->path() / "monitor.json")) out.push_back({it->path(), *rec});
  return out;
}

bool supervisor_running(const fs::path& dir) {
  int fd = ::open((dir / "supervisor.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

std::string monitor_target_text(const json::object& record) {
  std::string t = text_or(member(record, "type")) == "tail" ? text_or(member(record, "path"))
                                                           : text_or(member(record, "command"));
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    if (chars == 79) {
      // Keep 79 characters and an ellipsis only when more than 80 remain in total.
      std::size_t rest = 0;
      for (std::size_t j = i; j < t.size(); ++j)
        if ((static_cast<unsigned char>(t[j]) & 0xC0) != 0x80) ++rest;
      if (rest > 1) return t.substr(0, i) + "\u2026";
      return t;
    }
    ++chars;
  }
  return t;
}

std::vector<std::string> monitor_attention_lines(const std::vector<MonitorEntry>& entries,
                                                 const std::vector<json::value>& extra) {
  static const char* kAttention[] = {"lost", "exited", "failed", "stopped", "expired", "suspended"};
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string state = text_or(member(e.record, "state"));
    bool attention = std::any_of(std::begin(kAttention), std::end(kAttention),
                                 [&](const char* s) { return state == s; });
    const json::value* id = member(e.record, "id");
    for (const auto& x : extra)
      if (id && member(x, "id") && *member(x, "id") == *id) attention = true;
    if (!attention) continue;
    std::string reason;
    if (auto r = as_string(member(e.record, "reason"))) reason = " (" + *r + ")";
    out.push_back("- " + text_or(id) + " " + text_or(member(e.record, "type")) + " `" +
                  monitor_target_text(e.record) + "`: " + state + reason);
  }
  return out;
}

json::value monitor_time_value(const json::value* v) {
  if (auto n = as_i64(v); n && *n >= 0) return json::value(format_iso_timestamp_ms(*n));
  return nullptr;
}

std::vector<json::object> monitor_message_summaries(const std::vector<json::value>& messages) {
  std::vector<json::object> out;
  for (const auto& m : messages) {
    json::object o;
    o["message_id"] = member(m, "id") ? *member(m, "id") : json::value(nullptr);
    o["state"] = member(m, "state") ? *member(m, "state") : json::value(nullptr);
    o["at"] = monitor_time_value(member(m, "createdAt"));
    o["text"] = member(m, "text") ? *member(m, "text") : json::value(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

// ---------------------------------------------------------------- host report items

std::string json_value_as_label(const json::value* v) {
  if (!v || v->is_null()) return "unknown";
  if (v->is_string()) return std::string(v->get_string());
  return compact(*v);
}

std::string process_label(const json::value& e) {
  return json_value_as_label(member(e, "name")) + " [" + json_value_as_label(member(e, "pid")) + "]";
}

std::vector<std::string> resume_outcome_lines(const std::vector<json::value>& results,
                                              const std::vector<json::value>& still_paused) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    std::string status;
    if (is_true(member(r, "ok"))) {
      const json::value* pid = member(r, "pid");
      bool paused = pid && std::any_of(still_paused.begin(), still_paused.end(),
                                       [&](const json::value& p) { return p == *pid; });
      status = paused ? "resumed, then paused again: swap is still exhausted, free memory first"
                      : "low-swap pause cleared";
    } else {
      status = "resume failed";
      if (auto e = as_string(member(r, "error"))) status += ": " + *e;
    }
    out.push_back(process_label(r) + ": " + status);
  }
  return out;
}

std::vector<json::object> unresolved_items(const std::vector<json::value>& records) {
  std::vector<json::object> out;
  for (const auto& r : records) {
    const auto* state = member(r, "state");
    if (state && state->is_string() && state->get_string() == "resolved") continue;
    json::object o;
    o["id"] = member(r, "id") ? *member(r, "id") : json::value(nullptr);
    o["state"] = state ? *state : json::value(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

json::value clip_detail_field(const json::value& v) {
  json::object o = v.is_object() ? v.get_object() : json::object{};
  if (auto it = o.find("detail"); it != o.end() && it->value().is_string()) {
    std::string d(it->value().get_string());
    std::size_t chars = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
      if ((static_cast<unsigned char>(d[i]) & 0xC0) != 0x80) {
        if (chars == 1500) {
          d.resize(i);
          break;
        }
        ++chars;
      }
    }
    it->value() = json::value(d);
  }
  return o;
}

std::vector<json::value> clipped_records(const std::vector<json::value>& records) {
  std::vector<json::value> out;
  for (const auto& r : records) {
    json::value copy = r;
    if (copy.is_object()) {
      for (const char* k : {"original", "latest"})
        if (auto it = copy.as_object().find(k); it != copy.as_object().end())
          it->value() = clip_detail_field(it->value());
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// ---------------------------------------------------------------- outline and snapshot

std::vector<json::object> outline_rows(const std::vector<json::value>& items, std::uint64_t before_line,
                                       const std::optional<std::string>& query) {
  std::vector<json::object> out;
  for (const auto& it : items) {
    const auto* line = member(it, "line");
    std::optional<std::uint64_t> ln;
    if (line && line->is_uint64()) ln = line->get_uint64();
    if (line && line->is_int64() && line->get_int64() >= 0) ln = static_cast<std::uint64_t>(line->get_int64());
    if (ln ? *ln >= before_line : before_line == 0) continue;
    if (query) {
      std::string preview = text_or(member(it, "preview"));
      for (auto& c : preview) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (preview.find(*query) == std::string::npos) continue;
    }
    json::object row;
    auto copy = [&](const char* k) { return member(it, k) ? *member(it, k) : json::value(nullptr); };
    row["line"] = copy("line");
    row["role"] = copy("role");
    row["at"] = copy("timestampMs");
    row["preview"] = copy("preview");
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<json::object> in_progress_todos(const std::vector<json::value>& todos) {
  std::vector<json::object> out;
  for (const auto& t : todos) {
    if (text_or(member(t, "lane")) != "in_progress") continue;
    json::object o;
    o["id"] = member(t, "id") ? *member(t, "id") : json::value(nullptr);
    o["title"] = member(t, "title") ? *member(t, "title") : json::value(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<json::value> evidence_items(const std::vector<json::value>& items) {
  std::vector<json::value> out;
  for (const auto& it : items)
    if (const auto* ev = member(it, "evidence"); ev && ev->is_array())
      for (const auto& e : ev->get_array()) out.push_back(e);
  return out;
}

std::vector<std::pair<std::string, std::string>> thread_backends(const json::object& backends,
                                                                 std::string_view thread_id) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& kv : backends) {
    auto tid = as_string(member(kv.value(), "thread_id"));
    if (!tid || *tid != thread_id) continue;
    out.emplace_back(text_or(member(kv.value(), "bound_at")), std::string(kv.key()));
  }
  return out;
}

std::vector<std::string> section_lines(const std::vector<std::string>& lines, std::size_t skip) {
  std::vector<std::string> out;
  for (std::size_t i = skip; i < lines.size(); ++i) {
    if (lines[i].rfind("## ", 0) == 0) break;
    out.push_back(lines[i]);
  }
  return out;
}

std::vector<json::value> json_lines(std::string_view text) {
  std::vector<json::value> out;
  for (std::string_view line : split_lines(text))
    if (auto v = parse_json_text(line)) out.push_back(std::move(*v));
  return out;
}

// ---------------------------------------------------------------- hook error lines

namespace {

std::optional<std::int64_t> line_time_ms(std::string_view line) {
  std::string word(line.substr(0, line.find_first_of(" \t")));
  while (!word.empty() && word.back() == 'Z') word.pop_back();
  auto t = word.find('T');
  if (t == std::string::npos) return std::nullopt;
  long long y, mo, d, h, mi, s;
  if (std::sscanf(word.substr(0, t).c_str(), "%lld-%lld-%lld", &y, &mo, &d) != 3) return std::nullopt;
  std::string time = word.substr(t + 1);
  std::string frac;
  if (auto dot = time.find('.'); dot != std::string::npos) {
    frac = time.substr(dot + 1);
    time = time.substr(0, dot);
  }
  if (std::sscanf(time.c_str(), "%lld:%lld:%lld", &h, &mi, &s) != 3) return std::nullopt;
  long long ms = frac.empty() ? 0 : std::atoll(frac.c_str());
  y -= mo <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  long long days = era * 146097 + doe - 719468;
  return days * 86400000LL + h * 3600000LL + mi * 60000LL + s * 1000LL + ms;
}

}  // namespace

std::vector<std::string> recent_error_lines(std::string_view log, std::size_t max_count,
                                            std::int64_t cutoff_ms) {
  std::vector<std::string_view> lines = split_lines(log);
  std::vector<std::string> out;
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < max_count; ++it) {
    auto t = line_time_ms(*it);
    if (t && *t < cutoff_ms) break;
    out.emplace_back(*it);
  }
  return out;
}

}  // namespace velinto_rt
