// One list of the long-running work agents leave behind, and the stop that fits each:
// velinto-rt's monitor records on disk, monitor-family processes in the tabs' process
// trees, orphaned loops, watchers, servers and transfers, and the Pi watchers' leases.
//
//   auto items = zuzi::discoverBackgroundMonitors(snapshot, agentDir);   // never fails
//   zuzi::stopBackgroundMonitor(items.front(), /*force=*/false);          // throws CommandFailure
//
// Both block on the file system and on /proc; run them off the GUI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/command/telemetry.hpp"

namespace velinto::command::zuzi {

struct BackgroundMonitorItem {
  enum class Source { velintoRuntime, piProcessMonitor, recurringProcess };

  std::string id;
  Source source = Source::recurringProcess;
  std::string kindLabel;
  std::string title;
  std::optional<std::string> command{};
  std::optional<std::string> detail{};
  std::optional<int> pid{};
  std::optional<int> pgid{};
  std::int64_t startSec = 0;
  std::optional<std::string> processName{};
  std::optional<std::string> threadId{};
  std::optional<base::Uuid> surfaceId{};
  std::optional<base::Uuid> workspaceId{};
  std::optional<std::string> controlPath{};
  std::int64_t memoryBytes = 0;
  double cpuPercent = 0;
  friend bool operator==(const BackgroundMonitorItem&, const BackgroundMonitorItem&) = default;
};

std::vector<BackgroundMonitorItem> discoverBackgroundMonitors(const TelemetrySnapshot& telemetry,
                                                              const std::optional<std::string>& agentDir);

void stopBackgroundMonitor(const BackgroundMonitorItem& item, bool force);

// True when another open file holds a lock on `path` that excludes an exclusive one.
bool isFileFlockHeld(const std::string& path);

}  // namespace velinto::command::zuzi
