// Monitor records and folders, the public view, and the tool operations that start,
// stop, list, recover and clean up monitors.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "base/proc.hpp"
#include "base/utf8.hpp"
#include "runtime/inbox.hpp"
#include "runtime/monitors.hpp"
#include "runtime/paths.hpp"
#include "runtime/small_views.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSchema = "kestrum.monitor.v1";
constexpr const char* kStartNote =
    "Events arrive as inbox mail from this monitor (no reply). monitor_status and monitor_inspect show it; do not "
    "start it again to check on it.";

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

json::value copy_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? *v : json::value(nullptr);
}

std::string state_of(const json::object& record) { return text_or(record.if_contains("state")); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// ---------------------------------------------------------------- records and folders

Result<fs::path> thread_monitors_dir(const std::string& thread_id) {
  bool safe = !thread_id.empty() && ascii_alnum(thread_id.front()) && ascii_alnum(thread_id.back());
  for (char c : thread_id) safe = safe && (ascii_alnum(c) || c == '-' || c == '.' || c == '_');
  if (!safe) return rt_error("invalid_thread", "thread id " + thread_id + " is not filename-safe");
  return rt_monitors_dir() / thread_id;
}

Result<fs::path> monitor_dir(const std::string& thread_id, const std::string& monitor_id) {
  bool hex = !monitor_id.empty();
  for (char c : monitor_id) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (!hex) return rt_error("invalid_params", monitor_id + " is not a monitor id");
  auto thread = thread_monitors_dir(thread_id);
  if (!thread) return thread.error();
  return *thread / monitor_id;
}

std::optional<json::object> load_monitor_record(const fs::path& dir) {
  auto doc = read_json_value_file(dir / "monitor.json");
  if (!doc || !*doc || !(*doc)->is_object()) return std::nullopt;
  json::object& o = (*doc)->as_object();
  if (text_or(o.if_contains("schema")) != kSchema || !o.at("schema").is_string()) return std::nullopt;
  return std::move(o);
}

Status save_monitor_record(const fs::path& dir, json::object& record) {
  record["updated_at"] = now_unix_millis();
  return write_json_file_atomic(dir / "monitor.json", json::value(record));
}

std::vector<MonitorPair> list_thread_monitors(const std::string& thread_id) {
  std::vector<MonitorPair> out;
  auto thread = thread_monitors_dir(thread_id);
  if (!thread) return out;
  std::error_code ec;
  for (fs::directory_iterator it(*thread, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (auto rec = load_monitor_record(it->path())) out.push_back({it->path(), std::move(*rec)});
  std::stable_sort(out.begin(), out.end(), [](const MonitorPair& a, const MonitorPair& b) {
    auto ka = as_i64(a.record.if_contains("created_at"));
    auto kb = as_i64(b.record.if_contains("created_at"));
    if (!ka || !kb) return !ka && kb.has_value();
    return *ka < *kb;
  });
  return out;
}

Result<MonitorPair> resolve_monitor(const std::string& thread_id, const std::string& text) {
  const std::string wanted = trim(text);
  std::vector<MonitorPair> found;
  for (auto& pair : list_thread_monitors(thread_id)) {
    auto id = as_string(pair.record.if_contains("id"));
    if (id && id->rfind(wanted, 0) == 0) found.push_back(std::move(pair));
  }
  if (found.empty()) return rt_error("not_found", "no monitor " + wanted + " on this thread");
  if (found.size() > 1) return rt_error("invalid_params", wanted + " matches several monitors");
  return std::move(found.front());
}

Result<int> lock_monitor_control(const fs::path& dir) {
  int fd = lock_file_exclusive_timeout(dir / "control.lock", 10);
  if (fd < 0) return rt_error("busy", "another operation on this monitor is running");
  return fd;
}

bool monitor_supervisor_alive(const fs::path& dir) { return supervisor_running(dir); }

ProcessStart process_start_time(std::int64_t pid) {
  ProcessStart out;
  if (pid < 1 || pid > 2147483647) return out;
  auto stat = base::proc::read_stat(static_cast<pid_t>(pid));
  if (!stat || stat->state == 'Z') return out;
  static const std::int64_t boot_seconds = [] {
    std::ifstream in("/proc/stat");
    std::string key;
    std::int64_t value = 0;
    while (in >> key) {
      if (key == "btime" && in >> value) return value;
      in.ignore(1 << 16, '\n');
    }
    return std::int64_t{0};
  }();
  const std::uint64_t ticks = base::proc::ticks_per_second();
  out.alive = true;
  out.start_us = boot_seconds * 1000000 + static_cast<std::int64_t>(stat->start_ticks * 1000000 / ticks);
  return out;
}

std::pair<bool, pid_t> monitor_child_alive(const json::object& record) {
  const json::value* child = record.if_contains("child");
  if (!child || !child->is_object()) return {false, 0};
  auto pgid = as_i64(member(*child, "pgid"));
  if (!pgid || *pgid <= 1) return {false, 0};
  std::int64_t pid = std::max<std::int64_t>(0, as_i64(member(*child, "pid")).value_or(0));
  if (pid >= 1 && pid <= 2147483647) {
    ProcessStart leader = process_start_time(pid);
    auto start = as_i64(member(*child, "start"));
    // The pid now names another process: the group we started is gone.
    if (leader.alive && start && *start >= 0 && *start != leader.start_us) return {false, static_cast<pid_t>(*pgid)};
  }
  const pid_t group = static_cast<pid_t>(*pgid);
  if (group < 2) return {false, group};
  return {::kill(-group, 0) == 0 || errno == EPERM, group};
}

bool is_terminal_state(const json::object& record) {
  static const char* kTerminal[] = {"exited", "failed", "stopped", "expired", "suspended", "lost"};
  const std::string state = state_of(record);
  for (const char* t : kTerminal)
    if (state == t) return true;
  return false;
}

Status set_monitor_outcome(const fs::path& dir, json::object& record, const std::string& state,
                           const std::string& reason) {
  record["state"] = state;
  record["reason"] = reason;
  if (state != "quarantined") record["ended_at"] = now_unix_millis();
  return save_monitor_record(dir, record);
}

std::optional<json::object> wait_until_started(const fs::path& dir) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto record = load_monitor_record(dir);
    if (!record) return std::nullopt;
    if (state_of(*record) != "starting" || std::chrono::steady_clock::now() >= deadline) return record;
    sleep_ms(20);
  }
}

json::value monitor_identity(const json::object& record) {
  json::array id;
  for (const char* key : {"type", "command", "path", "cwd", "interval_seconds", "notify_on"})
    id.push_back(copy_of(record, key));
  return id;
}

std::string clip_text(std::string_view text, std::size_t limit) {
  std::size_t chars = 0, cut = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars + 1 == limit) cut = i;
    ++chars;
  }
  if (chars <= limit || limit == 0) return std::string(text);
  return std::string(text.substr(0, cut)) + "\u2026";
}

json::value iso_time_value(const json::value* value) {
  auto ms = as_i64(value);
  if (!ms || !(value->is_int64() || value->is_uint64())) return nullptr;
  return json::value(format_iso_timestamp_ms(*ms));
}

json::object monitor_view(const fs::path& dir, const json::object& record) {
  json::object v;
  for (const char* key : {"id", "label", "type", "state"}) v[key] = copy_of(record, key);
  const bool alive = monitor_supervisor_alive(dir);
  v["alive"] = alive;
  for (const char* key : {"reason", "cwd", "recovery", "delivery", "events"}) v[key] = copy_of(record, key);
  for (const char* key : {"created_at", "last_event_at", "expires_at"}) v[key] = iso_time_value(record.if_contains(key));
  const std::string type = text_or(record.if_contains("type"));
  if (type == "tail") v["path"] = copy_of(record, "path");
  else v["command"] = copy_of(record, "command");
  if (const json::value* pid = member(record.if_contains("child"), "pid"); pid && (pid->is_int64() || pid->is_uint64()))
    v["pid"] = *pid;
  if (const json::value* exit = record.if_contains("exit"); exit && exit->is_object()) v["exit"] = *exit;
  if (type == "poll") {
    v["interval_seconds"] = copy_of(record, "interval_seconds");
    v["consecutive_failures"] = copy_of(record, "consecutive_failures");
    v["last_tick_at"] = iso_time_value(record.if_contains("last_tick_at"));
  }
  const std::string state = state_of(record);
  if (!alive && (state == "running" || state == "starting"))
    v["note"] = "its supervisor is gone: monitor_recover restarts it per its recovery policy";
  return v;
}

// ---------------------------------------------------------------- processes

void kill_process_group(pid_t pgid, std::optional<pid_t> own_child, int grace_seconds) {
  auto reap = [&] {
    if (own_child && *own_child > 0 && ::waitpid(*own_child, nullptr, WNOHANG) == *own_child) own_child.reset();
  };
  reap();
  if (pgid < 2) return;
  auto exists = [&] { return ::kill(-pgid, 0) == 0 || errno == EPERM; };
  if (!exists()) return;
  auto wait_gone = [&](std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (exists() && std::chrono::steady_clock::now() < deadline) {
      reap();
      sleep_ms(20);
    }
    reap();
  };
  ::kill(-pgid, SIGTERM);
  wait_gone(std::chrono::seconds(grace_seconds));
  if (exists()) {
    ::kill(-pgid, SIGKILL);
    wait_gone(2s);
  }
}

std::vector<std::string> read_tail_lines(const fs::path& path, std::uint64_t min_offset, std::size_t count) {
  std::vector<std::string> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return out;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t start = std::min(size, std::max(min_offset, size > 131072 ? size - 131072 : 0));
  std::string bytes(size - start, '\0');
  ssize_t got = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(start));
  ::close(fd);
  if (got < 0) return out;
  bytes.resize(static_cast<std::size_t>(got));
  std::string text = base::utf8::lossy(bytes);
  std::vector<std::string> lines;
  bool first = true;
  for (auto line : split_lines(text)) {
    bool cut = first && start > min_offset;
    first = false;
    if (cut) continue;
    std::string kept(line);
    while (!kept.empty() && std::isspace(static_cast<unsigned char>(kept.back()))) kept.pop_back();
    if (is_blank(kept)) continue;
    lines.push_back(clip_text(kept, 500));
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return lines;
}

namespace {
fs::path& supervisor_executable_override() {
  static fs::path program;
  return program;
}
}  // namespace

void set_supervisor_executable(fs::path program) { supervisor_executable_override() = std::move(program); }

Status start_monitor_supervisor(const std::string& thread_id, const std::string& monitor_id) {
  std::error_code ec;
  fs::path self = supervisor_executable_override();
  if (self.empty()) self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return io_error(ec.value());
  pid_t pid = ::fork();
  if (pid < 0) return io_error(errno);
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    const std::string exe = self.string();
    ::execl(exe.c_str(), exe.c_str(), "worker", "monitor", monitor_id.c_str(), "--thread", thread_id.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code != 0) return rt_error("spawn_failed", "monitor supervisor exited " + std::to_string(code));
  return {};
}

// ---------------------------------------------------------------- stop

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<json::value> stop_monitor(const fs::path& dir, const std::string& reason) {
  auto lock = lock_monitor_control(dir);
  if (!lock) return lock.error();
  FdCloser held{*lock};
  if (monitor_supervisor_alive(dir)) {
    (void)write_file_atomic(dir / "stop", reason);
    bool signalled = false;
    std::int64_t pid = 0;
    if (auto record = load_monitor_record(dir)) pid = as_i64(member(record->if_contains("supervisor"), "pid")).value_or(0);
    if (pid >= 2 && pid <= 2147483647) {
      // Only a process the kernel names velinto-rt is ours: a reused pid is left alone.
      auto stat = base::proc::read_stat(static_cast<pid_t>(pid));
      if (stat && stat->command.rfind("velinto-rt", 0) == 0) signalled = ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
    }
    auto deadline = std::chrono::steady_clock::now() + 8s;
    while (monitor_supervisor_alive(dir) && std::chrono::steady_clock::now() < deadline) sleep_ms(25);
    if (signalled && monitor_supervisor_alive(dir)) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      sleep_ms(200);
    }
  }
  auto record = load_monitor_record(dir);
  if (!record) return rt_error("not_found", "monitor record is gone");
  if (!is_terminal_state(*record) && !monitor_supervisor_alive(dir)) {
    auto [alive, group] = monitor_child_alive(*record);
    if (alive) kill_process_group(group, std::nullopt, 3);
    (*record)["state"] = "stopped";
    (*record)["reason"] = reason;
    (*record)["ended_at"] = now_unix_millis();
    if (auto saved = save_monitor_record(dir, *record); !saved) return saved.error();
  }
  std::error_code ec;
  fs::remove(dir / "stop", ec);
  return json::value(monitor_view(dir, *record));
}

// ---------------------------------------------------------------- start

namespace {

const char* const kDefaultPatterns[] = {"error",    "fail",      "failed",  "oom",      "out of memory", "killed",
                                        "traceback", "exception", "fatal",   "abort",    "panic",         "segfault",
                                        "saved",    "checkpoint", "complete", "completed", "done",        "finished",
                                        "ready",    "started",   "listening", "success", "\\bok\\b",      "\u2713",
                                        "\u2714"};

Result<std::optional<std::string>> enum_argument(const json::object& args, const std::string& key,
                                                 const std::vector<std::string>& allowed,
                                                 std::optional<std::string> fallback) {
  const json::value* v = args.if_contains(key);
  if (!v || !v->is_string()) return fallback;
  std::string text(v->get_string());
  for (const auto& a : allowed)
    if (a == text) return std::optional<std::string>(text);
  std::string list;
  for (const auto& a : allowed) list += (list.empty() ? "" : ", ") + a;
  return rt_error("invalid_params", key + " must be one of " + list);
}

std::optional<std::string> trimmed_text(const json::object& args, std::string_view key) {
  auto v = as_string(args.if_contains(key));
  if (!v || is_blank(*v)) return std::nullopt;
  return trim(*v);
}

std::optional<double> number_argument(const json::object& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

json::value seconds_value(double s) { return std::isfinite(s) ? json::value(s) : json::value(nullptr); }

}  // namespace

Result<json::value> start_monitor(const MonitorCaller& caller, const std::string& session_cwd,
                                  const json::value& arguments) {
  const json::object empty;
  const json::object& args = arguments.is_object() ? arguments.get_object() : empty;
  auto type = enum_argument(args, "type", {"spawn", "poll", "tail"}, std::nullopt);
  if (!type) return type.error();
  if (!*type) return rt_error("invalid_params", "type must be one of spawn, poll, tail");
  fs::path cwd = trimmed_text(args, "cwd").value_or(session_cwd);
  if (cwd.is_relative()) cwd = fs::path(session_cwd) / cwd;
  std::error_code ec;
  if (!fs::is_directory(cwd, ec)) return rt_error("invalid_params", "cwd " + cwd.string() + " is not a directory");
  auto command = trimmed_text(args, "command");
  std::optional<fs::path> path;
  if (auto p = trimmed_text(args, "path")) path = fs::path(*p).is_absolute() ? fs::path(*p) : cwd / *p;
  if (**type == "tail" && !path) return rt_error("invalid_params", "tail needs path");
  if (**type != "tail" && !command) return rt_error("invalid_params", **type + " needs command");
  json::array notify_on;
  if (const json::value* list = args.if_contains("notify_on"); list && list->is_array())
    for (const auto& p : list->get_array())
      if (p.is_string() && !p.get_string().empty()) notify_on.push_back(p);
  if (notify_on.empty())
    for (const char* p : kDefaultPatterns) notify_on.push_back(json::value(p));
  json::value offset = nullptr, ino = nullptr;
  if (**type == "tail") {
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) {
      offset = static_cast<std::uint64_t>(st.st_size);
      ino = static_cast<std::uint64_t>(st.st_ino);
    } else {
      offset = 0;
    }
  }
  auto delivery = enum_argument(args, "delivery", {"steer", "followUp"}, "steer");
  if (!delivery) return delivery.error();
  const char* recovery_default = **type == "spawn" ? "never" : **type == "poll" ? "confirm" : "auto";
  auto recovery = enum_argument(args, "recovery", {"never", "confirm", "auto"}, recovery_default);
  if (!recovery) return recovery.error();
  const std::int64_t now = now_unix_millis();
  json::value expires_at = nullptr;
  if (auto t = number_argument(args, "timeout_seconds"); t && *t > 0 && std::isfinite(*t))
    expires_at = now + static_cast<std::int64_t>(*t * 1000.0);

  json::object r;
  r["schema"] = kSchema;
  r["id"] = nullptr;
  r["thread_id"] = caller.thread_id;
  r["slug"] = caller.slug;
  auto label = trimmed_text(args, "label");
  r["label"] = label ? json::value(*label) : json::value(nullptr);
  r["type"] = **type;
  r["command"] = **type == "tail" ? json::value(nullptr) : json::value(*command);
  r["path"] = **type == "tail" ? json::value(base::utf8::lossy(path->string())) : json::value(nullptr);
  r["cwd"] = base::utf8::lossy(cwd.string());
  r["notify_on"] = std::move(notify_on);
  r["delivery"] = **delivery;
  r["recovery"] = **recovery;
  r["expires_at"] = expires_at;
  r["created_at"] = now;
  r["state"] = "starting";
  for (const char* key : {"reason", "supervisor", "child", "exit"}) r[key] = nullptr;
  r["events"] = 0;
  r["last_event_at"] = nullptr;
  r["last_mail_id"] = nullptr;
  r["offset"] = offset;
  r["ino"] = ino;
  r["recoveries"] = json::array();
  r["ended_at"] = nullptr;
  if (**type == "poll") {
    const double interval = std::max(number_argument(args, "interval_seconds").value_or(30.0), 2.0);
    double timeout = number_argument(args, "poll_timeout_seconds").value_or(interval - 1.0);
    timeout = std::min(std::max(timeout, 0.25), interval - 0.1);
    std::int64_t max_failures = 5;
    if (const json::value* m = args.if_contains("max_consecutive_failures"); m && (m->is_int64() || m->is_uint64())) {
      auto n = as_i64(m);
      if (n && *n >= 0) max_failures = std::max<std::int64_t>(*n, 1);
    }
    const double backoff = std::max(number_argument(args, "backoff_max_seconds").value_or(300.0), interval);
    r["interval_seconds"] = seconds_value(interval);
    r["poll_timeout_seconds"] = seconds_value(timeout);
    r["max_consecutive_failures"] = max_failures;
    r["backoff_max_seconds"] = seconds_value(backoff);
    r["consecutive_failures"] = 0;
    r["seen"] = json::array();
  }
  auto reuse = enum_argument(args, "reuse", {"return-existing", "replace", "parallel"}, "return-existing");
  if (!reuse) return reuse.error();

  std::string action = "created";
  if (**reuse != "parallel") {
    const json::value identity = monitor_identity(r);
    for (const auto& pair : list_thread_monitors(caller.thread_id)) {
      if (is_terminal_state(pair.record) || monitor_identity(pair.record) != identity ||
          !monitor_supervisor_alive(pair.dir))
        continue;
      if (**reuse == "return-existing")
        return json::value(json::object{{"action", "reused"}, {"monitor", monitor_view(pair.dir, pair.record)},
                                        {"note", kStartNote}});
      if (auto stopped = stop_monitor(pair.dir, "replaced by a new monitor"); !stopped) return stopped.error();
      action = "replaced";
      break;
    }
  }
  std::string id = random_hex_id();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  id.resize(8);
  r["id"] = id;
  auto dir = monitor_dir(caller.thread_id, id);
  if (!dir) return dir.error();
  for (const fs::path& d : {rt_monitors_dir(), dir->parent_path(), *dir})
    if (auto made = ensure_private_dir(d); !made) return made.error();
  auto lock = lock_monitor_control(*dir);
  if (!lock) return lock.error();
  FdCloser held{*lock};
  if (auto saved = save_monitor_record(*dir, r); !saved) return saved.error();
  if (auto launched = start_monitor_supervisor(caller.thread_id, id); !launched) return launched.error();
  auto started = wait_until_started(*dir);
  json::value view = started ? json::value(monitor_view(*dir, *started)) : json::value(nullptr);
  return json::value(json::object{{"action", action}, {"monitor", std::move(view)}, {"note", kStartNote}});
}

// ---------------------------------------------------------------- recovery

namespace {

Result<json::object> restart_monitor(const fs::path& dir, json::object record, bool adopt, const std::string& reason,
                                     bool wait) {
  if (!adopt && text_or(record.if_contains("type")) == "spawn")
    for (const char* key : {"child", "exit", "offset"}) record.erase(key);
  record["state"] = "starting";
  record["reason"] = reason;
  record.erase("ended_at");
  std::error_code ec;
  fs::remove(dir / "stop", ec);
  if (auto saved = save_monitor_record(dir, record); !saved) return saved.error();
  if (auto launched = start_monitor_supervisor(text_or(record.if_contains("thread_id")), text_or(record.if_contains("id")));
      !launched)
    return launched.error();
  if (wait)
    if (auto started = wait_until_started(dir)) return std::move(*started);
  return record;
}

void record_recovery(json::object& record) {
  json::value* list = record.if_contains("recoveries");
  if (!list) record["recoveries"] = nullptr;
  else if (list->is_array()) list->as_array().push_back(now_unix_millis());
}

json::object outcome_entry(const json::object& record, const std::string& outcome, const std::string& reason) {
  return json::object{{"id", copy_of(record, "id")},
                      {"type", copy_of(record, "type")},
                      {"what", monitor_target_text(record)},
                      {"outcome", outcome},
                      {"reason", reason}};
}

// One monitor of the sweep, its control lock held.
std::optional<json::object> recover_one(const fs::path& dir, bool wait) {
  auto loaded = load_monitor_record(dir);
  if (!loaded) return std::nullopt;
  json::object record = std::move(*loaded);
  const std::string state = state_of(record);
  if ((state != "running" && state != "starting") || monitor_supervisor_alive(dir)) return std::nullopt;
  const std::string id = text_or(record.if_contains("id"));
  auto fail = [&](const RtError& e) {
    return json::object{{"id", copy_of(record, "id")}, {"outcome", "error"}, {"reason", e.code + ": " + e.message}};
  };
  const std::int64_t now = now_unix_millis();
  if (auto expires = as_i64(record.if_contains("expires_at")); expires && now >= *expires) {
    auto [alive, group] = monitor_child_alive(record);
    if (alive) kill_process_group(group, std::nullopt, 3);
    const std::string reason = "reached its timeout while its supervisor was down";
    if (auto saved = set_monitor_outcome(dir, record, "expired", reason); !saved) return fail(saved.error());
    MonitorRun run = build_monitor_run(dir, record);
    push_monitor_event(run, "expired", "EXPIRED: " + reason + "; its process group was stopped");
    deliver_monitor_mail(run, true);
    return outcome_entry(record, "expired", reason);
  }
  std::int64_t in10 = 0, in30 = 0;
  if (const json::value* list = record.if_contains("recoveries"); list && list->is_array())
    for (const auto& t : list->get_array())
      if (auto at = (t.is_int64() || t.is_uint64()) ? as_i64(t) : std::nullopt) {
        if (now - *at < 600000) ++in10;
        if (now - *at < 1800000) ++in30;
      }
  const bool fuse = in10 >= 2 || in30 >= 3;
  const std::string fuse_text = "crash-loop fuse: recovered " + std::to_string(in10) + " times in 10 min, " +
                                std::to_string(in30) + " in 30 min";
  auto park = [&](const std::string& new_state, const std::string& reason) -> json::object {
    if (auto saved = set_monitor_outcome(dir, record, new_state, reason); !saved) return fail(saved.error());
    return outcome_entry(record, new_state, reason);
  };
  auto restart = [&](bool adopt, const std::string& record_reason, const std::string& outcome,
                     const std::string& entry_reason) -> json::object {
    auto restarted = restart_monitor(dir, record, adopt, record_reason, wait);
    if (!restarted) return fail(restarted.error());
    return outcome_entry(*restarted, outcome, entry_reason);
  };
  const std::string type = text_or(record.if_contains("type"));
  const json::value* child = record.if_contains("child");
  if (type == "spawn" && child && child->is_object()) {
    auto [alive, group] = monitor_child_alive(record);
    if (alive && fuse)
      return park("quarantined", fuse_text + "; the process still runs unwatched. monitor_recover id=" + id +
                                     " action=approve re-attaches");
    if (alive) {
      record_recovery(record);
      return restart(true, "re-attached to its running process after its supervisor ended", "adopted",
                     "re-attached to the running process");
    }
    std::error_code ec;
    if (fs::exists(dir / "exit", ec))
      return restart(true, "the process ended while its supervisor was down", "finalized",
                     "the process ended while its supervisor was down; its exit is reported");
  }
  const std::string policy = text_or(record.if_contains("recovery"));
  if (policy == "confirm")
    return park("quarantined", "its supervisor ended (crash or reboot); recovery needs confirmation: monitor_recover id=" +
                                   id + " action=approve");
  if (policy == "auto" && fuse)
    return park("quarantined", fuse_text + ". monitor_recover id=" + id + " action=approve restarts it");
  if (policy == "auto") {
    record_recovery(record);
    const std::string word = type == "spawn" ? "restarted" : "resumed";
    return restart(false, word + " after its supervisor ended", word,
                   word + " after its supervisor ended (crash or reboot)");
  }
  return park("lost", "its supervisor ended (crash or reboot) and its recovery policy is never; monitor_recover id=" +
                          id + " action=approve restarts it");
}

Result<json::value> approve_recovery(const fs::path& dir) {
  auto lock = lock_monitor_control(dir);
  if (!lock) return lock.error();
  FdCloser held{*lock};
  if (monitor_supervisor_alive(dir)) return rt_error("invalid_params", "this monitor's supervisor is running");
  auto record = load_monitor_record(dir);
  if (!record) return rt_error("not_found", "monitor record is gone");
  const json::value* state_value = record->if_contains("state");
  const std::string state = state_value && state_value->is_string() ? std::string(state_value->get_string()) : "?";
  if (state != "lost" && state != "suspended" && state != "quarantined" && state != "running" && state != "starting")
    return rt_error("invalid_params", "a " + state + " monitor is not recovered; start a new one");
  (*record)["recoveries"] = json::array();
  const std::string type = text_or(record->if_contains("type"));
  if (type == "poll") (*record)["consecutive_failures"] = 0;
  bool adopt = false;
  if (const json::value* child = record->if_contains("child"); type == "spawn" && child && child->is_object()) {
    std::error_code ec;
    adopt = monitor_child_alive(*record).first || fs::exists(dir / "exit", ec);
  }
  auto restarted = restart_monitor(dir, *record, adopt, "recovery approved", true);
  if (!restarted) return restarted.error();
  return json::value(
      json::object{{"action", "approved"}, {"monitor", monitor_view(dir, *restarted)}, {"note", kStartNote}});
}

}  // namespace

std::vector<json::object> recover_thread_monitors(const std::string& thread_id, bool wait) {
  std::vector<json::object> out;
  for (const auto& pair : list_thread_monitors(thread_id)) {
    const std::string state = state_of(pair.record);
    if ((state != "running" && state != "starting") || monitor_supervisor_alive(pair.dir)) continue;
    if (state == "starting" && now_unix_millis() - as_i64(pair.record.if_contains("updated_at")).value_or(0) < 10000)
      continue;
    int fd = ::open((pair.dir / "control.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    FdCloser held{fd};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
    if (auto entry = recover_one(pair.dir, wait)) out.push_back(std::move(*entry));
  }
  return out;
}

// ---------------------------------------------------------------- tools

namespace {

Result<MonitorPair> required_monitor(const MonitorCaller& caller, const json::object& args) {
  auto id = as_string(args.if_contains("id"));
  if (!id || is_blank(*id)) return rt_error("invalid_params", "id is required");
  return resolve_monitor(caller.thread_id, *id);
}

json::value inspect(const MonitorPair& m, const json::object& args) {
  std::size_t lines = 40;
  if (const json::value* l = args.if_contains("lines"); l && (l->is_int64() || l->is_uint64())) {
    auto n = as_i64(l);
    if (n && *n >= 0) lines = static_cast<std::size_t>(std::clamp<std::int64_t>(*n, 1, 400));
  }
  json::object v = monitor_view(m.dir, m.record);
  for (const char* key : {"notify_on", "poll_timeout_seconds", "max_consecutive_failures", "backoff_max_seconds",
                          "supervisor", "child", "recoveries", "seen"})
    if (const json::value* value = m.record.if_contains(key); value && !value->is_null()) v[key] = *value;
  const bool tail = text_or(m.record.if_contains("type")) == "tail";
  fs::path source = tail ? fs::path(text_or(m.record.if_contains("path"))) : m.dir / "output.log";
  json::array recent;
  for (auto& line : read_tail_lines(source, 0, lines)) recent.push_back(json::value(line));
  v["recent_output"] = std::move(recent);
  json::array mail;
  for (auto& item : monitor_message_summaries(
           recent_monitor_events(text_or(m.record.if_contains("thread_id")), text_or(m.record.if_contains("id")))))
    mail.push_back(std::move(item));
  v["recent_mail"] = std::move(mail);
  return v;
}

json::value garbage_collect(const json::object& args) {
  const bool apply = is_true(args.if_contains("apply")) && args.at("apply").is_bool();
  double minutes = 60;
  if (const json::value* m = args.if_contains("older_than_minutes"); m && m->is_number())
    minutes = std::max(0.0, m->to_number<double>());
  const std::int64_t cutoff = now_unix_millis() - static_cast<std::int64_t>(minutes * 60000.0);
  std::int64_t live = 0, removed = 0;
  json::array removable, kept;
  std::error_code ec;
  fs::directory_iterator root(rt_monitors_dir(), ec);
  if (ec)
    return json::object{{"applied", apply}, {"live", 0}, {"removable", json::array()}, {"kept", json::array()}, {"removed", 0}};
  for (; !ec && root != fs::directory_iterator(); root.increment(ec)) {
    if (!root->is_directory()) continue;
    const fs::path thread_dir = root->path();
    std::error_code inner;
    for (fs::directory_iterator it(thread_dir, inner); !inner && it != fs::directory_iterator(); it.increment(inner)) {
      const fs::path dir = it->path();
      if (monitor_supervisor_alive(dir)) {
        ++live;
        continue;
      }
      auto record = load_monitor_record(dir);
      json::object entry{{"thread_id", thread_dir.filename().string()},
                         {"id", dir.filename().string()},
                         {"state", record ? copy_of(*record, "state") : json::value("unreadable")}};
      std::int64_t ended = 0;
      std::optional<std::int64_t> at;
      if (record) {
        if (const json::value* e = record->if_contains("ended_at"); e && (e->is_int64() || e->is_uint64())) at = as_i64(e);
        else if (auto u = as_i64(record->if_contains("updated_at")); u && *u >= 0) at = u;
      }
      if (at) {
        ended = *at;
      } else {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
          ended = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      }
      bool keep = ended > cutoff;
      if (record && (!is_terminal_state(*record) || monitor_child_alive(*record).first)) keep = true;
      if (keep) {
        kept.push_back(std::move(entry));
        continue;
      }
      if (!apply) {
        removable.push_back(std::move(entry));
        continue;
      }
      int fd = ::open((dir / "control.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      FdCloser held{fd};
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
      if (!monitor_supervisor_alive(dir)) {
        std::error_code rm;
        fs::remove_all(dir, rm);
        if (!rm) ++removed;
      }
      removable.push_back(std::move(entry));
    }
    if (apply) {
      std::error_code rm;
      fs::remove(thread_dir, rm);
    }
  }
  return json::object{{"applied", apply},
                      {"older_than_minutes", seconds_value(minutes)},
                      {"live", live},
                      {"removable", std::move(removable)},
                      {"kept", std::move(kept)},
                      {"removed", removed}};
}

}  // namespace

Result<json::value> handle_monitor_tool(const std::string& tool, const MonitorCaller& caller,
                                        const std::string& session_cwd, const json::value& arguments) {
  const json::object empty;
  const json::object& args = arguments.is_object() ? arguments.get_object() : empty;
  if (tool == "monitor") return start_monitor(caller, session_cwd, arguments);
  if (tool == "monitor_status") {
    json::array views;
    for (const auto& pair : list_thread_monitors(caller.thread_id)) views.push_back(monitor_view(pair.dir, pair.record));
    return json::value(json::object{{"monitors", std::move(views)}});
  }
  if (tool == "monitor_inspect") {
    auto m = required_monitor(caller, args);
    if (!m) return m.error();
    return inspect(*m, args);
  }
  if (tool == "monitor_kill") {
    auto m = required_monitor(caller, args);
    if (!m) return m.error();
    return stop_monitor(m->dir, "killed with monitor_kill");
  }
  if (tool == "monitor_kill_all") {
    const json::value* confirm = args.if_contains("confirm");
    if (!confirm || !confirm->is_bool() || !confirm->get_bool())
      return rt_error("invalid_params", "monitor_kill_all needs confirm: true");
    json::array stopped;
    for (const auto& pair : list_thread_monitors(caller.thread_id)) {
      if (!monitor_supervisor_alive(pair.dir) && is_terminal_state(pair.record)) continue;
      auto view = stop_monitor(pair.dir, "killed with monitor_kill_all");
      if (!view) return view.error();
      stopped.push_back(std::move(*view));
    }
    return json::value(json::object{{"stopped", std::move(stopped)}});
  }
  if (tool == "monitor_recover") {
    auto id = as_string(args.if_contains("id"));
    if (id && !is_blank(*id)) {
      std::string action = text_or(args.if_contains("action"));
      if (action != "approve" && action != "reject")
        return rt_error("invalid_params", "with id, action is approve or reject");
      auto m = resolve_monitor(caller.thread_id, *id);
      if (!m) return m.error();
      if (action == "approve") return approve_recovery(m->dir);
      return stop_monitor(m->dir, "recovery rejected");
    }
    json::array recovered, awaiting;
    for (auto& entry : recover_thread_monitors(caller.thread_id, true)) recovered.push_back(std::move(entry));
    for (const auto& pair : list_thread_monitors(caller.thread_id)) {
      const std::string state = state_of(pair.record);
      if (!monitor_supervisor_alive(pair.dir) && (state == "lost" || state == "suspended" || state == "quarantined"))
        awaiting.push_back(monitor_view(pair.dir, pair.record));
    }
    return json::value(json::object{{"recovered", std::move(recovered)}, {"awaiting_decision", std::move(awaiting)}});
  }
  if (tool == "monitor_gc") return garbage_collect(args);
  return rt_error("unknown_tool", tool + " is not a monitor tool");
}

}  // namespace velinto_rt
