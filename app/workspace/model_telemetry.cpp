// The model's process telemetry: a sample of the published tabs' process trees and the
// background monitors found with it, taken on a worker thread so the main executor only
// gathers the inputs and stores the result.
#include <thread>

#include "app/workspace/uuid_text.hpp"
#include "app/workspace/workspace_model.hpp"

namespace velinto::workspace {

namespace zuzi = command::zuzi;

void WorkspaceModel::refreshTelemetry(std::optional<int> sessionPid, base::CancelToken cancel,
                                      std::function<void()> done) {
  const int generation = refreshGeneration_;
  const auto surfaceAtStart = selectedSurface_;

  std::map<base::Uuid, base::Uuid> known;  // a tab listed twice belongs to the later workspace
  for (const auto& w : workspaces_)
    for (const auto& pane : w.panes)
      for (const auto& s : pane.surfaces) known[s.id] = w.id;
  std::map<base::Uuid, zuzi::OwnedPtyRoot> roots;
  for (const auto& [surfaceId, workspaceId, pid] : host_->ptyRootPids()) {
    auto sid = parseUuid(surfaceId);
    auto wid = parseUuid(workspaceId);
    if (sid && wid) roots[*sid] = zuzi::OwnedPtyRoot{*wid, static_cast<int>(pid)};
  }
  std::optional<zuzi::SelectedSession> session;
  if (selectedSurface_ && sessionPid) session = zuzi::SelectedSession{*selectedSurface_, *sessionPid};
  const auto agentDir = visibleProfile_ ? visibleProfile_->agentDir : std::nullopt;

  runWorker(alive_, [this, alive = alive_, known = std::move(known), roots = std::move(roots), session,
               agentDir, generation, surfaceAtStart, cancel, done = std::move(done)]() mutable {
    auto snapshot = zuzi::telemetry(roots, known, session);
    auto monitors = zuzi::discoverBackgroundMonitors(snapshot, agentDir);
    postFromWorker(alive, [this, alive, snapshot = std::move(snapshot), monitors = std::move(monitors), generation,
                surfaceAtStart, cancel, done = std::move(done)]() mutable {
      if (!alive->main) return;
      if (!cancel.cancelled() && refreshGeneration_ == generation && selectedSurface_ == surfaceAtStart) {
        assignGuarded(telemetry_, std::move(snapshot), Field::telemetry);
        assignGuarded(activeMonitors_, std::move(monitors), Field::activeMonitors);
      }
      if (done) done();
    });
  });
}

const zuzi::SurfaceTelemetry* WorkspaceModel::currentSurfaceTelemetry() const {
  if (!selectedSurface_) return nullptr;
  auto it = telemetry_.surfaces.find(*selectedSurface_);
  return it == telemetry_.surfaces.end() ? nullptr : &it->second;
}

const zuzi::WorkspaceTelemetry* WorkspaceModel::currentWorkspaceTelemetry() const {
  if (!selected_) return nullptr;
  auto it = telemetry_.workspaces.find(*selected_);
  return it == telemetry_.workspaces.end() ? nullptr : &it->second;
}

}  // namespace velinto::workspace
