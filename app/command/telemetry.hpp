// One snapshot of the current user's processes, grouped by terminal tab (surface) and
// workspace: the app's own pseudo-terminal tabs (root pids handed in) and zuzi's tabs
// (whose processes carry the tab ids in their environment).
//
//   auto snapshot = zuzi::telemetry(host.ptyRootPids(), model.knownSurfaceWorkspaces(), std::nullopt);
//   for (auto& [id, tab] : snapshot.surfaces) show(tab.cpuPercent, zuzi::formatBytes(tab.memoryBytes));
//
// Blocks its thread for the /proc walk and at most 3 s for the GPU lock probe; run it off
// the GUI thread. Successive snapshots share the CPU history, so a process's CPU use is
// measured between two snapshots (unknown in its first).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/command/process_inspection.hpp"

namespace velinto::command::zuzi {

struct WorkspaceTelemetry {
  base::Uuid workspaceId;
  double cpuPercent = 0;
  std::int64_t memoryBytes = 0;
  std::int64_t residentBytes = 0;
  int processCount = 0;
  bool hasMetalClient = false;
  bool holdsGpuLock = false;
  bool hasGpuProcess = false;
  friend bool operator==(const WorkspaceTelemetry&, const WorkspaceTelemetry&) = default;
};

struct SurfaceTelemetry {
  base::Uuid surfaceId;
  base::Uuid workspaceId;
  double cpuPercent = 0;
  std::int64_t memoryBytes = 0;
  std::int64_t residentBytes = 0;
  int processCount = 0;
  bool hasMetalClient = false;
  bool holdsGpuLock = false;
  bool hasGpuProcess = false;
  std::vector<ProcessNode> processes;  // root nodes, ascending pid
  friend bool operator==(const SurfaceTelemetry&, const SurfaceTelemetry&) = default;

  // The agent program in the tab's trees (deepest first), if any.
  std::optional<AgentCLI> runningAgent() const;
  // Idle helpers below the roots (roots never count).
  int reapableIdleCount() const;
  const ProcessNode* findNode(int pid, bool includeRoot) const;
};

struct TelemetrySnapshot {
  std::map<base::Uuid, WorkspaceTelemetry> workspaces;
  std::map<base::Uuid, SurfaceTelemetry> surfaces;
  std::optional<double> deviceGpuPercent;
  std::optional<std::int64_t> deviceGpuMemoryBytes;
  std::optional<int> gpuLockHolderPid;
  std::optional<int> gpuLockActivePid;
  std::chrono::system_clock::time_point sampledAt{};
  friend bool operator==(const TelemetrySnapshot&, const TelemetrySnapshot&) = default;
};

struct OwnedPtyRoot {
  base::Uuid workspaceId;
  int pid = 0;
};
struct SelectedSession {
  base::Uuid surfaceId;
  int pid = 0;
};

TelemetrySnapshot telemetry(const std::map<base::Uuid, OwnedPtyRoot>& ownedPtyRoots,
                            const std::map<base::Uuid, base::Uuid>& knownSurfaceWorkspaces,
                            const std::optional<SelectedSession>& selectedSession);

// Whether an agent program runs on the tab (its environment names the surface, or its
// command line holds the session id, compared without case).
bool hasLiveExternalAgent(const base::Uuid& surfaceId, const std::optional<std::string>& sessionId);

// "%.0f MiB" below 1 GiB (negative counts as 0), else "%.1f GiB".
std::string formatBytes(std::int64_t bytes);

// The display form of a command line: trimmed, absent when blank, cut to 237 characters
// and "…" past 240.
std::optional<std::string> displayCommandLine(const std::optional<std::string>& commandLine);

}  // namespace velinto::command::zuzi
