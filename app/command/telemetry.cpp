#include "app/command/telemetry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "app/command/process_sampling.hpp"
#include "base/utf8.hpp"

namespace velinto::command::zuzi {

namespace {

constexpr int kAncestorWalk = 32;

struct ProcessEntry {
  int ppid = 0;
  std::int64_t startSec = 0;
  std::string name;
  std::optional<std::string> path;
  ProcArgsInfo args;
};

struct Tables {
  std::unordered_map<int, ProcessEntry> processes;
  std::unordered_map<int, std::vector<int>> children;
  std::set<int> lockPids;
  std::set<int> gpuClients;
  int appPid = 0;
  std::uint64_t nowNs = 0;
};

struct Built {
  ProcessNode node;
  double totalCpu = 0;
  std::int64_t totalFootprint = 0;
  std::int64_t totalRss = 0;
  int totalCount = 0;
};

std::optional<Built> buildNode(int pid, std::unordered_set<int>& visited, const Tables& t) {
  auto entry = t.processes.find(pid);
  if (visited.count(pid) || entry == t.processes.end()) return std::nullopt;
  visited.insert(pid);
  const ProcessEntry& p = entry->second;
  const ProcessUsage usage = processUsage(pid, p.startSec, t.nowNs);

  Built built;
  built.totalCpu = usage.cpuPercent;
  built.totalFootprint = usage.memoryBytes;
  built.totalRss = usage.residentBytes;
  built.totalCount = 1;
  ProcessNode& node = built.node;
  bool childLock = false, childGpu = false;
  if (auto kids = t.children.find(pid); kids != t.children.end()) {
    std::vector<int> sorted = kids->second;
    std::sort(sorted.begin(), sorted.end());
    for (int child : sorted) {
      auto sub = buildNode(child, visited, t);
      if (!sub) continue;
      built.totalCpu += sub->totalCpu;
      built.totalFootprint += sub->totalFootprint;
      built.totalRss += sub->totalRss;
      built.totalCount += sub->totalCount;
      childLock = childLock || sub->node.holdsGpuLock;
      childGpu = childGpu || sub->node.hasMetalClient;
      node.children.push_back(std::move(sub->node));
    }
  }
  const bool ownLock = t.lockPids.count(pid) > 0;
  const bool ownGpu = t.gpuClients.count(pid) > 0 && pid != t.appPid;
  node.pid = pid;
  node.ppid = p.ppid;
  node.startSec = p.startSec;
  node.name = p.name;
  node.path = p.path;
  node.family = ProcessNode::classify(p.name, p.path, p.args.commandLine, ownGpu, ownLock);
  node.commandLine = displayCommandLine(p.args.commandLine);
  node.cpuPercent = usage.cpuPercent;
  node.cpuKnown = usage.cpuKnown;
  node.memoryBytes = usage.memoryBytes;
  node.residentBytes = usage.residentBytes;
  node.holdsGpuLock = ownLock || childLock;
  node.hasMetalClient = ownGpu || childGpu;
  return built;
}

bool treeHasGpu(const std::vector<ProcessNode>& nodes) {
  for (const auto& node : nodes) {
    if (node.family == Family::nativeGpu || node.holdsGpuLock || node.hasMetalClient) return true;
    if (treeHasGpu(node.children)) return true;
  }
  return false;
}

template <typename Record>
void addInto(Record& record, double cpu, std::int64_t foot, std::int64_t rss, int count, bool metal, bool lock, bool gpu) {
  record.cpuPercent += cpu;
  record.memoryBytes += foot;
  record.residentBytes += rss;
  record.processCount += count;
  record.hasMetalClient = record.hasMetalClient || metal;
  record.holdsGpuLock = record.holdsGpuLock || lock;
  record.hasGpuProcess = record.hasGpuProcess || gpu;
}

// The process's name for display: the executable's file name (the kernel's command name
// is cut to 15 bytes), else that command name.
std::string processName(const ProcessFacts& facts, const std::optional<std::string>& path) {
  if (path) {
    std::string base = path->substr(path->rfind('/') + 1);
    const std::string deleted = " (deleted)";
    if (base.size() > deleted.size() && base.compare(base.size() - deleted.size(), deleted.size(), deleted) == 0)
      base.resize(base.size() - deleted.size());
    // Interpreters run scripts under their own name; keep the kernel's name then, which
    // a script may have set (node sets its process title).
    if (!base.empty() && base.rfind(facts.name, 0) == 0) return base;
  }
  return facts.name;
}

}  // namespace

std::optional<std::string> displayCommandLine(const std::optional<std::string>& commandLine) {
  if (!commandLine) return std::nullopt;
  std::string_view text(*commandLine);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // Characters, not bytes: count code points.
  std::size_t count = 0, i = 0, cut = 0;
  while (i < text.size()) {
    if (count == 237) cut = i;
    base::utf8::decode(text, i);
    ++count;
  }
  if (count <= 240) return std::string(text);
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

TelemetrySnapshot telemetry(const std::map<base::Uuid, OwnedPtyRoot>& ownedPtyRoots,
                            const std::map<base::Uuid, base::Uuid>& knownSurfaceWorkspaces,
                            const std::optional<SelectedSession>& selectedSession) {
  const GpuTelemetry gpu = readGpuTelemetry();
  const GpuLockStatus lock = gpuLockStatus();
  Tables t;
  if (lock.holderPid) t.lockPids.insert(*lock.holderPid);
  if (lock.activePid) t.lockPids.insert(*lock.activePid);
  t.gpuClients = gpu.clientPids;

  TelemetrySnapshot snapshot;
  snapshot.deviceGpuPercent = gpu.utilPercent;
  snapshot.deviceGpuMemoryBytes = gpu.inUseBytes;
  snapshot.gpuLockHolderPid = lock.holderPid;
  snapshot.gpuLockActivePid = lock.activePid;
  snapshot.sampledAt = std::chrono::system_clock::now();

  const uid_t uid = ::getuid();
  t.appPid = ::getpid();
  // /proc lists every process, so the trees below the seeds need no separate walk.
  for (int pid : allPids()) {
    auto facts = readProcessFacts(pid);
    if (!facts || facts->uid != uid) continue;
    ProcessEntry entry;
    entry.ppid = facts->ppid;
    entry.startSec = facts->startSec;
    entry.path = readExecutablePath(pid);
    entry.name = processName(*facts, entry.path);
    entry.args = readProcessArgsAndEnv(pid, facts->startSec, facts->name);
    t.children[facts->ppid].push_back(pid);
    t.processes.emplace(pid, std::move(entry));
  }

  std::map<int, base::Uuid> surfaceByPid, workspaceByPid;
  for (const auto& [surface, root] : ownedPtyRoots) {
    if (!t.processes.count(root.pid)) continue;
    surfaceByPid[root.pid] = surface;
    workspaceByPid[root.pid] = root.workspaceId;
  }
  for (const auto& [pid, entry] : t.processes) {
    if (pid == t.appPid || surfaceByPid.count(pid) || !entry.args.surfaceId) continue;
    const base::Uuid surface = *entry.args.surfaceId;
    surfaceByPid[pid] = surface;
    if (auto known = knownSurfaceWorkspaces.find(surface); known != knownSurfaceWorkspaces.end())
      workspaceByPid[pid] = known->second;
    else if (entry.args.workspaceId)
      workspaceByPid[pid] = *entry.args.workspaceId;
  }

  struct Roots {
    base::Uuid workspaceId;
    std::vector<int> pids;
  };
  std::map<base::Uuid, Roots> surfaceRoots;
  for (const auto& [pid, surface] : surfaceByPid) {
    bool isRoot = true;
    auto self = t.processes.find(pid);
    int ancestor = self == t.processes.end() ? 0 : self->second.ppid;
    for (int steps = 0; ancestor >= 2 && steps < kAncestorWalk; ++steps) {
      if (auto s = surfaceByPid.find(ancestor); s != surfaceByPid.end() && s->second == surface) {
        isRoot = false;
        break;
      }
      auto up = t.processes.find(ancestor);
      if (up == t.processes.end()) break;
      ancestor = up->second.ppid;
    }
    if (!isRoot) continue;
    std::optional<base::Uuid> workspace;
    if (auto known = knownSurfaceWorkspaces.find(surface); known != knownSurfaceWorkspaces.end()) workspace = known->second;
    else if (auto w = workspaceByPid.find(pid); w != workspaceByPid.end()) workspace = w->second;
    if (!workspace) continue;
    auto& roots = surfaceRoots[surface];
    roots.pids.push_back(pid);
    roots.workspaceId = *workspace;
  }
  if (selectedSession && selectedSession->pid >= 2 && selectedSession->pid != t.appPid) {
    if (auto known = knownSurfaceWorkspaces.find(selectedSession->surfaceId); known != knownSurfaceWorkspaces.end())
      surfaceRoots[selectedSession->surfaceId] = Roots{known->second, {selectedSession->pid}};
  }

  t.nowNs = monotonicNowNs();
  for (auto& [surface, roots] : surfaceRoots) {
    std::unordered_set<int> visited;
    std::sort(roots.pids.begin(), roots.pids.end());
    std::vector<ProcessNode> nodes;
    double cpu = 0;
    std::int64_t foot = 0, rss = 0;
    int count = 0;
    for (int pid : roots.pids) {
      auto built = buildNode(pid, visited, t);
      if (!built) continue;
      cpu += built->totalCpu;
      foot += built->totalFootprint;
      rss += built->totalRss;
      count += built->totalCount;
      nodes.push_back(std::move(built->node));
    }
    if (nodes.empty()) continue;
    bool lockHeld = false, metal = false;
    for (const auto& node : nodes) {
      lockHeld = lockHeld || node.holdsGpuLock;
      metal = metal || node.hasMetalClient;
    }
    const bool gpuProcess = metal || lockHeld || treeHasGpu(nodes);
    auto& record = snapshot.surfaces[surface];
    record.surfaceId = surface;
    record.workspaceId = roots.workspaceId;
    addInto(record, cpu, foot, rss, count, metal, lockHeld, gpuProcess);
    for (auto& node : nodes) record.processes.push_back(std::move(node));
    auto& workspace = snapshot.workspaces[roots.workspaceId];
    workspace.workspaceId = roots.workspaceId;
    addInto(workspace, cpu, foot, rss, count, metal, lockHeld, gpuProcess);
  }

  for (const auto& [surface, workspace] : knownSurfaceWorkspaces) {
    if (!snapshot.surfaces.count(surface)) {
      SurfaceTelemetry zero;
      zero.surfaceId = surface;
      zero.workspaceId = workspace;
      snapshot.surfaces.emplace(surface, std::move(zero));
    }
    if (!snapshot.workspaces.count(workspace)) {
      WorkspaceTelemetry zero;
      zero.workspaceId = workspace;
      snapshot.workspaces.emplace(workspace, zero);
    }
  }
  return snapshot;
}

std::optional<AgentCLI> SurfaceTelemetry::runningAgent() const {
  std::function<std::optional<AgentCLI>(const std::vector<ProcessNode>&)> search =
      [&](const std::vector<ProcessNode>& nodes) -> std::optional<AgentCLI> {
    for (const auto& node : nodes) {
      if (auto below = search(node.children)) return below;
      if (auto agent = identifyAgent(node.name, node.path, node.commandLine)) return agent;
    }
    return std::nullopt;
  };
  return search(processes);
}

int SurfaceTelemetry::reapableIdleCount() const {
  std::function<int(const std::vector<ProcessNode>&)> count = [&](const std::vector<ProcessNode>& nodes) {
    int total = 0;
    for (const auto& node : nodes) total += (node.isReapableIdleHelper() ? 1 : 0) + count(node.children);
    return total;
  };
  int total = 0;
  for (const auto& root : processes) total += count(root.children);
  return total;
}

const ProcessNode* SurfaceTelemetry::findNode(int pid, bool includeRoot) const {
  std::function<const ProcessNode*(const std::vector<ProcessNode>&, bool)> search =
      [&](const std::vector<ProcessNode>& nodes, bool root) -> const ProcessNode* {
    for (const auto& node : nodes) {
      if (node.pid == pid && (!root || includeRoot)) return &node;
      if (auto* below = search(node.children, false)) return below;
    }
    return nullptr;
  };
  return search(processes, true);
}

bool hasLiveExternalAgent(const base::Uuid& surfaceId, const std::optional<std::string>& sessionId) {
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  const std::optional<std::string> session = sessionId ? std::optional(lower(*sessionId)) : std::nullopt;
  const uid_t uid = ::getuid();
  const int self = ::getpid();
  for (int pid : allPids()) {
    if (pid <= 1 || pid == self) continue;
    auto facts = readProcessFacts(pid);
    if (!facts || facts->uid != uid) continue;
    const ProcArgsInfo args = readProcessArgsAndEnv(pid, facts->startSec, facts->name);
    bool belongs = args.surfaceId == surfaceId;
    if (!belongs && session && args.commandLine) belongs = lower(*args.commandLine).find(*session) != std::string::npos;
    if (!belongs) continue;
    auto path = readExecutablePath(pid);
    if (ProcessNode::classify(processName(*facts, path), path, args.commandLine, false, false) == Family::agent) return true;
  }
  return false;
}

std::string formatBytes(std::int64_t bytes) {
  const double mebibytes = static_cast<double>(bytes) / 1048576.0;
  char buffer[64];
  if (mebibytes >= 1024) std::snprintf(buffer, sizeof buffer, "%.1f GiB", mebibytes / 1024);
  else std::snprintf(buffer, sizeof buffer, "%.0f MiB", mebibytes < 0 ? 0.0 : mebibytes);
  return buffer;
}

}  // namespace velinto::command::zuzi
