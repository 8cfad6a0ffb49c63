#include "gpu_queue.hpp"

#include "app/command/command_runner.hpp"
#include "app/command/search_paths.hpp"
#include "base/proc.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace velinto::control {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kLockTool = "kestrum-gpu-lock";

std::string joined(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
  std::string out;
  for (auto it = from; it != to; ++it) {
    if (!out.empty()) out += ' ';
    out += *it;
  }
  return out;
}

std::optional<std::string> text(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<double> number(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

std::optional<int> pidOf(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_int64() || v->as_int64() <= 0 || v->as_int64() > INT32_MAX) return std::nullopt;
  return static_cast<int>(v->as_int64());
}

std::int64_t bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("btime ")) return std::strtoll(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The argument words of a process (program first); empty when unreadable.
std::vector<std::string> argumentsOf(int pid) {
  auto cmdline = base::proc::read_file(pid, "cmdline");
  std::vector<std::string> words;
  if (!cmdline) return words;
  size_t start = 0;
  for (size_t end; (end = cmdline->find('\0', start)) != std::string::npos; start = end + 1)
    words.push_back(cmdline->substr(start, end - start));
  return words;  // a last word without its NUL is not taken
}

// Every running kestrum-gpu-lock process that runs or waits, in /proc's order. The kernel
// cuts process names to 15 bytes, so the program's name comes from its first word.
std::vector<GpuQueueEntry> lockRunners() {
  std::vector<GpuQueueEntry> out;
  const std::int64_t boot = bootTime();
  const auto ticks = static_cast<std::int64_t>(base::proc::ticks_per_second());
  for (pid_t pid : base::proc::list_pids()) {
    auto stat = base::proc::read_stat(pid);
    if (!stat || !std::string_view(kLockTool).starts_with(stat->command)) continue;
    auto words = argumentsOf(pid);
    if (words.empty() || fs::path(words.front()).filename() != kLockTool) continue;
    std::optional<std::int64_t> since;
    if (boot > 0 && ticks > 0) since = boot + static_cast<std::int64_t>(stat->start_ticks) / ticks;
    if (auto entry = lockRunner(pid, words, since)) out.push_back(*entry);
  }
  return out;
}

std::string iso8601(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

json::object row(const GpuQueueEntry& e) {
  json::object o{{"pid", e.pid}, {"name", e.name}, {"command", e.command}};
  if (e.since) o["since"] = iso8601(*e.since);
  return o;
}

}  // namespace

std::optional<GpuQueueEntry> lockRunner(int pid, const std::vector<std::string>& words, std::optional<std::int64_t> since) {
  if (words.size() < 2 || (words[1] != "run" && words[1] != "wait")) return std::nullopt;
  GpuQueueEntry e{pid, "", "", since};
  if (auto dashes = std::find(words.begin(), words.end(), "--"); dashes != words.end()) {
    e.command = joined(dashes + 1, words.end());
  } else if (words[1] == "wait") {
    e.command = "wait";
  } else {
    std::vector<std::string> kept;
    for (auto it = words.begin() + 2; it != words.end(); ++it)
      if (!it->starts_with("--")) kept.push_back(*it);
    e.command = joined(kept.begin(), kept.end());
  }
  const std::string first = e.command.substr(0, e.command.find(' '));
  e.name = first.empty() ? kLockTool : fs::path(first).filename().string();
  if (e.name.empty()) e.name = kLockTool;
  return e;
}

GpuQueueSnapshot buildGpuQueueSnapshot(const std::string& statusJson, const std::vector<GpuQueueEntry>& runners,
                                       std::int64_t now, const std::function<std::optional<int>(int)>& parentOf) {
  GpuQueueSnapshot s;
  boost::system::error_code ec;
  auto doc = json::parse(statusJson, ec);
  if (ec || !doc.is_object()) return s;
  const auto& status = doc.as_object();
  if (auto path = text(status, "lock_path")) s.lockPath = *path;
  s.heldSeconds = number(status, "held_seconds");
  s.holderCPUSeconds = number(status, "holder_cpu_seconds");

  int holderRunner = 0;
  auto* locked = status.if_contains("locked");
  auto holderPid = pidOf(status, "holder_pid");
  if (locked && locked->is_bool() && locked->as_bool() && holderPid) {
    // Here the lock is held by the job the tool started, so the tool is the job's parent:
    // that runner is the holder's, not a waiting one.
    const std::optional<int> parent = parentOf ? parentOf(*holderPid) : std::nullopt;
    auto runner = std::find_if(runners.begin(), runners.end(), [&](const auto& r) { return r.pid == *holderPid; });
    if (runner == runners.end() && parent)
      runner = std::find_if(runners.begin(), runners.end(), [&](const auto& r) { return r.pid == *parent; });
    if (runner != runners.end()) holderRunner = runner->pid;
    GpuQueueEntry holder{*holderPid, "", "", std::nullopt};
    if (auto active = text(status, "active_process_name")) holder.name = *active;
    else if (auto name = text(status, "process_name")) holder.name = *name;
    else if (runner != runners.end()) holder.name = runner->name;
    else holder.name = "PID " + std::to_string(*holderPid);
    holder.command = runner != runners.end() ? runner->command : holder.name;
    if (s.heldSeconds) holder.since = now - static_cast<std::int64_t>(std::llround(*s.heldSeconds));
    s.holder = holder;
  }
  for (const auto& r : runners)
    if ((!s.holder || r.pid != s.holder->pid) && r.pid != holderRunner) s.waiting.push_back(r);
  std::stable_sort(s.waiting.begin(), s.waiting.end(), [](const auto& a, const auto& b) {
    return a.since.value_or(INT64_MIN) < b.since.value_or(INT64_MIN);
  });
  if (auto* consumers = status.if_contains("competing_consumers"); consumers && consumers->is_array()) {
    for (const auto& c : consumers->as_array()) {
      if (!c.is_object()) continue;
      auto pid = pidOf(c.as_object(), "pid");
      auto name = text(c.as_object(), "name");
      if (!name) name = text(c.as_object(), "process_name");
      if (pid && name) s.outside.push_back({*pid, *name, *name, std::nullopt});
    }
  }
  return s;
}

GpuQueueSnapshot GpuQueueSnapshot::read() {
  std::vector<std::string> args = {"status"};
  if (const char* lock = std::getenv("KESTRUM_GPU_LOCK"); lock && *lock) args.insert(args.end(), {"--lock", lock});
  std::string status;
  try {
    command::RunOptions o;
    o.timeout = 3;
    o.retainFailureOutput = false;
    status = command::run(command::locate(kLockTool), args, o);
  } catch (...) {
    return {};
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return buildGpuQueueSnapshot(status, lockRunners(), now.count(), [](int pid) -> std::optional<int> {
    auto stat = base::proc::read_stat(pid);
    if (!stat) return std::nullopt;
    return static_cast<int>(stat->parent_pid);
  });
}

std::string gpuQueueAnswer(const GpuQueueSnapshot& s, bool lockToolInstalled) {
  json::object o;
  o["lock_path"] = s.lockPath;
  json::array waiting, outside;
  for (const auto& e : s.waiting) waiting.push_back(row(e));
  for (const auto& e : s.outside) outside.push_back(row(e));
  o["waiting"] = std::move(waiting);
  o["outside_lock"] = std::move(outside);
  o["installed_command"] = lockToolInstalled ? "present" : "missing";
  if (s.holder) {
    auto holder = row(*s.holder);
    if (s.heldSeconds) holder["held_seconds"] = *s.heldSeconds;
    o["holder"] = std::move(holder);
  }
  return json::serialize(o);
}

bool isLockToolInstalled() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || ::access((self.parent_path() / kLockTool).c_str(), X_OK) != 0) return true;  // nothing to install
  const char* home = std::getenv("HOME");
  if (!home || !*home) return false;
  return ::access((fs::path(home) / ".local/bin" / kLockTool).c_str(), X_OK) == 0;
}

}  // namespace velinto::control
