// The window's full refresh: the workspaces and tabs of the active profile (with zuzi's),
// readiness, the organisation, per-tab state of tabs that are gone, the shown external
// session, and last the read epoch, which restarts the window's keyed work. The steps
// run one after another on the main executor; each step's owner does its own work and
// reports its own failures.
//
//   reloadWindow(state, steps, [] { /* the read epoch was raised */ });
#pragma once

#include "app/window/window_state.hpp"

#include <functional>
#include <set>
#include <string>

namespace velinto::window {

// zuzi's part of a reload, from the effective sync mode ("ask", "auto" or "manual").
struct ZUziReloadOptions {
  bool autoSync = false;
  bool probeOffer = false;
  friend bool operator==(const ZUziReloadOptions&, const ZUziReloadOptions&) = default;
};
ZUziReloadOptions zuziReloadOptions(const std::string& effectiveMode, bool offerDismissedThisLaunch);

// Each asynchronous step calls its `done` on the main executor when it is over.
struct ReloadSteps {
  std::string effectiveZUziMode;
  std::function<void(ZUziReloadOptions, std::function<void()> done)> refreshWorkspaces;
  std::function<void(std::function<void()> done)> refreshReadiness;
  // After the workspace read: whether it failed, and every tab still there.
  std::function<bool()> workspaceReadFailed;
  std::function<bool()> hasWorkspaces;
  std::function<std::set<std::string>()> retainedSurfaces;
  std::function<void(const std::set<std::string>& live)> pruneSurfaces;  // conversation and drafts
  std::function<void(std::function<void()> done)> refreshTeam;
  std::function<void(std::function<void()> done)> syncExternalSession;
};

// Runs the steps in order; prunes only after a read without error that found a workspace,
// so a failed or empty read never discards drafts or per-tab state.
void reloadWindow(WindowState& state, ReloadSteps steps, std::function<void()> done = {});

}  // namespace velinto::window
