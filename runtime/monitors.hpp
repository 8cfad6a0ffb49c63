// Background monitors: an agent thread starts a watcher (`spawn` runs a command once,
// `poll` reruns a read-only command, `tail` follows a file) and gets its matching output
// lines as inbox mail. Each monitor is a folder <agent>/state/velinto-rt/monitors/
// <thread>/<id>/ holding "monitor.json" (schema "kestrum.monitor.v1"), "control.lock"
// (held by the tool operation that changes it), "supervisor.lock" (held by the detached
// `velinto-rt worker monitor <id> --thread <thread>` for its life) and the supervisor's
// work files ("output.log", "exit", "stop", "poll.out").
//
//   auto started = handle_monitor_tool("monitor", caller, cwd, json::object{{"type", "spawn"},
//                                       {"command", "make test"}});
//   auto gone = handle_monitor_tool("monitor_kill", caller, cwd, json::object{{"id", "3fa2"}});
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

class CompiledPatterns;

// ---- records and folders
struct MonitorCaller {
  std::string thread_id;
  std::string slug;
};
struct MonitorPair {
  std::filesystem::path dir;
  json::object record;
};

Result<std::filesystem::path> thread_monitors_dir(const std::string& thread_id);
Result<std::filesystem::path> monitor_dir(const std::string& thread_id, const std::string& monitor_id);
std::optional<json::object> load_monitor_record(const std::filesystem::path& dir);
Status save_monitor_record(const std::filesystem::path& dir, json::object& record);
std::vector<MonitorPair> list_thread_monitors(const std::string& thread_id);
Result<MonitorPair> resolve_monitor(const std::string& thread_id, const std::string& text);
// The open control lock (close it to release), or "busy" after 10 seconds.
Result<int> lock_monitor_control(const std::filesystem::path& dir);
bool monitor_supervisor_alive(const std::filesystem::path& dir);
// Whether the watched process group still exists, and its id.
std::pair<bool, pid_t> monitor_child_alive(const json::object& record);
bool is_terminal_state(const json::object& record);
Status set_monitor_outcome(const std::filesystem::path& dir, json::object& record, const std::string& state,
                           const std::string& reason);
std::optional<json::object> wait_until_started(const std::filesystem::path& dir);
json::value monitor_identity(const json::object& record);
std::string clip_text(std::string_view text, std::size_t limit);
json::value iso_time_value(const json::value* value);
json::object monitor_view(const std::filesystem::path& dir, const json::object& record);

// ---- process helpers
// SIGTERM to the group, up to `grace_seconds` for it to go, then SIGKILL and 2 more
// seconds; reaps `own_child` (when given) on the way.
void kill_process_group(pid_t pgid, std::optional<pid_t> own_child, int grace_seconds);
// Alive (not a zombie) and the start time in microseconds since the epoch.
struct ProcessStart {
  bool alive = false;
  std::int64_t start_us = 0;
};
ProcessStart process_start_time(std::int64_t pid);
// The last `count` non-blank lines of a file, from `min_offset` or its last 128 KiB.
std::vector<std::string> read_tail_lines(const std::filesystem::path& path, std::uint64_t min_offset,
                                         std::size_t count);

// ---- tools
Result<json::value> start_monitor(const MonitorCaller& caller, const std::string& session_cwd,
                                  const json::value& arguments);
Result<json::value> stop_monitor(const std::filesystem::path& dir, const std::string& reason);
std::vector<json::object> recover_thread_monitors(const std::string& thread_id, bool wait);
Result<json::value> handle_monitor_tool(const std::string& tool, const MonitorCaller& caller,
                                        const std::string& session_cwd, const json::value& arguments);
// Runs `velinto-rt worker monitor <id> --thread <thread>` and waits for it to detach.
Status start_monitor_supervisor(const std::string& thread_id, const std::string& monitor_id);
// The executable that supervises: this process's own, unless a test links the monitor
// code into another program and names the real velinto-rt here.
void set_supervisor_executable(std::filesystem::path program);

// ---- the supervisor's run
struct MonitorRun {
  json::object record;
  std::filesystem::path dir;
  std::string thread_id;
  std::shared_ptr<CompiledPatterns> patterns;
  bool has_ino = false;
  std::uint64_t ino = 0;
  std::uint64_t offset = 0;
  std::string partial_line;
  bool first_follow = false;
  std::vector<std::string> pending;
  std::uint64_t dropped = 0;
  std::vector<std::string> kinds;
  std::optional<std::chrono::steady_clock::time_point> first_pending_at;
  bool dirty = false;
  std::chrono::steady_clock::time_point last_saved_at;
};

// Set by SIGTERM, SIGINT and SIGHUP in a supervisor process.
extern std::atomic<bool> g_monitor_signalled;

MonitorRun build_monitor_run(const std::filesystem::path& dir, json::object record);
void push_monitor_event(MonitorRun& run, const std::string& kind, const std::string& text);
std::optional<std::pair<std::string, std::string>> check_monitor_stop(MonitorRun& run);
void save_monitor_progress(MonitorRun& run, bool force);
void finish_monitor(MonitorRun& run, const std::string& state, const std::optional<std::string>& reason,
                    const std::optional<std::pair<std::string, std::string>>& event);
void follow_output(MonitorRun& run, const std::filesystem::path& path, bool final_pass);
void deliver_monitor_mail(MonitorRun& run, bool force);
Status run_monitor_supervisor(MonitorRun& run);
// `velinto-rt worker monitor <id> --thread <thread>`: detaches and supervises.
int run_monitor_worker(const std::string& monitor_id, const std::string& thread_id);

}  // namespace velinto_rt
