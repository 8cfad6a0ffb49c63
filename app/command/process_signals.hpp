// Stopping processes shown under a tab, only after verifying who they are. The process is
// opened as a pidfd first, then its owner, start time, parent and name are re-read and
// compared, then the signal goes through the pidfd: a pid reused after the check can
// never receive it. Each process gets exactly one signal (SIGKILL with force, else
// SIGTERM); nothing waits.
//
//   zuzi::terminateProcess(node.pid, tab, /*force=*/false, /*allowRoot=*/false);  // throws CommandFailure
//   auto [killed, failed] = zuzi::terminateSurfaceChildren(tab, false, false);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/command/telemetry.hpp"

namespace velinto::command::zuzi {

// Throws CommandFailure with the refusal sentence; succeeds also when the process ended
// just before the signal.
void signalVerifiedProcess(int pid, std::int64_t expectedStartSec, std::optional<int> expectedParentPid,
                           const std::optional<std::string>& expectedName, bool force, bool killProcessGroup);

void terminateProcess(int pid, const SurfaceTelemetry& surface, bool force, bool allowRoot);

struct TerminateResult {
  int killed = 0;
  int failed = 0;
};
TerminateResult terminateSurfaceChildren(const SurfaceTelemetry& surface, bool force, bool includeDetachedRoots);

struct ReapResult {
  int reaped = 0;
  std::int64_t freedBytes = 0;
};
ReapResult reapIdleHelpers(const SurfaceTelemetry& surface);

// Names never signalled (lower-cased, exact): the session manager, the display server,
// the app, zuzi and the shared engine.
bool isProtectedProcessName(const std::string& name);

}  // namespace velinto::command::zuzi
