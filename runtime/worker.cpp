#include "runtime/worker.hpp"

#include "runtime/monitors.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

#include "runtime/entry.hpp"
#include "runtime/hooks.hpp"
#include "runtime/paths.hpp"
#include "runtime/store_bridge.hpp"
#include "runtime/transcript.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace fs = std::filesystem;

namespace {

std::string hex8(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08zx", n);
  return buf;
}

std::string file_key(std::string key) {
  for (char& c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
      c = '_';
  if (key.empty() || key == "." || key == "..") key = "_" + key;
  return key;
}

void log_step(const std::string& step, const RtError& e) { append_hook_error_log("worker", step, error_text(e)); }

// Journals and indexes the transcript unless it is unchanged since the last indexing.
void index_transcript(const std::string& transcript, const std::string& cwd, const std::string& key) {
  std::string project = project_name_for_dir(cwd);
  auto text = read_regular_file(transcript);
  if (!text) return log_step("index", text.error());
  std::string first = text->substr(0, text->find('\n'));
  if (!first.empty() && first.back() == '\r') first.pop_back();
  if (auto header = parse_json_text(first);
      header && text_or(member(*header, "type")) == "session" && member(*header, "version") &&
      member(*header, "version")->is_number()) {
    if (auto r = index_session_transcript(transcript, project); !r) log_step("index", r.error());
    return;
  }
  fs::path dir = pi_agent_dir() / "brisel" / "shadow-sessions";
  if (auto s = ensure_private_dir(dir); !s) return log_step("index", s.error());
  struct stat st {};
  std::string stamp = "0:0";
  if (::stat(transcript.c_str(), &st) == 0)
    stamp = std::to_string(st.st_size) + ":" +
            std::to_string(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
  fs::path stamp_file = dir / (file_key(key) + ".stamp");
  if (auto old = read_text_file(stamp_file); old && trim(*old) == stamp) return;
  auto journal = transcript_to_pi_session(*text, key, cwd, format_iso_timestamp_ms(now_unix_millis()));
  if (!journal) return;
  fs::path shadow = dir / (file_key(key) + ".jsonl");
  if (auto s = write_file_atomic(shadow, *journal); !s) return log_step("index", s.error());
  if (auto r = index_session_transcript(shadow.string(), project); !r) return log_step("index", r.error());
  if (auto s = write_file_atomic(stamp_file, stamp); !s) log_step("index", s.error());
}

void clean_up() {
  auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(1209600);
  fs::path state = runtime_state_dir();
  std::error_code ec;
  for (const char* sub : {"observations/objects", "observations/sessions"})
    for (fs::directory_iterator it(state / sub, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code item;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      auto mtime = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (mtime < cutoff) fs::remove(it->path(), item);
    }
  for (fs::directory_iterator it(state / "procs", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) name.resize(name.size() - 5);
    errno = 0;
    char* rest = nullptr;
    long long pid = std::strtoll(name.c_str(), &rest, 10);
    if (name.empty() || *rest != '\0' || errno == ERANGE || pid <= 0) continue;
    bool gone = pid > INT_MAX || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM);
    std::error_code item;
    if (gone) fs::remove(it->path(), item);
  }
}

}  // namespace

std::optional<std::string> transcript_to_pi_session(std::string_view transcript, const std::string& session_id,
                                                    const std::string& cwd, const std::string& fallback_time) {
  std::vector<TranscriptEvent> events;
  for (auto line : split_lines(transcript)) {
    auto record = parse_json_text(line);
    if (!record) continue;
    if (auto e = parse_transcript_entry(*record)) events.push_back(std::move(*e));
  }
  if (events.empty()) return std::nullopt;
  std::string header_time = fallback_time;
  for (const auto& e : events)
    if (e.timestamp) {
      header_time = *e.timestamp;
      break;
    }
  std::string out = compact(json::object{{"type", "session"}, {"version", 3}, {"id", session_id},
                                         {"timestamp", header_time}, {"cwd", cwd}}) + "\n";
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    json::object line{{"type", "message"},
                      {"id", hex8(i)},
                      {"parentId", i == 0 ? json::value(nullptr) : json::value(hex8(i - 1))},
                      {"timestamp", e.timestamp.value_or(header_time)},
                      {"message", json::object{{"role", e.role},
                                               {"content", json::array{json::object{{"type", "text"}, {"text", e.text}}}}}}};
    out += compact(line) + "\n";
  }
  return out;
}

int run_worker(const std::vector<std::string>& args) {
  CliArgs a = parse_cli_options(args);
  std::string mode = a.positionals.empty() ? std::string() : a.positionals[0];
  if (mode == "stop") {
    auto transcript = a.opt_value("transcript");
    auto cwd = a.opt_value("cwd");
    if (transcript && cwd) {
      std::string key = a.opt_value("key").value_or(fs::path(*transcript).stem().string());
      index_transcript(*transcript, *cwd, key);
    }
  } else if (mode == "monitor") {
    // velinto-rt worker monitor <id> --thread <thread>: detaches and supervises.
    if (a.positionals.size() < 2 || !a.opt_value("thread")) {
      append_hook_error_log("worker", mode, "usage: velinto-rt worker monitor <id> --thread <thread>");
      return 2;
    }
    return run_monitor_worker(a.positionals[1], *a.opt_value("thread"));
  } else if (mode == "peer" || mode == "learn") {
    // Peer mail and the learning pass are not part of this build.
    append_hook_error_log("worker", mode, "unsupported: worker " + mode + " is not available in this build");
  }
  clean_up();
  return 0;
}

}  // namespace velinto_rt
