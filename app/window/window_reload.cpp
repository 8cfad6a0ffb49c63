#include "window_reload.hpp"

#include <memory>

namespace velinto::window {

ZUziReloadOptions zuziReloadOptions(const std::string& effectiveMode, bool offerDismissedThisLaunch) {
  return {effectiveMode == "auto", effectiveMode != "manual" && !offerDismissedThisLaunch};
}

namespace {

// Calls `step` with a continuation, or goes on at once when the step is not there.
void then(const std::function<void(std::function<void()>)>& step, std::function<void()> next) {
  if (step) step(std::move(next));
  else next();
}

}  // namespace

void reloadWindow(WindowState& state, ReloadSteps steps, std::function<void()> done) {
  auto s = std::make_shared<ReloadSteps>(std::move(steps));
  auto finish = [&state, done = std::move(done)] {
    state.raiseReadEpoch();
    if (done) done();
  };
  auto external = [s, finish] { then(s->syncExternalSession, finish); };
  auto team = [s, external] { then(s->refreshTeam, external); };
  auto prune = [s, team] {
    const bool failed = s->workspaceReadFailed && s->workspaceReadFailed();
    const bool any = s->hasWorkspaces && s->hasWorkspaces();
    if (!failed && any && s->retainedSurfaces && s->pruneSurfaces) s->pruneSurfaces(s->retainedSurfaces());
    team();
  };
  auto readiness = [s, prune] { then(s->refreshReadiness, prune); };
  const ZUziReloadOptions options = zuziReloadOptions(s->effectiveZUziMode, state.zuziPromptDismissedThisLaunch());
  if (s->refreshWorkspaces) s->refreshWorkspaces(options, readiness);
  else readiness();
}

}  // namespace velinto::window
