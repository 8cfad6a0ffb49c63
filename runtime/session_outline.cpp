#include "runtime/session_outline.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "kestrumcore.h"
#include "runtime/paths.hpp"
#include "runtime/process_records.hpp"
#include "runtime/small_views.hpp"
#include "runtime/transcript.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace fs = std::filesystem;

namespace {

fs::path home_dir() {
  const char* h = std::getenv("HOME");
  return h ? h : "/";
}

fs::path env_dir_or_home(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v) return v;
  return home_dir() / fallback;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::vector<fs::path> subdirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) out.push_back(it->path());
  return out;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A regular file directly in `dir` whose lower-cased name ends with `suffix`.
std::optional<fs::path> file_ending_with(const fs::path& dir, const std::string& suffix) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = lower(it->path().filename().string());
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        it->is_regular_file(ec))
      return it->path();
  }
  return std::nullopt;
}

std::optional<std::uint64_t> json_arg_u64(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  if (v->is_string()) {
    std::string_view s = v->get_string();
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos || s.size() > 19) return std::nullopt;
    return std::stoull(std::string(s));
  }
  return std::nullopt;
}

json::value session_object(const std::optional<ThreadRecord>& thread) {
  if (!thread) return nullptr;
  return json::object{{"slug", "@" + thread->slug},
                      {"thread_id", thread->thread_id},
                      {"title", thread->name ? json::value(*thread->name) : json::value(nullptr)},
                      {"harness", thread->lease.harness}};
}

Result<json::value> core_outline(const std::string& path, const std::string& format) {
  if (path.find('\0') != std::string::npos || format.find('\0') != std::string::npos)
    return rt_error("invalid_input", "embedded NUL");
  char* reply = kc_message_outline_json(path.c_str(), format.c_str(), 2);
  if (!reply) return rt_error("core_null", "KestrumCore returned no result");
  std::string text = reply;
  kc_free(reply);
  auto parsed = parse_json_text(text);
  if (!parsed) return parsed.error();
  const json::value* ok = member(*parsed, "ok");
  if (ok && ok->is_bool() && !ok->get_bool()) {
    const json::value* err = member(*parsed, "error");
    return rt_error(text_or(member(err, "code"), "core_error"), text_or(member(err, "message"), "KestrumCore error"));
  }
  return std::move(*parsed);
}

}  // namespace

OutlineQuery read_query_tool_args(const json::value& args) {
  OutlineQuery q;
  if (!args.is_object()) return q;
  q.before_line = json_arg_u64(member(args, "before_line"));
  q.line = json_arg_u64(member(args, "line"));
  q.query = as_string(member(args, "query"));
  q.format = as_string(member(args, "format"));
  if (auto l = json_arg_u64(member(args, "limit"))) q.limit = *l;
  return q;
}

std::optional<fs::path> find_harness_transcript(std::string_view raw) {
  std::string id = trim(raw);
  while (id.rfind("agy-", 0) == 0) id.erase(0, 4);
  if (id.size() < 8) return std::nullopt;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
  const std::string lid = lower(id);

  for (const auto& d : subdirs(pi_agent_dir() / "sessions"))
    if (auto f = file_ending_with(d, lid + ".jsonl")) return f;
  if (fs::path p = home_dir() / ".gemini/antigravity-cli/brain" / id / ".system_generated/logs/transcript.jsonl"; is_file(p))
    return p;
  for (const auto& d : subdirs(env_dir_or_home("CLAUDE_CONFIG_DIR", ".claude") / "projects"))
    if (fs::path p = d / (id + ".jsonl"); is_file(p)) return p;
  for (const auto& d : subdirs(home_dir() / ".cursor/projects"))
    if (fs::path p = d / "agent-transcripts" / id / (id + ".jsonl"); is_file(p)) return p;
  fs::path codex = env_dir_or_home("CODEX_HOME", ".codex");
  const std::string suffix = "-" + lid + ".jsonl";
  if (auto f = file_ending_with(codex / "archived_sessions", suffix)) return f;
  std::vector<fs::path> days;
  for (const auto& y : subdirs(codex / "sessions"))
    for (const auto& m : subdirs(y))
      for (const auto& d : subdirs(m)) days.push_back(d);
  std::sort(days.begin(), days.end(), std::greater<>());
  for (const auto& d : days)
    if (auto f = file_ending_with(d, suffix)) return f;
  return std::nullopt;
}

std::optional<fs::path> resolve_thread_transcript(const ThreadRegistry& reg, const ThreadIdentity& who) {
  std::vector<std::string> candidates = {normalize_harness_session_id(who.harness, who.session_id)};
  if (const json::value* backends = member(reg.root, "backends"); backends && backends->is_object()) {
    auto bound = thread_backends(backends->get_object(), who.thread_id);
    std::sort(bound.begin(), bound.end(), std::greater<>());
    for (auto& [at, key] : bound) candidates.push_back(key);
  }
  candidates.push_back(who.thread_id);
  for (const auto& c : candidates) {
    if (auto pointer = transcript_pointer_path(c))
      if (auto text = read_text_file(*pointer); text && is_file(*text)) return fs::path(*text);
    if (auto found = find_harness_transcript(c)) return found;
  }
  return std::nullopt;
}

Result<json::object> build_session_outline(const std::optional<std::string>& reference,
                                           const std::optional<ThreadIdentity>& current, const OutlineQuery& q) {
  auto reg = load_thread_registry_default();
  if (!reg) return reg.error();
  std::optional<std::string> ref;
  if (reference && !trim(*reference).empty()) ref = trim(*reference);

  fs::path transcript;
  std::optional<ThreadRecord> thread;
  if (ref && ref->front() == '/') {
    if (!is_file(*ref)) return rt_error("not_found", *ref + " is not a file");
    transcript = *ref;
  } else if (ref) {
    auto found = registry_resolve_thread(*reg, *ref);
    if (!found) return found.error();
    if (!*found) {
      auto file = find_harness_transcript(*ref);
      if (!file) return rt_error("slug_not_found", "No local session or transcript matches '" + *ref + "'");
      transcript = *file;
    } else {
      thread = **found;
      auto file = resolve_thread_transcript(*reg, {thread->thread_id, thread->lease.harness, thread->lease.session_id});
      if (!file) return rt_error("transcript_unknown", "@" + thread->slug + " has no transcript on this machine");
      transcript = *file;
    }
  } else if (current) {
    auto file = resolve_thread_transcript(*reg, *current);
    if (!file) return rt_error("transcript_unknown", "This session's transcript is not recorded yet");
    transcript = *file;
    thread = lookup_registry_thread(*reg, current->thread_id);
  } else {
    return rt_error("thread_unknown", "Name a session: this one has no thread yet");
  }

  if (q.line) {
    std::ifstream in(transcript, std::ios::binary);
    if (!in) return io_error(errno, transcript.string());
    std::string line;
    std::uint64_t n = 0;
    bool found = false;
    while (std::getline(in, line))
      if (++n == *q.line) {
        found = true;
        break;
      }
    const std::string num = std::to_string(*q.line);
    if (!found) return rt_error("not_found", "line " + num + " is past the end of the transcript");
    auto record = parse_json_text(line);
    if (!record) return rt_error("not_found", "line " + num + " is not a JSON record");
    auto event = parse_transcript_entry(*record);
    if (!event || (event->role != "user" && event->role != "assistant"))
      return rt_error("not_found", "line " + num + " is not a user or assistant message");
    return json::object{{"line", *q.line}, {"role", event->role}, {"text", event->text},
                        {"path", transcript.string()}, {"session", session_object(thread)}};
  }

  std::uint64_t limit = std::clamp<std::uint64_t>(q.limit, 1, 200);
  std::string format;
  if (q.format && *q.format != "auto") format = *q.format;
  else if (transcript.string().find("/.gemini/antigravity-cli/") != std::string::npos) format = "antigravity";
  else if (transcript.string().find("/agent-transcripts/") != std::string::npos) format = "cursor";
  else format = "auto";
  auto outline = core_outline(transcript.string(), format);
  if (!outline) return outline.error();
  std::vector<json::value> messages;
  if (const json::value* m = member(*outline, "messages"); m && m->is_array())
    messages.assign(m->get_array().begin(), m->get_array().end());
  std::optional<std::string> lowered;
  if (q.query && !q.query->empty()) lowered = unicode_lower(*q.query);
  auto kept = outline_rows(messages, q.before_line.value_or(UINT64_MAX), lowered);
  std::size_t first = kept.size() > limit ? kept.size() - limit : 0;
  json::array shown;
  for (std::size_t i = first; i < kept.size(); ++i) shown.push_back(kept[i]);
  json::value next = nullptr;
  if (kept.size() > shown.size() && !shown.empty()) next = shown[0].at("line");
  const json::value* fmt = member(*outline, "format");
  return json::object{{"session", session_object(thread)},
                      {"path", transcript.string()},
                      {"format", fmt ? *fmt : json::value(nullptr)},
                      {"message_count", messages.size()},
                      {"matches", kept.size()},
                      {"next_before_line", next},
                      {"messages", std::move(shown)}};
}

}  // namespace velinto_rt
