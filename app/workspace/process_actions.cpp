// Stopping what runs in tabs: the interrupt keystroke that fits the tab's agent, signals to
// a tab's child processes, background monitors, and idle MCP/browser helpers. Every action
// answers with one line of status text after it refreshed the telemetry.
#include <chrono>
#include <thread>

#include "app/command/process_signals.hpp"
#include "app/workspace/workspace_model.hpp"

namespace velinto::workspace {

namespace zuzi = command::zuzi;

namespace {

enum class InterruptKey { ctrlC, escape, doubleEscape };

InterruptKey interruptFor(const std::optional<zuzi::AgentCLI>& agent) {
  if (!agent) return InterruptKey::ctrlC;
  switch (*agent) {
    case zuzi::AgentCLI::cursor:
    case zuzi::AgentCLI::ostrel:
    case zuzi::AgentCLI::aider:
    case zuzi::AgentCLI::goose:
      return InterruptKey::ctrlC;
    case zuzi::AgentCLI::opencode:
      return InterruptKey::doubleEscape;
    default:
      return InterruptKey::escape;
  }
}

std::string plural(int n, const std::string& one, const std::string& suffix) {
  return std::to_string(n) + " " + one + (n == 1 ? "" : suffix);
}

std::string reapedText(const zuzi::ReapResult& r) {
  return "Reaped " + plural(r.reaped, "idle helper", "s") + " (" + zuzi::formatBytes(r.freedBytes) + " footprint).";
}

}  // namespace

void WorkspaceModel::stopSession(const base::Uuid& surface, const StopAction& cancelNativeTurns, bool forceKillChildren,
                                 StatusDone done) {
  if (cancelNativeTurns) cancelNativeTurns(surface);
  if (services_.cancelBackground) services_.cancelBackground(surface);
  if (services_.cancelExternalSession) services_.cancelExternalSession(surface);

  const auto entry = telemetry_.surfaces.find(surface);
  const std::optional<zuzi::SurfaceTelemetry> sample =
      entry == telemetry_.surfaces.end() ? std::nullopt : std::optional(entry->second);
  const auto agent = sample ? sample->runningAgent() : std::nullopt;
  const std::string id = surface.str_upper();

  // What happens once the keys went out (or could not): clear the marks, kill children on
  // request, refresh, answer.
  auto finish = [this, surface, id, sample, forceKillChildren, done = std::move(done)](bool delivered) {
    host_->clearProgramStatus(id);
    if (services_.clearSurfaceBusy) services_.clearSurfaceBusy(surface);
    std::string suffix;
    if (forceKillChildren && sample) {
      auto result = zuzi::terminateSurfaceChildren(*sample, false, false);
      if (result.killed > 0) suffix = " \u00B7 stopped " + plural(result.killed, "child", "ren");
    }
    const std::string text = std::string(delivered ? "Sent stop signal to session" : "Stopped session") + suffix;
    refreshTelemetry(std::nullopt, {}, [done, text] {
      if (done) done(text);
    });
  };

  if (host_->hasChild(id)) {
    switch (interruptFor(agent)) {
      case InterruptKey::ctrlC:
        finish(host_->send("\x03", id));
        return;
      case InterruptKey::escape:
        finish(host_->send("\x1b", id));
        return;
      case InterruptKey::doubleEscape: {
        const bool first = host_->send("\x1b", id);
        runWorker(alive_, [alive = alive_, this, id, first, finish = std::move(finish)]() mutable {
          std::this_thread::sleep_for(std::chrono::milliseconds(120));
          postFromWorker(alive, [alive, this, id, first, finish = std::move(finish)]() mutable {
            if (!alive->main) return;
            const bool second = host_->send("\x1b", id);
            finish(first && second);
          });
        });
        return;
      }
    }
  }
  if (host_->surface(id)) {  // owned without a terminal, e.g. a native conversation
    finish(false);
    return;
  }
  // A zuzi tab: its workspace from the list, else from the sample.
  std::optional<base::Uuid> workspaceId;
  for (const auto& w : workspaces_) {
    for (const auto& s : w.surfaces())
      if (s.id == surface) workspaceId = w.id;
    if (workspaceId) break;
  }
  if (!workspaceId && sample) workspaceId = sample->workspaceId;
  if (!services_.sendZUziInterrupt) {
    finish(false);
    return;
  }
  runWorker(alive_, [alive = alive_, this, send = services_.sendZUziInterrupt, surface, workspaceId, agent,
               finish = std::move(finish)]() mutable {
    const bool delivered = send(surface, workspaceId, agent);
    postFromWorker(alive, [alive, delivered, finish = std::move(finish)]() mutable {
      if (alive->main) finish(delivered);
    });
  });
}

void WorkspaceModel::stopActiveSessions(const Workspace& workspace, const StopAction& cancelNativeTurns,
                                        StatusDone done) {
  std::vector<base::Uuid> active;
  for (const auto& s : workspace.surfaces()) {
    const auto state = services_.surfaceState ? services_.surfaceState(s.id, workspace.id) : ActivityState::idle;
    if (state == ActivityState::working || state == ActivityState::waiting) active.push_back(s.id);
  }
  if (active.empty()) {
    if (done) done("No active sessions in " + workspace.title + ".");
    return;
  }
  // One after the other: each stop finishes (telemetry included) before the next starts.
  auto next = std::make_shared<std::function<void(size_t)>>();
  *next = [this, active, cancelNativeTurns, done = std::move(done), next](size_t i) {
    if (i == active.size()) {
      if (done) done("Stopped " + plural(static_cast<int>(active.size()), "session", "s") + ".");
      *next = nullptr;  // break the cycle
      return;
    }
    stopSession(active[i], cancelNativeTurns, false, [next, i](const std::string&) {
      if (*next) (*next)(i + 1);
    });
  };
  (*next)(0);
}

void WorkspaceModel::killChildProcesses(const base::Uuid& surface, bool force, bool includeDetachedRoots,
                                        StatusDone done) {
  auto entry = telemetry_.surfaces.find(surface);
  if (entry == telemetry_.surfaces.end()) {
    if (done) done("No active processes found for this session.");
    return;
  }
  const auto result = zuzi::terminateSurfaceChildren(entry->second, force, includeDetachedRoots);
  std::string text;
  if (result.killed > 0) {
    text = "Stopped " + plural(result.killed, "process", "es") + ".";
  } else if (result.failed == 0) {
    text = "No killable child processes found.";
  } else {
    text = "Could not stop " + std::to_string(result.failed) + " process(es).";
  }
  refreshTelemetry(std::nullopt, {}, [done = std::move(done), text] {
    if (done) done(text);
  });
}

void WorkspaceModel::stopMonitor(const BackgroundMonitorItem& item, bool force,
                                 std::function<void(const std::optional<std::string>&)> done) {
  runWorker(alive_, [alive = alive_, this, item, force, done = std::move(done)]() mutable {
    std::optional<std::string> failure;
    try {
      zuzi::stopBackgroundMonitor(item, force);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    postFromWorker(alive, [alive, this, failure, done = std::move(done)]() mutable {
      if (!alive->main) return;
      if (failure) {
        if (done) done(failure);
        return;
      }
      refreshTelemetry(std::nullopt, {}, [done = std::move(done)] {
        if (done) done(std::nullopt);
      });
    });
  });
}

void WorkspaceModel::stopAllMonitors(const std::optional<base::Uuid>& workspace, bool force, StatusDone done) {
  std::vector<BackgroundMonitorItem> chosen;
  for (const auto& item : activeMonitors_)
    if (!workspace || item.workspaceId == workspace) chosen.push_back(item);
  if (chosen.empty()) {
    if (done) done("No active monitors to stop.");
    return;
  }
  // One stop after another, on a worker thread; the count comes back to the main executor.
  runWorker(alive_, [alive = alive_, this, chosen = std::move(chosen), force, done = std::move(done)]() mutable {
    int stopped = 0;
    for (const auto& item : chosen) {
      try {
        zuzi::stopBackgroundMonitor(item, force);
        ++stopped;
      } catch (const std::exception&) {
        // Counted out; the next one follows.
      }
    }
    postFromWorker(alive, [alive, this, stopped, done = std::move(done)]() mutable {
      if (!alive->main) return;
      const std::string text = "Stopped " + plural(stopped, "monitor", "s") + ".";
      refreshTelemetry(std::nullopt, {}, [done = std::move(done), text] {
        if (done) done(text);
      });
    });
  });
}

void WorkspaceModel::reapIdleHelpersInWorkspace(const base::Uuid& workspace, StatusDone done) {
  zuzi::ReapResult total;
  for (const auto& [id, entry] : telemetry_.surfaces) {
    if (entry.workspaceId != workspace) continue;
    auto r = zuzi::reapIdleHelpers(entry);
    total.reaped += r.reaped;
    total.freedBytes += r.freedBytes;
  }
  const std::string text =
      total.reaped >= 1 ? reapedText(total) : "No idle MCP or browser helpers found in this workspace.";
  refreshTelemetry(std::nullopt, {}, [done = std::move(done), text] {
    if (done) done(text);
  });
}

void WorkspaceModel::reapIdleHelpersOn(const base::Uuid& surface, StatusDone done) {
  auto entry = telemetry_.surfaces.find(surface);
  if (entry == telemetry_.surfaces.end()) {
    if (done) done("No process telemetry available for this surface.");
    return;
  }
  const auto r = zuzi::reapIdleHelpers(entry->second);
  const std::string text = r.reaped >= 1 ? reapedText(r) : "No idle MCP or browser helpers found on this surface.";
  refreshTelemetry(std::nullopt, {}, [done = std::move(done), text] {
    if (done) done(text);
  });
}

}  // namespace velinto::workspace
