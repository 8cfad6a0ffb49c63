// The supervisor of one monitor: a detached process that watches a spawned command, a
// followed file or a polled command, queues the matching lines and mails them in batches
// to the owning thread's inbox until the monitor reaches a final state.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>

#include "base/utf8.hpp"
#include "runtime/command_tools.hpp"
#include "runtime/hooks.hpp"
#include "runtime/inbox.hpp"
#include "runtime/monitors.hpp"
#include "runtime/paths.hpp"
#include "runtime/rt_helpers.hpp"
#include "runtime/small_views.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_monitor_signalled{false};

namespace {

constexpr std::size_t kMaxPending = 200;
constexpr std::uint64_t kReadPerPass = 4194304;
constexpr std::uint64_t kSkipBeyond = 8388608;
constexpr std::uint64_t kLogCap = 8388608;
constexpr std::uint64_t kLogKeep = 262144;
constexpr std::uint64_t kPollOutputCap = 262144;

std::optional<std::uint64_t> as_u64(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::string record_text(const MonitorRun& run, std::string_view key) { return text_or(run.record.if_contains(key)); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string one_decimal(double v, int places) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

std::string shortest(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

double duration_setting(const json::object& record, std::string_view key, double fallback) {
  const json::value* v = record.if_contains(key);
  if (v && v->is_number()) return v->to_number<double>();
  return fallback;
}

void log_failure(const MonitorRun& run, const std::string& text) {
  append_hook_error_log("monitor", record_text(run, "id"), text);
}

void match_output_line(MonitorRun& run, std::string_view bytes) {
  std::string line = trim(base::utf8::lossy(bytes));
  if (line.empty()) return;
  if (run.patterns && run.patterns->first_match(line)) push_monitor_event(run, "output", clip_text(line, 500));
}

// A started child in its own process group with stdout and stderr on `out_fd`; the
// system's error text when it could not start.
struct Started {
  pid_t pid = -1;
  std::string error;
};

Started spawn_in_group(const std::vector<std::string>& argv, const std::string& cwd, int out_fd,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  Started s;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    s.error = std::strerror(errno);
    return s;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    s.error = std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return s;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    int err = 0;
    int null = ::open("/dev/null", O_RDONLY);
    if (cwd.empty() || ::chdir(cwd.c_str()) != 0) err = cwd.empty() ? ENOENT : errno;
    if (!err && (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0)) err = errno;
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (!err) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    ::waitpid(pid, nullptr, 0);
    s.error = std::strerror(err);
    return s;
  }
  s.pid = pid;
  return s;
}

// ---------------------------------------------------------------- spawn

Status run_spawn(MonitorRun& run) {
  const fs::path log = run.dir / "output.log";
  const json::value* child_value = run.record.if_contains("child");
  std::optional<pid_t> own_child;
  if (!child_value || !child_value->is_object()) {
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return io_error(errno, log.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return io_error(e, log.string());
    }
    if (st.st_size > 0) {
      if (auto w = write_all_fd(fd, "\n--- velinto-rt: run started " + rt_now_timestamp() + " ---\n"); !w) {
        ::close(fd);
        return w.error();
      }
      if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return io_error(e, log.string());
      }
    }
    run.has_ino = true;
    run.ino = static_cast<std::uint64_t>(st.st_ino);
    run.partial_line.clear();
    run.offset = static_cast<std::uint64_t>(st.st_size);
    run.record["log_start"] = run.offset;
    std::error_code ec;
    fs::remove(run.dir / "exit", ec);
    // The command travels in the environment, never inside the script.
    Started started = spawn_in_group(
        {"/bin/sh", "-c", "/bin/bash -c \"$VELINTO_MONITOR_COMMAND\"; c=$?; echo \"$c\" > \"$VELINTO_MONITOR_EXIT\"; exit \"$c\""},
        record_text(run, "cwd"), fd,
        {{"VELINTO_MONITOR_COMMAND", record_text(run, "command")},
         {"VELINTO_MONITOR_EXIT", (run.dir / "exit").string()},
         {"PATH", augmented_tool_path()}});
    ::close(fd);
    if (started.pid < 0) {
      finish_monitor(run, "failed", "could not start: " + started.error,
                     std::make_pair(std::string("failure"), "FAILED TO START: " + started.error));
      return {};
    }
    own_child = started.pid;
    ProcessStart ps = process_start_time(started.pid);
    run.record["child"] = json::object{{"pid", started.pid},
                                       {"pgid", started.pid},
                                       {"start", ps.alive ? json::value(ps.start_us) : json::value(nullptr)},
                                       {"started_at", now_unix_millis()}};
    run.record["exit"] = nullptr;
    run.dirty = true;
    save_monitor_progress(run, true);
  }
  const json::value& child = run.record.at("child");
  const pid_t pgid = static_cast<pid_t>(as_i64(member(child, "pgid")).value_or(0));
  const std::int64_t child_pid = as_i64(member(child, "pid")).value_or(0);
  const auto recorded_start = as_u64(member(child, "start"));
  const std::int64_t started_at = as_i64(member(child, "started_at")).value_or(now_unix_millis());
  std::optional<int> code, signal_number;
  for (;;) {
    follow_output(run, log, false);
    if (own_child) {
      int status = 0;
      pid_t done = ::waitpid(*own_child, &status, WNOHANG);
      if (done < 0 && errno != EINTR) return io_error(errno);
      if (done == *own_child) {
        if (WIFEXITED(status)) code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) signal_number = WTERMSIG(status);
        own_child.reset();
        break;
      }
    } else {
      ProcessStart now = process_start_time(child_pid);
      bool same = now.alive && (!recorded_start || static_cast<std::int64_t>(*recorded_start) == now.start_us);
      if (!same) break;
    }
    if (auto stop = check_monitor_stop(run)) {
      kill_process_group(pgid, own_child, 3);
      follow_output(run, log, true);
      std::optional<std::pair<std::string, std::string>> event;
      if (stop->first == "expired")
        event = std::make_pair(std::string("expired"), "EXPIRED: " + stop->second + "; its process group was stopped");
      finish_monitor(run, stop->first, stop->second, event);
      return {};
    }
    struct stat st {};
    if (::stat(log.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLogCap) {
      int fd = ::open(log.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0) {
        std::string kept(kLogKeep, '\0');
        ssize_t got = ::pread(fd, kept.data(), kept.size(), st.st_size - static_cast<off_t>(kLogKeep));
        if (got == static_cast<ssize_t>(kLogKeep) && ::ftruncate(fd, 0) == 0) {
          std::string text = "[velinto-rt " + rt_now_timestamp() + ": log trimmed to its last 256 KiB]\n" + kept;
          if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
            run.offset = text.size();
            run.partial_line.clear();
            run.record["log_start"] = 0;
          }
        }
        ::close(fd);
      }
    }
    deliver_monitor_mail(run, false);
    save_monitor_progress(run, false);
    sleep_ms(200);
  }
  follow_output(run, log, true);
  if (auto text = read_text_file(run.dir / "exit")) {
    std::string t = trim(*text);
    std::string_view digits = t;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int value = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!digits.empty() && err == std::errc() && end == digits.data() + digits.size()) code = value;
  }
  const double elapsed = static_cast<double>(now_unix_millis() - started_at) / 1000.0;
  std::string message;
  if (code) message = "PROCESS EXITED code=" + std::to_string(*code) + " after " + one_decimal(elapsed, 1) + "s";
  else if (signal_number)
    message = "PROCESS KILLED by signal " + std::to_string(*signal_number) + " after " + one_decimal(elapsed, 1) + "s";
  else message = "PROCESS ENDED after " + one_decimal(elapsed, 1) + "s, exit code unknown";
  auto lines = read_tail_lines(log, as_u64(run.record.if_contains("log_start")).value_or(0), 15);
  if (!lines.empty()) {
    std::string joined;
    for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
    message += ". Last output:\n" + joined;
  }
  run.record["exit"] = json::object{{"code", code ? json::value(*code) : json::value(nullptr)},
                                    {"signal", signal_number && !code ? json::value(*signal_number) : json::value(nullptr)},
                                    {"at", now_unix_millis()}};
  kill_process_group(pgid, own_child, 2);
  finish_monitor(run, "exited", std::nullopt, std::make_pair(std::string("exit"), message));
  return {};
}

// ---------------------------------------------------------------- tail

Status run_tail(MonitorRun& run) {
  const fs::path path = record_text(run, "path");
  if (run.first_follow) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      run.has_ino = true;
      run.ino = static_cast<std::uint64_t>(st.st_ino);
      run.offset = static_cast<std::uint64_t>(st.st_size);
    } else {
      run.has_ino = false;
      run.offset = 0;
    }
    run.partial_line.clear();
    run.dirty = true;
    save_monitor_progress(run, true);
  }
  std::optional<std::pair<std::string, std::string>> stop;
  while (!(stop = check_monitor_stop(run))) {
    follow_output(run, path, false);
    deliver_monitor_mail(run, false);
    save_monitor_progress(run, false);
    sleep_ms(250);
  }
  follow_output(run, path, false);
  std::optional<std::pair<std::string, std::string>> event;
  if (stop->first == "expired") event = std::make_pair(std::string("expired"), "EXPIRED: " + stop->second);
  finish_monitor(run, stop->first, stop->second, event);
  return {};
}

// ---------------------------------------------------------------- poll

Status run_poll_loop(MonitorRun& run) {
  const double interval = duration_setting(run.record, "interval_seconds", 30);
  const double timeout = duration_setting(run.record, "poll_timeout_seconds", 29);
  const double backoff_max = duration_setting(run.record, "backoff_max_seconds", 300);
  const std::uint64_t max_failures = as_u64(run.record.if_contains("max_consecutive_failures")).value_or(5);
  auto next_run = Clock::now();
  const fs::path out_path = run.dir / "poll.out";
  for (;;) {
    if (auto stop = check_monitor_stop(run)) {
      std::optional<std::pair<std::string, std::string>> event;
      if (stop->first == "expired") event = std::make_pair(std::string("expired"), "EXPIRED: " + stop->second);
      finish_monitor(run, stop->first, stop->second, event);
      return {};
    }
    if (Clock::now() >= next_run) {
      int fd = ::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return io_error(errno, out_path.string());
      std::optional<std::string> failure;
      std::optional<int> exit_code;
      bool interrupted = false;
      Started started = spawn_in_group({"/bin/bash", "-c", record_text(run, "command")}, record_text(run, "cwd"), fd,
                                       {{"PATH", augmented_tool_path()}});
      ::close(fd);
      if (started.pid < 0) {
        failure = "SPAWN ERROR: " + started.error;
      } else {
        std::optional<pid_t> child = started.pid;
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
        for (;;) {
          int status = 0;
          pid_t done = ::waitpid(started.pid, &status, WNOHANG);
          if (done < 0 && errno != EINTR) return io_error(errno);
          if (done == started.pid) {
            child.reset();
            if (WIFEXITED(status)) {
              exit_code = WEXITSTATUS(status);
              if (*exit_code != 0) failure = "EXIT code=" + std::to_string(*exit_code);
            } else if (WIFSIGNALED(status)) {
              failure = "KILLED by signal " + std::to_string(WTERMSIG(status));
            }
            break;
          }
          if (check_monitor_stop(run)) {
            kill_process_group(started.pid, child, 1);
            interrupted = true;
            break;
          }
          struct stat st {};
          if (::stat(out_path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kPollOutputCap) {
            failure = "OUTPUT TRUNCATED: more than 256 KiB";
            break;
          }
          if (Clock::now() >= deadline) {
            failure = "TIMEOUT after " + one_decimal(timeout, 2) + "s; its process group was stopped";
            break;
          }
          sleep_ms(20);
        }
        if (interrupted) continue;
        kill_process_group(started.pid, child, 1);
      }
      std::string output;
      if (int in = ::open(out_path.c_str(), O_RDONLY | O_CLOEXEC); in >= 0) {
        output.resize(kPollOutputCap);
        ssize_t got = ::read(in, output.data(), output.size());
        output.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        ::close(in);
      }
      output = base::utf8::lossy(output);
      run.record["last_tick_at"] = now_unix_millis();
      {
        const fs::path log = run.dir / "output.log";
        std::string entry = "--- poll " + rt_now_timestamp() + " exit=" +
                            (exit_code ? std::to_string(*exit_code) : std::string("none")) + " ---\n" + output;
        if (!output.empty() && output.back() != '\n') entry += "\n";
        if (int lf = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); lf >= 0) {
          (void)write_all_fd(lf, entry);
          struct stat st {};
          if (::fstat(lf, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLogCap) (void)!::ftruncate(lf, 0);
          ::close(lf);
        }
      }
      double wait = interval;
      if (!failure) {
        std::vector<std::string> matched;
        for (auto raw : split_lines(output)) {
          std::string line = trim(raw);
          if (line.empty() || !run.patterns || !run.patterns->first_match(line)) continue;
          line = clip_text(line, 500);
          if (std::find(matched.begin(), matched.end(), line) == matched.end()) matched.push_back(line);
        }
        std::vector<std::string> seen;
        if (const json::value* s = run.record.if_contains("seen"); s && s->is_array())
          for (const auto& item : s->get_array())
            if (item.is_string()) seen.emplace_back(item.get_string());
        json::array next_seen;
        for (const auto& line : matched) {
          if (std::find(seen.begin(), seen.end(), line) == seen.end()) push_monitor_event(run, "output", line);
          next_seen.push_back(json::value(line));
        }
        run.record["seen"] = std::move(next_seen);
        run.record["consecutive_failures"] = 0;
      } else {
        const std::uint64_t n = as_u64(run.record.if_contains("consecutive_failures")).value_or(0) + 1;
        run.record["consecutive_failures"] = n;
        std::vector<std::string> tail;
        for (auto raw : split_lines(output)) {
          std::string line(raw);
          while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
          if (!is_blank(line)) tail.push_back(clip_text(line, 500));
        }
        if (tail.size() > 5) tail.erase(tail.begin(), tail.end() - 5);
        std::string joined;
        for (const auto& l : tail) joined += (joined.empty() ? "" : "\n") + l;
        push_monitor_event(run, "failure", "POLL " + *failure + (joined.empty() ? "" : "\n" + joined));
        if (n >= max_failures) {
          finish_monitor(run, "suspended", std::to_string(n) + " consecutive failed polls",
                         std::make_pair(std::string("suspended"),
                                        "POLL SUSPENDED after " + std::to_string(n) +
                                            " consecutive failures; monitor_recover id=" + record_text(run, "id") +
                                            " action=approve resumes it"));
          return {};
        }
        wait = std::min(interval * std::pow(2.0, static_cast<double>(std::min<std::uint64_t>(n, 16))), backoff_max);
      }
      next_run = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
      run.record["next_tick_at"] = now_unix_millis() + static_cast<std::int64_t>(wait * 1000.0);
      run.dirty = true;
      save_monitor_progress(run, true);
    }
    deliver_monitor_mail(run, false);
    auto until = std::chrono::duration_cast<std::chrono::milliseconds>(next_run - Clock::now()).count();
    sleep_ms(static_cast<int>(std::clamp<long long>(until, 20, 200)));
  }
}

extern "C" void on_supervisor_signal(int) { g_monitor_signalled.store(true); }

}  // namespace

// ---------------------------------------------------------------- run state

MonitorRun build_monitor_run(const fs::path& dir, json::object record) {
  MonitorRun run;
  run.dir = dir;
  run.thread_id = text_or(record.if_contains("thread_id"));
  json::array patterns;
  if (const json::value* list = record.if_contains("notify_on"); list && list->is_array()) patterns = list->get_array();
  run.patterns = std::make_shared<CompiledPatterns>(patterns);
  run.offset = as_u64(record.if_contains("offset")).value_or(0);
  if (auto ino = as_u64(record.if_contains("ino"))) {
    run.has_ino = true;
    run.ino = *ino;
  }
  const json::value* offset = record.if_contains("offset");
  run.first_follow = !offset || offset->is_null();
  run.last_saved_at = Clock::now();
  run.record = std::move(record);
  return run;
}

void push_monitor_event(MonitorRun& run, const std::string& kind, const std::string& text) {
  if (run.pending.size() >= kMaxPending) {
    run.pending.erase(run.pending.begin());
    ++run.dropped;
  }
  run.pending.push_back(text);
  if (std::find(run.kinds.begin(), run.kinds.end(), kind) == run.kinds.end()) run.kinds.push_back(kind);
  if (!run.first_pending_at) run.first_pending_at = Clock::now();
}

std::optional<std::pair<std::string, std::string>> check_monitor_stop(MonitorRun& run) {
  if (auto text = read_text_file(run.dir / "stop")) return std::make_pair(std::string("stopped"), trim(*text));
  if (g_monitor_signalled.load()) return std::make_pair(std::string("stopped"), std::string("its supervisor was signalled"));
  const json::value* expires = run.record.if_contains("expires_at");
  if (expires && (expires->is_int64() || expires->is_uint64())) {
    const std::int64_t at = *as_i64(expires);
    if (now_unix_millis() >= at) {
      const json::value* created = run.record.if_contains("created_at");
      std::int64_t from = created && (created->is_int64() || created->is_uint64()) ? *as_i64(created) : at;
      return std::make_pair(std::string("expired"),
                            "reached its " + shortest(static_cast<double>(at - from) / 1000.0) + "s timeout");
    }
  }
  return std::nullopt;
}

void save_monitor_progress(MonitorRun& run, bool force) {
  if (run.pending.empty() && record_text(run, "type") != "poll") {
    const std::uint64_t stored = run.offset - std::min<std::uint64_t>(run.offset, run.partial_line.size());
    auto offset = as_u64(run.record.if_contains("offset"));
    auto ino = as_u64(run.record.if_contains("ino"));
    bool ino_matches = run.has_ino ? (ino && *ino == run.ino) : !ino;
    if (!offset || *offset != stored || !ino_matches) {
      run.record["offset"] = stored;
      run.record["ino"] = run.has_ino ? json::value(run.ino) : json::value(nullptr);
      run.dirty = true;
    }
  }
  if (!force && (!run.dirty || Clock::now() - run.last_saved_at < 2s)) return;
  if (auto saved = save_monitor_record(run.dir, run.record); !saved)
    log_failure(run, "state not saved: " + error_text(saved.error()));
  run.last_saved_at = Clock::now();
  run.dirty = false;
}

void finish_monitor(MonitorRun& run, const std::string& state, const std::optional<std::string>& reason,
                    const std::optional<std::pair<std::string, std::string>>& event) {
  if (event) push_monitor_event(run, event->first, event->second);
  run.record["state"] = state;
  run.record["reason"] = reason ? json::value(*reason) : json::value(nullptr);
  run.record["ended_at"] = now_unix_millis();
  save_monitor_progress(run, true);
  deliver_monitor_mail(run, true);
  save_monitor_progress(run, true);
  std::error_code ec;
  fs::remove(run.dir / "stop", ec);
}

// ---------------------------------------------------------------- follower

void follow_output(MonitorRun& run, const fs::path& path, bool final_pass) {
  struct stat st {};
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if ((run.has_ino && static_cast<std::uint64_t>(st.st_ino) != run.ino) || size < run.offset) {
      run.partial_line.clear();
      run.offset = 0;
    }
    run.has_ino = true;
    run.ino = static_cast<std::uint64_t>(st.st_ino);
    if (run.offset + kSkipBeyond < size) {
      const std::uint64_t jump = size - kReadPerPass;
      push_monitor_event(run, "output", "[" + std::to_string(jump - run.offset) + " bytes skipped]");
      run.partial_line.clear();
      run.offset = jump;
    }
    if (run.offset < size) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        std::string bytes(static_cast<std::size_t>(std::min(kReadPerPass, size - run.offset)), '\0');
        std::size_t got = 0;
        while (got < bytes.size()) {
          ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(run.offset + got));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        run.partial_line.append(bytes.data(), got);
        run.offset += got;
      }
    }
    std::size_t start = 0, nl;
    while ((nl = run.partial_line.find('\n', start)) != std::string::npos) {
      match_output_line(run, std::string_view(run.partial_line).substr(start, nl - start));
      start = nl + 1;
    }
    run.partial_line.erase(0, start);
  }
  if (final_pass && !run.partial_line.empty()) {
    match_output_line(run, run.partial_line);
    run.partial_line.clear();
  }
}

// ---------------------------------------------------------------- mail

void deliver_monitor_mail(MonitorRun& run, bool force) {
  if (run.pending.empty()) return;
  if (!force) {
    bool due = run.pending.size() > 19 || (run.first_pending_at && Clock::now() - *run.first_pending_at >= 2s);
    if (auto last = as_string(run.record.if_contains("last_mail_id"))) {
      auto previous = read_json_value_file(session_inbox_path(run.thread_id) / "messages" / (*last + ".json"));
      if (previous && *previous && text_or(member(**previous, "state")) == "queued") return;
    }
    if (!due) return;
  }
  std::string header = "Monitor " + record_text(run, "id");
  if (auto label = as_string(run.record.if_contains("label"))) header += " \"" + *label + "\"";
  header += " (" + record_text(run, "type") + " `" + monitor_target_text(run.record) + "`):";
  std::size_t budget = 0;
  for (const auto& t : run.pending) budget += t.size() + 1;
  std::size_t first = 0;
  while (budget > 60000 && run.pending.size() - first > 1) budget -= run.pending[first++].size() + 1;
  const std::uint64_t lost = run.dropped + first;
  if (lost > 0) header += "\n[" + std::to_string(lost) + " earlier lines dropped]";
  std::string text = header + "\n";
  for (std::size_t i = first; i < run.pending.size(); ++i) text += (i > first ? "\n" : "") + run.pending[i];
  if (text.size() > 65536) {
    std::size_t cut = text.size() - 65472;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text = "[\u2026]" + text.substr(cut);
  }
  const std::string id = random_hex_id();
  json::array kinds;
  for (const auto& k : run.kinds) kinds.push_back(json::value(k));
  const std::string delivery = as_string(run.record.if_contains("delivery")).value_or("steer");
  json::object mail{{"schemaVersion", 1},
                    {"id", id},
                    {"requestId", id},
                    {"fromSessionId", run.thread_id},
                    {"fromSlug", record_text(run, "slug")},
                    {"targetSessionId", run.thread_id},
                    {"targetSlug", record_text(run, "slug")},
                    {"text", text},
                    {"delivery", delivery},
                    {"purpose", "information"},
                    {"createdAt", now_unix_millis()},
                    {"state", "queued"},
                    {"monitor", json::object{{"id", run.record.contains("id") ? run.record.at("id") : json::value(nullptr)},
                                             {"label", run.record.contains("label") ? run.record.at("label") : json::value(nullptr)},
                                             {"events", std::move(kinds)}}}};
  if (auto stored = store_inbox_message(mail); !stored) {
    log_failure(run, "mail not posted: " + stored.error().code + ": " + stored.error().message);
    return;
  }
  run.pending.clear();
  run.kinds.clear();
  run.dropped = 0;
  run.first_pending_at.reset();
  run.record["last_mail_id"] = id;
  run.record["events"] = as_u64(run.record.if_contains("events")).value_or(0) + 1;
  run.record["last_event_at"] = now_unix_millis();
  run.dirty = true;
  save_monitor_progress(run, true);
}

// ---------------------------------------------------------------- supervisor

Status run_monitor_supervisor(MonitorRun& run) {
  run.record["state"] = "running";
  run.record["supervisor"] = json::object{{"pid", static_cast<std::int64_t>(::getpid())}, {"started_at", now_unix_millis()}};
  run.dirty = true;
  save_monitor_progress(run, true);
  const std::string type = record_text(run, "type");
  if (type == "poll") return run_poll_loop(run);
  if (type == "spawn") return run_spawn(run);
  return run_tail(run);
}

int run_monitor_worker(const std::string& monitor_id, const std::string& thread_id) {
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid > 0) return 0;
  ::setsid();
  if (int null = ::open("/dev/null", O_RDWR); null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
  struct sigaction sa {};
  sa.sa_handler = on_supervisor_signal;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  auto dir = monitor_dir(thread_id, monitor_id);
  if (!dir) ::_exit(0);
  int lock = lock_file_exclusive_timeout(*dir / "supervisor.lock", 3);
  if (lock < 0) ::_exit(0);  // another supervisor runs
  auto record = load_monitor_record(*dir);
  if (record && text_or(record->if_contains("state")) == "starting") {
    MonitorRun run = build_monitor_run(*dir, std::move(*record));
    if (auto done = run_monitor_supervisor(run); !done) {
      const std::string text = done.error().code + ": " + done.error().message;
      append_hook_error_log("monitor", monitor_id, text);
      finish_monitor(run, "failed", text, std::make_pair(std::string("failure"), "MONITOR FAILED: " + text));
    }
  }
  ::close(lock);
  ::_exit(0);
}

}  // namespace velinto_rt
