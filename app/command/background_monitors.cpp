#include "app/command/background_monitors.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <set>

#include "app/command/command_failure.hpp"
#include "app/command/process_sampling.hpp"
#include "app/command/process_signals.hpp"
#include "app/command/search_paths.hpp"
#include "base/atomic_file.hpp"
#include "base/time.hpp"

namespace velinto::command::zuzi {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr const char* kNeverListed[] = {"launchd", "windowserver", "loginwindow", "velinto", "zuzi", "brisel"};
constexpr const char* kOrphanCandidates[] = {"sh",  "bash", "zsh",   "python", "python3",    "watch",
                                             "fswatch", "tail", "scp", "rclone", "velinto-rt", "node"};
constexpr const char* kStopReason = "Stopped manually from Velinto";

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::optional<json::object> readObject(const fs::path& path) {
  auto text = base::read_private_file(path, 1 << 20);
  if (!text) return std::nullopt;
  std::error_code ec;
  json::value value = json::parse(*text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.get_object());
}

std::optional<std::string> text(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::optional(std::string(v->get_string())) : std::nullopt;
}

std::optional<std::int64_t> number(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_number()) return std::nullopt;
  return static_cast<std::int64_t>(v->to_number<double>());
}

bool signallable(std::optional<std::int64_t> pid) { return pid && *pid >= 2 && *pid < (1LL << 31); }
bool alive(std::optional<std::int64_t> pid) { return signallable(pid) && ::kill(static_cast<pid_t>(*pid), 0) == 0; }

std::vector<fs::directory_entry> visibleEntries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind('.', 0) != 0) out.push_back(*it);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  return out;
}

std::string capitalised(const std::string& words) {
  std::string out;
  bool start = true;
  for (char c : words) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (space) out.push_back(c);
    else out.push_back(static_cast<char>(start ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c))));
    start = space;
  }
  return out;
}

// A display title: line feeds as spaces, 73 characters or more cut to 69 and "…".
std::string clippedTitle(const std::string& command) {
  std::string flat = command;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  std::u32string wide;
  std::size_t count = 0, cut = 0;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    if ((static_cast<unsigned char>(flat[i]) & 0xC0) != 0x80) {
      if (count == 69) cut = i;
      ++count;
    }
  }
  if (count >= 73) return flat.substr(0, cut) + "\xE2\x80\xA6";
  return flat;
}

std::string firstChars(const std::string& text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

int processGroupOf(int pid) {
  pid_t group = ::getpgid(pid);
  return group < 0 ? -1 : group;
}

std::string homePath() { return userHomePath(); }

struct Discovery {
  std::vector<BackgroundMonitorItem> items;
  std::set<std::string> seen;
  std::set<int> claimed;
  int self = ::getpid();

  void runtimeRoot(const fs::path& root) {
    for (const auto& thread : visibleEntries(root)) {
      for (const auto& monitor : visibleEntries(thread.path())) {
        auto record = readObject(monitor.path() / "monitor.json");
        if (!record) continue;
        const auto supervisor = number(*record, "supervisorPid");
        const auto child = number(*record, "childPid");
        if (!isFileFlockHeld((monitor.path() / "supervisor.lock").string()) && !alive(supervisor) && !alive(child)) continue;
        const std::string monitorId = text(*record, "id").value_or(monitor.path().filename().string());
        const std::string threadId = text(*record, "threadId").value_or(thread.path().filename().string());
        const std::string key = "rt:" + threadId + ":" + monitorId;
        if (!seen.insert(key).second) continue;
        BackgroundMonitorItem item;
        item.id = key;
        item.source = BackgroundMonitorItem::Source::velintoRuntime;
        item.kindLabel = capitalised(text(*record, "kind").value_or("monitor"));
        for (const char* k : {"command", "url", "path"})
          if (!item.command) item.command = text(*record, k);
        auto label = text(*record, "label");
        if (label && !label->empty()) item.title = *label;
        else if (item.command) item.title = firstChars(*item.command, 64);
        else item.title = "Monitor " + firstChars(monitorId, 8);
        std::vector<std::string> parts;
        if (auto interval = number(*record, "intervalMs"); interval && *interval >= 1)
          parts.push_back("every " + (*interval < 1000 ? std::to_string(*interval) + "ms" : std::to_string(*interval / 1000) + "s"));
        if (supervisor || child) parts.push_back("PID " + std::to_string(supervisor ? *supervisor : *child));
        if (supervisor) claimed.insert(static_cast<int>(*supervisor));
        if (child) claimed.insert(static_cast<int>(*child));
        if (!parts.empty()) {
          std::string detail = parts[0];
          for (std::size_t i = 1; i < parts.size(); ++i) detail += " \xC2\xB7 " + parts[i];
          item.detail = detail;
        }
        if (supervisor) item.pid = static_cast<int>(*supervisor);
        else if (child) item.pid = static_cast<int>(*child);
        if (auto pgid = number(*record, "childPgid")) item.pgid = static_cast<int>(*pgid);
        else if (child) item.pgid = static_cast<int>(*child);
        item.threadId = threadId;
        item.controlPath = monitor.path().string();
        items.push_back(std::move(item));
      }
    }
  }

  void walkTelemetry(const std::vector<ProcessNode>& nodes, const base::Uuid& surface, const base::Uuid& workspace) {
    for (const auto& node : nodes) {
      const std::string name = lower(node.name);
      const bool never = std::any_of(std::begin(kNeverListed), std::end(kNeverListed), [&](const char* n) { return name == n; });
      if (node.family == Family::monitor && node.pid >= 2 && node.pid != self && !never && !node.isInteractiveLoginShell() &&
          !claimed.count(node.pid)) {
        claimed.insert(node.pid);
        const std::string basis = lower(node.commandLine.value_or(node.name));
        BackgroundMonitorItem item;
        item.kindLabel = contains(basis, "velinto-rt")                       ? "Monitor"
                         : contains(basis, "while ") || contains(basis, "until ") ? "Loop"
                         : contains(basis, "watch") || contains(basis, "tail -f") ? "Watch"
                         : contains(basis, "caffeinate")                       ? "Keep-Awake"
                                                                               : "Recurring";
        item.title = node.commandLine && !node.commandLine->empty() ? clippedTitle(*node.commandLine) : node.name;
        item.id = "proc:" + std::to_string(node.pid) + ":" + std::to_string(node.startSec);
        item.source = BackgroundMonitorItem::Source::recurringProcess;
        item.command = node.commandLine;
        item.detail = "PID " + std::to_string(node.pid) + " \xC2\xB7 " + formatBytes(node.memoryBytes);
        item.pid = node.pid;
        item.pgid = processGroupOf(node.pid);
        item.startSec = node.startSec;
        item.processName = node.name;
        item.surfaceId = surface;
        item.workspaceId = workspace;
        item.memoryBytes = node.memoryBytes;
        item.cpuPercent = node.cpuPercent;
        items.push_back(std::move(item));
      }
      walkTelemetry(node.children, surface, workspace);
    }
  }

  void orphans() {
    const uid_t uid = ::getuid();
    for (int pid : allPids()) {
      if (pid < 2 || pid == self || claimed.count(pid)) continue;
      auto facts = readProcessFacts(pid);
      if (!facts || facts->uid != uid || facts->ppid != 1) continue;
      const std::string name = facts->name;
      const std::string lowered = lower(name);
      if (!contains(lowered, "python") &&
          std::none_of(std::begin(kOrphanCandidates), std::end(kOrphanCandidates), [&](const char* n) { return lowered == n; }))
        continue;
      const ProcArgsInfo args = readProcessArgsAndEnv(pid, facts->startSec, facts->name);
      const std::string command = args.commandLine.value_or("");
      const std::string cmd = lower(command);
      const bool transfer = (lowered == "scp" || lowered == "rclone") && args.workspaceId;
      if (!ProcessNode::isRecurringMonitorIndicator(lowered, cmd) && !contains(cmd, "http.server") && !transfer) continue;
      claimed.insert(pid);
      const std::int64_t memory = processUsage(pid, facts->startSec, monotonicNowNs()).memoryBytes;
      BackgroundMonitorItem item;
      item.kindLabel = contains(cmd, "http.server")                  ? "Server"
                       : lowered == "scp" || lowered == "rclone"     ? "Transfer"
                       : contains(cmd, "velinto-rt")                 ? "Monitor"
                                                                     : "Orphan Loop";
      std::string cleaned = command;
      std::replace(cleaned.begin(), cleaned.end(), '\n', ' ');
      item.title = clippedTitle(cleaned);
      if (item.title.empty()) item.title = name;
      item.id = "orphan:" + std::to_string(pid) + ":" + std::to_string(facts->startSec);
      item.source = BackgroundMonitorItem::Source::recurringProcess;
      if (!cleaned.empty()) item.command = cleaned;
      item.detail = "PID " + std::to_string(pid) + " \xC2\xB7 Orphan \xC2\xB7 " + formatBytes(memory);
      item.pid = pid;
      item.pgid = processGroupOf(pid);
      item.startSec = facts->startSec;
      item.processName = name;
      item.surfaceId = args.surfaceId;
      item.workspaceId = args.workspaceId;
      item.memoryBytes = memory;
      items.push_back(std::move(item));
    }
  }

  void piLeases(const fs::path& base) {
    const auto now = std::chrono::system_clock::now();
    const auto cutoff = now - std::chrono::hours(12);
    for (const auto& session : visibleEntries(base / "state/pi-process-monitor")) {
      std::error_code ec;
      auto modified = fs::last_write_time(session.path(), ec);
      if (!ec) {
        auto when = std::chrono::file_clock::to_sys(modified);
        if (when < cutoff) continue;
      }
      for (const auto& file : visibleEntries(session.path())) {
        if (file.path().extension() != ".lease") continue;
        auto lease = readObject(file.path());
        if (!lease) continue;
        auto pid = number(*lease, "pid");
        if (!alive(pid)) continue;
        if (auto until = text(*lease, "leaseUntil")) {
          if (auto parsed = base::time::parse_iso8601(*until); parsed && *parsed + std::chrono::seconds(120) < now) continue;
        }
        const std::string leaseName = file.path().stem().string();
        const std::string sessionName = session.path().filename().string();
        BackgroundMonitorItem item;
        item.id = "pimon:" + sessionName + ":" + leaseName;
        item.source = BackgroundMonitorItem::Source::piProcessMonitor;
        item.kindLabel = "Pi Watcher";
        item.title = "Monitor " + firstChars(leaseName, 8);
        item.detail = "Session " + firstChars(sessionName, 8) + " \xC2\xB7 Owner PID " + std::to_string(*pid);
        item.pid = static_cast<int>(*pid);
        item.threadId = sessionName;
        item.controlPath = file.path().string();
        items.push_back(std::move(item));
      }
    }
  }
};

int sourceRank(BackgroundMonitorItem::Source s) {
  switch (s) {
    case BackgroundMonitorItem::Source::velintoRuntime: return 0;
    case BackgroundMonitorItem::Source::piProcessMonitor: return 1;
    case BackgroundMonitorItem::Source::recurringProcess: return 2;
  }
  return 2;
}

}  // namespace

bool isFileFlockHeld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::flock(fd, LOCK_UN);
  else held = errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::vector<BackgroundMonitorItem> discoverBackgroundMonitors(const TelemetrySnapshot& telemetry,
                                                              const std::optional<std::string>& agentDir) {
  const fs::path base = agentDir && !agentDir->empty() ? fs::path(*agentDir) : fs::path(homePath()) / ".pi/agent";
  Discovery d;
  d.runtimeRoot(base / "state/velinto-rt/monitors");
  d.runtimeRoot(fs::path(homePath()) / ".local/state/velinto-rt/monitors");
  for (const auto& [surface, tab] : telemetry.surfaces) d.walkTelemetry(tab.processes, tab.surfaceId, tab.workspaceId);
  d.orphans();
  d.piLeases(base);
  std::stable_sort(d.items.begin(), d.items.end(), [](const auto& a, const auto& b) {
    if (sourceRank(a.source) != sourceRank(b.source)) return sourceRank(a.source) < sourceRank(b.source);
    return lower(a.title) < lower(b.title);
  });
  return d.items;
}

void stopBackgroundMonitor(const BackgroundMonitorItem& item, bool force) {
  using Source = BackgroundMonitorItem::Source;
  if (item.source == Source::piProcessMonitor) {
    if (!item.controlPath) throw CommandFailure("Lease path is missing.");
    if (::unlink(item.controlPath->c_str()) != 0)
      throw CommandFailure("Could not remove " + *item.controlPath + ": " + std::strerror(errno) + ".");
    return;
  }
  if (item.source == Source::recurringProcess) {
    if (!item.pid) throw CommandFailure("No PID available for " + item.title + ".");
    signalVerifiedProcess(*item.pid, item.startSec, std::nullopt, item.processName, force, true);
    return;
  }
  if (!item.controlPath) throw CommandFailure("Monitor directory path is missing.");
  const fs::path dir(*item.controlPath);
  const std::int64_t nowMs = base::time::now_epoch_ms();
  (void)base::write_file_atomic(dir / "stop.json",
                                json::serialize(json::object{{"reason", kStopReason}, {"requestedAt", nowMs}}), 0600);
  const int sig = force ? SIGKILL : SIGTERM;
  if (item.pgid && *item.pgid >= 2) ::kill(-*item.pgid, sig);
  if (item.pid && *item.pid >= 2 && *item.pid != ::getpid()) ::kill(*item.pid, sig);
  if (isFileFlockHeld((dir / "supervisor.lock").string())) return;
  if (auto record = readObject(dir / "monitor.json")) {
    (*record)["status"] = "stopped";
    (*record)["stopReason"] = kStopReason;
    (*record)["endedAt"] = nowMs;
    (void)base::write_file_atomic(dir / "monitor.json", json::serialize(*record), 0600);
  }
}

}  // namespace velinto::command::zuzi
