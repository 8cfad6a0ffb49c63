// Bringing the model up to date for a profile (refresh) and the explicit synchronisation
// with zuzi and the profile's saved sessions. The reads of zuzi, the saved sessions and the
// session inventory run on worker threads; results come back to the main executor and are
// applied only while their generation is still the newest.
#include <thread>

#include "app/command/saved_workspaces.hpp"
#include "app/settings/keychain.hpp"
#include "app/settings/text.hpp"
#include "app/workspace/session_inventory.hpp"
#include "app/workspace/uuid_text.hpp"
#include "app/workspace/workspace_model.hpp"

namespace velinto::workspace {

namespace zuzi = command::zuzi;

namespace {

int tabCount(const std::vector<Workspace>& list) {
  int n = 0;
  for (const auto& w : list)
    for (const auto& pane : w.panes) n += static_cast<int>(pane.surfaces.size());
  return n;
}

}  // namespace

void WorkspaceModel::readZUzi(const std::optional<std::string>& agentDir, std::set<base::Uuid> excluded,
                              bool includeSaved, bool askForAutomation, std::function<void(ZUziResult)> then) {
  auto reader = services_.syncableWorkspaces ? services_.syncableWorkspaces : zuzi::syncableWorkspaces;
  runWorker(alive_, [this, alive = alive_, reader, agentDir, excluded = std::move(excluded), includeSaved, askForAutomation,
               then = std::move(then)]() mutable {
    ZUziResult result;
    try {
      auto found = reader(agentDir, excluded, includeSaved, askForAutomation);
      result.workspaces = std::move(found.workspaces);
      result.isLive = found.isLive;
      result.ok = true;
    } catch (const zuzi::NeedsAutomationConsent&) {
      result.needsConsent = true;
    } catch (const zuzi::AutomationDenied& e) {
      result.denied = true;
      result.problem = e.what();
    } catch (const std::exception& e) {
      result.problem = e.what();
    }
    postFromWorker(alive, [alive, result = std::move(result), then = std::move(then)]() mutable {
      if (alive->main) then(std::move(result));
    });
  });
}

void WorkspaceModel::lookUpSurfaceCwds(const std::optional<std::string>& agentDir, const std::vector<Workspace>& found,
                                       std::function<void()> then) {
  std::vector<Surface> tabs;
  for (const auto& w : found)
    for (const auto& pane : w.panes) tabs.insert(tabs.end(), pane.surfaces.begin(), pane.surfaces.end());
  runWorker(alive_, [this, alive = alive_, live = services_.resolveLiveZUziCwds, agentDir, tabs = std::move(tabs),
               then = std::move(then)]() mutable {
    auto cwds = loadDiscoveredSurfaceCwds(agentDir);
    if (live)
      for (auto& [tab, cwd] : live(tabs, agentDir)) cwds[tab] = std::move(cwd);  // the live process wins
    postFromWorker(alive, [this, alive, cwds = std::move(cwds), then = std::move(then)]() mutable {
      if (!alive->main) return;
      setDiscoveredSurfaceCwds(std::move(cwds));
      setExecutorBindingsRevision(executorBindingsRevision_ + 1);
      then();
    });
  });
}

void WorkspaceModel::endLoading(int generation) {
  if (refreshGeneration_ == generation) assignGuarded(loading_, false, Field::loading);
}

void WorkspaceModel::refresh(const OrganizationProfile& profile, bool autoSyncZUzi, bool probeZUziOffer,
                             std::function<void()> done) {
  if (visibleProfile_ == profile && zuziSyncGeneration_ && *zuziSyncGeneration_ == refreshGeneration_) {
    if (done) done();
    return;
  }
  const int generation = refreshGeneration_ + 1;
  assignGuarded(refreshGeneration_, generation, Field::refreshGeneration);

  if (visibleProfile_ != profile) {
    if (visibleProfile_) {
      auto memory = selectionByProfile_;
      memory[visibleProfile_->id] = ProfileSelection{selected_, selectedSurface_};
      assign(selectionByProfile_, std::move(memory), Field::selectionByProfile);
    }
    setVisibleProfile(profile);
    ProfileSelection restored;
    if (auto it = selectionByProfile_.find(profile.id); it != selectionByProfile_.end()) restored = it->second;
    setSelected(restored.workspace);
    setSelectedSurface(restored.surface);
    assign(workspaces_, {}, Field::workspaces);
    setDiscoveredWorkspaces({});
    assign(zuziSyncOffer_, std::optional<ZUziSyncOffer>(), Field::zuziSyncOffer);
    setZUziSyncNotice(std::nullopt);
    assignGuarded(zuziSyncProblem_, std::optional<std::string>(), Field::zuziSyncProblem);
    setError(std::nullopt);
    TelemetrySnapshot empty;
    empty.sampledAt = std::chrono::system_clock::now();
    assignGuarded(telemetry_, std::move(empty), Field::telemetry);
  }

  assignGuarded(loading_, true, Field::loading);
  if (services_.reprobeEcosystem) services_.reprobeEcosystem(profile);
  std::set<base::Uuid> excluded;
  for (const auto& tab : host_->surfaces())
    if (auto id = parseUuid(tab.id)) excluded.insert(*id);
  const bool synced = syncedProfiles_.contains(profile.id);
  assign(zuziSyncOffer_, std::optional<ZUziSyncOffer>(), Field::zuziSyncOffer);

  // Steps after zuzi: the starter session, publishing, telemetry, the end of loading.
  auto finish = [this, profile, generation, done = std::move(done)]() {
    startSessionIfEmpty(profile);
    publishWorkspaces();
    refreshTelemetry(std::nullopt, {}, [this, generation, done] {
      endLoading(generation);
      if (done) done();
    });
  };

  if (!autoSyncZUzi && !synced && !probeZUziOffer) {
    setDiscoveredWorkspaces({});
    assignGuarded(zuziSyncProblem_, std::optional<std::string>(), Field::zuziSyncProblem);
    finish();
    return;
  }
  const bool mirror = autoSyncZUzi || synced;
  readZUzi(profile.agentDir, std::move(excluded), mirror, false,
           [this, profile, generation, mirror, finish = std::move(finish)](ZUziResult read) mutable {
             if (refreshGeneration_ != generation) {  // a newer refresh or synchronisation took over
               endLoading(generation);
               return;
             }
             if (read.ok && mirror) {
               assignGuarded(zuziSyncProblem_, std::optional<std::string>(), Field::zuziSyncProblem);
               const bool empty = read.workspaces.empty();
               setDiscoveredWorkspaces(read.workspaces);
               if (empty) {
                 setDiscoveredSurfaceCwds({});
               } else {
                 lookUpSurfaceCwds(profile.agentDir, read.workspaces, std::move(finish));
                 return;
               }
             } else if (read.ok) {
               assignGuarded(zuziSyncProblem_, std::optional<std::string>(), Field::zuziSyncProblem);
               setDiscoveredSurfaceCwds({});
               setDiscoveredWorkspaces({});
               const int tabs = tabCount(read.workspaces);
               if (read.isLive && tabs >= 1)
                 assign(zuziSyncOffer_,
                        std::optional(ZUziSyncOffer{ZUziSyncOffer::Kind::sessions,
                                                    static_cast<int>(read.workspaces.size()), tabs}),
                        Field::zuziSyncOffer);
             } else if (read.needsConsent) {
               setDiscoveredWorkspaces({});
               assignGuarded(zuziSyncProblem_, std::optional<std::string>(), Field::zuziSyncProblem);
               assign(zuziSyncOffer_, std::optional(ZUziSyncOffer{ZUziSyncOffer::Kind::appIsOpen, 0, 0}),
                      Field::zuziSyncOffer);
             } else {
               setDiscoveredWorkspaces({});
               assignGuarded(zuziSyncProblem_, std::optional(read.problem), Field::zuziSyncProblem);
             }
             finish();
           });
}

void WorkspaceModel::startSessionIfEmpty(const OrganizationProfile& profile) {
  const auto profileDir = settings::VelintoKeychain::canonicalAgentDir(profile.agentDir);
  for (const auto& tab : host_->surfaces())
    if (settings::VelintoKeychain::canonicalAgentDir(tab.agentDir) == profileDir) return;
  if (!discoveredWorkspaces_.empty() || defaults_.boolean(keepWorkspacesEmptyKey(profile)) == true) return;
  try {
    if (!services_.launchNativeSession) throw command::CommandFailure("Native sessions are not available in this build.");
    services_.launchNativeSession(OwnedSurface::kNativeWorkspaceUUID, settings::homeDirectory(), profile.agentDir,
                                  profile.briselBind, quenchetDir(profile));
  } catch (const std::exception& e) {
    setError(std::string(e.what()));
  }
}

void WorkspaceModel::syncFromZUzi(const OrganizationProfile& profile, bool selectSynced, bool includeSaved,
                                  std::function<void(bool)> done) {
  if (!visibleProfile_) setVisibleProfile(profile);
  if (visibleProfile_ != profile || (zuziSyncGeneration_ && *zuziSyncGeneration_ == refreshGeneration_)) {
    if (done) done(false);
    return;
  }
  const int generation = refreshGeneration_ + 1;
  assignGuarded(refreshGeneration_, generation, Field::refreshGeneration);
  assignGuarded(zuziSyncGeneration_, std::optional(generation), Field::zuziSyncGeneration);
  setZUziSyncNotice(std::nullopt);
  assignGuarded(zuziSyncProblem_, std::optional<std::string>(), Field::zuziSyncProblem);
  assignGuarded(loading_, true, Field::loading);

  auto end = [this, generation, done](bool result) {
    endLoading(generation);
    if (zuziSyncGeneration_ == generation)
      assignGuarded(zuziSyncGeneration_, std::optional<int>(), Field::zuziSyncGeneration);
    if (done) done(result);
  };
  std::set<base::Uuid> excluded;
  for (const auto& tab : host_->surfaces())
    if (auto id = parseUuid(tab.id)) excluded.insert(*id);

  readZUzi(profile.agentDir, std::move(excluded), includeSaved, true,
           [this, profile, generation, selectSynced, includeSaved, end](ZUziResult read) mutable {
             if (refreshGeneration_ != generation) {
               end(false);
               return;
             }
             if (!read.ok) {
               if (read.denied && services_.setZUziAutomationDenied) services_.setZUziAutomationDenied(true);
               assignGuarded(zuziSyncProblem_, std::optional(read.problem.empty() ? std::string("zuzi could not be read.")
                                                                                   : read.problem),
                             Field::zuziSyncProblem);
               end(false);
               return;
             }
             assign(zuziSyncOffer_, std::optional<ZUziSyncOffer>(), Field::zuziSyncOffer);
             assignGuarded(zuziSyncProblem_, std::optional<std::string>(), Field::zuziSyncProblem);
             if (services_.setZUziAutomationDenied) services_.setZUziAutomationDenied(false);
             if (!read.workspaces.empty()) {
               auto synced = syncedProfiles_;
               synced.insert(profile.id);
               assignGuarded(syncedProfiles_, std::move(synced), Field::syncedProfiles);
             }
             setDiscoveredWorkspaces(read.workspaces);
             auto afterTelemetry = [this, generation, end]() mutable { end(refreshGeneration_ == generation); };
             if (read.workspaces.empty()) {
               setDiscoveredSurfaceCwds({});
               publishWorkspaces();
               setZUziSyncNotice(std::string(includeSaved ? "No live zuzi workspaces or saved sessions for this profile."
                                                          : "No live zuzi workspaces."));
               refreshTelemetry(std::nullopt, {}, afterTelemetry);
               return;
             }
             const int n = static_cast<int>(read.workspaces.size());
             const int t = tabCount(read.workspaces);
             std::vector<base::Uuid> candidates;
             for (const auto& w : read.workspaces)
               if (w.id != nativeWorkspaceId()) candidates.push_back(w.id);
             const std::string notice = "Synced " + std::to_string(n) + " workspace" + (n == 1 ? "" : "s") + " (" +
                                        std::to_string(t) + " tab" + (t == 1 ? "" : "s") + ") from " +
                                        (read.isLive ? "zuzi" : "this profile's saved sessions") + ".";
             lookUpSurfaceCwds(profile.agentDir, read.workspaces,
                               [this, notice, candidates, selectSynced, afterTelemetry]() mutable {
                                 publishWorkspaces();
                                 setZUziSyncNotice(notice);
                                 if (selectSynced) {
                                   const Workspace* pick = nullptr;
                                   for (const auto& w : workspaces_) {
                                     if (std::find(candidates.begin(), candidates.end(), w.id) == candidates.end()) continue;
                                     if (w.selected) {
                                       pick = &w;
                                       break;
                                     }
                                     if (!pick) pick = &w;
                                   }
                                   if (pick) select(*pick);
                                 }
                                 refreshTelemetry(std::nullopt, {}, afterTelemetry);
                               });
           });
}

void WorkspaceModel::disconnectZUziSync(const OrganizationProfile& profile, std::function<void()> done) {
  auto synced = syncedProfiles_;
  synced.erase(profile.id);
  assignGuarded(syncedProfiles_, std::move(synced), Field::syncedProfiles);
  setZUziSyncNotice(std::nullopt);
  refresh(profile, false, false, std::move(done));
}

}  // namespace velinto::workspace
