// The GPU queue as agents see it through "velinto_gpu_queue": who holds the GPU lock of
// kestrum-gpu-lock and for how long, which lock-tool processes wait for it (oldest first),
// and which GPU users run outside it. Read-only; computed afresh on every call.
//
//   auto snapshot = GpuQueueSnapshot::read();            // never fails
//   std::string json = gpuQueueAnswer(snapshot, isLockToolInstalled());
//
// read() runs `kestrum-gpu-lock status` (at most 3 s) and walks /proc: call it where a
// short block is acceptable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velinto::control {

struct GpuQueueEntry {
  int pid = 0;
  std::string name;
  std::string command;
  std::optional<std::int64_t> since;  // seconds since 1970: the start, or when it took the lock
  friend bool operator==(const GpuQueueEntry&, const GpuQueueEntry&) = default;
};

struct GpuQueueSnapshot {
  std::optional<GpuQueueEntry> holder;
  std::optional<double> heldSeconds;
  std::optional<double> holderCPUSeconds;
  std::vector<GpuQueueEntry> waiting;
  std::vector<GpuQueueEntry> outside;
  std::string lockPath = "/tmp/kestrum-gpu.lock";
  friend bool operator==(const GpuQueueSnapshot&, const GpuQueueSnapshot&) = default;

  // The lock status of the default lock file (KESTRUM_GPU_LOCK, else the path above) and
  // the running lock-tool processes; the empty snapshot when the status cannot be read.
  static GpuQueueSnapshot read();
};

// The pieces of read(), apart so they can be checked without a machine's processes.
// A kestrum-gpu-lock process from its argument words (program first) and start time, or
// none unless its subcommand is "run" or "wait".
std::optional<GpuQueueEntry> lockRunner(int pid, const std::vector<std::string>& words, std::optional<std::int64_t> since);
// The snapshot from the tool's status document and the runners, at time `now`; the empty
// snapshot when the document cannot be read. `parentOf` gives a process's parent: the
// runner that started the holding job belongs to the holder, not to the waiting.
GpuQueueSnapshot buildGpuQueueSnapshot(const std::string& statusJson, const std::vector<GpuQueueEntry>& runners,
                                       std::int64_t now, const std::function<std::optional<int>(int)>& parentOf = {});

// The tool's answer as compact JSON: {"holder"?, "installed_command", "lock_path",
// "outside_lock", "waiting"}, each entry {"command", "name", "pid", "since"?} with "since"
// in UTC ISO 8601 (the holder also "held_seconds" when known).
std::string gpuQueueAnswer(const GpuQueueSnapshot& snapshot, bool lockToolInstalled);

// False only when the app has its own kestrum-gpu-lock (beside its executable) and none is
// installed as ~/.local/bin/kestrum-gpu-lock for jobs started from other terminals.
bool isLockToolInstalled();

}  // namespace velinto::control
