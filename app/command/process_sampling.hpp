// The readers the telemetry is built from: all pids, one process's memory and CPU use
// (CPU as a percentage of one core between two samples of the same process at least
// 50 ms apart), the GPU figures and the holder of the GPU lock.
//
//   auto usage = zuzi::processUsage(pid, startSec, zuzi::monotonicNowNs());
//   if (usage.cpuKnown) show(usage.cpuPercent);
//
// Memory is the proportional set size from smaps_rollup where the kernel lets us read it
// (the closest Linux figure to a physical footprint), else the resident size. There is
// no GPU utilisation reader here: those figures stay absent; processes holding a DRM
// device open count as GPU clients.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velinto::command::zuzi {

std::vector<int> allPids();
std::uint64_t monotonicNowNs();

struct CpuReading {
  double cpuPercent = 0;
  bool cpuKnown = false;
};
// Records a sample of the process in the process-wide CPU history and measures against
// the previous one (none, another start time, or less than 50 ms ago: not known).
CpuReading sampleCpuPercent(int pid, std::int64_t startSec, std::uint64_t cpuNs, std::uint64_t nowNs);

struct ProcessUsage {
  std::int64_t memoryBytes = 0;
  std::int64_t residentBytes = 0;
  double cpuPercent = 0;
  bool cpuKnown = false;
};
ProcessUsage processUsage(int pid, std::int64_t startSec, std::uint64_t nowNs);

struct GpuTelemetry {
  std::optional<double> utilPercent;
  std::optional<std::int64_t> inUseBytes;
  std::set<int> clientPids;
};
GpuTelemetry readGpuTelemetry();

struct GpuLockStatus {
  std::optional<int> holderPid;
  std::optional<int> activePid;
};
// Runs `kestrum-gpu-lock status` only while the lock file has content; every problem
// gives two absent pids. At most 3 seconds.
GpuLockStatus gpuLockStatus();
// Decodes the tool's status document ("locked", "holder_pid", "active_pid").
GpuLockStatus parseGpuLockStatus(const std::string& json);

}  // namespace velinto::command::zuzi
