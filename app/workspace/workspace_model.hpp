// WorkspaceModel: what the main window's rail and tab strip show for the visible
// organisation profile: the published workspaces and their tabs (the app's own tabs from
// the terminal host merged with workspaces mirrored from zuzi and saved sessions), the
// selection, notices, closed-tab history and telemetry. It lives on the main executor and
// announces each field that changed through one signal; fields marked "guarded" below stay
// silent when a write stores an equal value.
//
//   WorkspaceModel model(main, defaults, hostServices);
//   auto sub = model.onChanged([&](workspace::Field f) { if (f == Field::workspaces) rail.redraw(); });
//   model.selectTab(1, std::nullopt);   // next tab
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/command/background_monitors.hpp"
#include "app/command/saved_workspaces.hpp"
#include "app/command/zuzi_records.hpp"
#include "app/settings/account_host.hpp"
#include "app/settings/defaults_store.hpp"
#include "app/terminal/terminal_host.hpp"
#include "app/workspace/executor_bindings.hpp"
#include "base/cancel.hpp"
#include "base/executor.hpp"
#include "base/observer.hpp"
#include "base/uuid.hpp"

namespace velinto::workspace {

using command::zuzi::BackgroundMonitorItem;
using command::zuzi::Pane;
using command::zuzi::Surface;
using command::zuzi::TelemetrySnapshot;
using command::zuzi::Workspace;
using settings::OrganizationProfile;
using terminal::OwnedSurface;
using terminal::TerminalHost;

// The observable fields, in declaration order.
enum class Field {
  workspaces,
  discoveredWorkspaces,
  discoveredSurfaceCwds,
  observedSurfaceCwds,
  syncedProfiles,
  zuziSyncOffer,
  executorBindingsRevision,
  zuziSyncNotice,
  zuziSyncProblem,
  visibleProfile,
  refreshGeneration,
  zuziSyncGeneration,
  selectionByProfile,
  selected,
  selectedSurface,
  error,
  loading,
  telemetry,
  activeMonitors,
  closedTabs,
  undoOffer,
  undoBatch,
  hiddenMirrorTabs,
  closingBatch,
};

// One closed tab, kept in memory so the close can be undone.
struct ClosedTab {
  base::Uuid id;
  base::Uuid workspaceId;
  std::string title;                       // the display title when it closed
  std::optional<OwnedSurface> record;      // none for a mirror tab
  std::optional<ExecutorBinding> binding;  // the binding stored for it then
};

struct ZUziSyncOffer {
  enum class Kind { sessions, appIsOpen };
  Kind kind = Kind::sessions;
  int workspaces = 0;  // sessions only: what a synchronisation would bring in
  int surfaces = 0;
  friend bool operator==(const ZUziSyncOffer&, const ZUziSyncOffer&) = default;
};

struct ProfileSelection {
  std::optional<base::Uuid> workspace;
  std::optional<base::Uuid> surface;
  friend bool operator==(const ProfileSelection&, const ProfileSelection&) = default;
};

// A conversation thread's lease that the window moved from a tab it then closed.
struct LeaseMove {
  std::string threadId;
  std::string slug;
  std::int64_t epoch = 0;
  std::optional<std::string> agentDir;
};

enum class ActivityState { working, waiting, error, done, idle };

struct SessionIdentity {
  std::string slug;
  std::optional<std::string> name;
};

// What the model needs of the rest of the app. Every member may be left empty: the model
// then behaves as if the service had nothing to say (no identity, no quenchet folder, ...).
struct WorkspaceServices {
  // The identity-service folder that commands of a profile use (team model).
  std::function<std::optional<std::string>(const OrganizationProfile&)> commandQuenchetDir;
  // The profile the terminal host runs for; empty: the host follows the visible profile.
  std::function<std::optional<OrganizationProfile>()> hostActiveProfile;
  // Session titles and journal titles of tabs, for display titles.
  std::function<std::optional<SessionIdentity>(const base::Uuid&)> sessionIdentity;
  std::function<std::optional<std::string>(const base::Uuid&)> journalTitle;
  // Starts a native agent session in a new tab of `workspaceId` (upper-case UUID text) and
  // returns its id (upper-case UUID text); throws with a sentence when it cannot.
  std::function<std::string(const std::string& workspaceId, const std::string& cwd,
                            const std::optional<std::string>& agentDir, const std::optional<std::string>& briselBind,
                            const std::optional<std::string>& quenchetDir)>
      launchNativeSession;
  // Stopping a tab's work outside the model: the control endpoint's background turn, an
  // external agent session, the tab's busy marks, its activity state (working, waiting, ...).
  std::function<void(const base::Uuid&)> cancelBackground;
  std::function<void(const base::Uuid&)> cancelExternalSession;
  std::function<void(const base::Uuid&)> clearSurfaceBusy;
  std::function<ActivityState(const base::Uuid& surface, const base::Uuid& workspace)> surfaceState;
  // Sends the interrupt keys to a zuzi tab; false when they did not arrive. Called off the
  // main executor. Empty: zuzi is absent here, so nothing arrives.
  std::function<bool(const base::Uuid& surface, const std::optional<base::Uuid>& workspace,
                     const std::optional<command::zuzi::AgentCLI>& agent)>
      sendZUziInterrupt;
  // Reading zuzi and the saved sessions (default: the live tree, then the agent folder's
  // saved workspaces); throws zuzi's automation errors or a failure with a sentence.
  std::function<command::zuzi::SyncableWorkspaces(const std::optional<std::string>& agentDir,
                                                  const std::set<base::Uuid>& excluded, bool includeSaved,
                                                  bool askForAutomation)>
      syncableWorkspaces;
  // Folders of mirrored tabs on which an external agent runs (session import); called off
  // the main executor.
  std::function<std::map<base::Uuid, std::string>(const std::vector<Surface>& tabs,
                                                  const std::optional<std::string>& agentDir)>
      resolveLiveZUziCwds;
  std::function<void(const OrganizationProfile&)> reprobeEcosystem;
  std::function<void(bool)> setZUziAutomationDenied;  // the readiness store's memory of a refusal
  // The folders the user remembered, for the recent project folders (ProjectFolders).
  std::function<std::vector<std::filesystem::path>()> bookmarkedFolderURLs;
  // Runs velinto-rt with `arguments` for an agent folder; throws with a sentence on failure.
  // Called off the main executor.
  std::function<void(const std::vector<std::string>& arguments, const std::optional<std::string>& agentDir,
                     double timeoutSeconds)>
      runtimeCall;
};

class WorkspaceModel {
 public:
  static constexpr size_t kClosedTabLimit = 20;
  static constexpr const char* kMismatchError =
      "Some sessions use a different service configuration. Their work remains available in the original profile.";

  // Creates the terminal host (which restores its persisted tabs); reads nothing else and
  // starts nothing. `defaults` must outlive the model.
  WorkspaceModel(base::Executor& main, settings::DefaultsStore& defaults, terminal::TerminalHostServices hostServices,
                 WorkspaceServices services = {});
  ~WorkspaceModel();
  WorkspaceModel(const WorkspaceModel&) = delete;
  WorkspaceModel& operator=(const WorkspaceModel&) = delete;

  [[nodiscard]] base::Subscription onChanged(std::function<void(Field)> f) { return changed_.subscribe(std::move(f)); }

  // Observable fields.
  const std::vector<Workspace>& workspaces() const { return workspaces_; }
  const std::optional<ZUziSyncOffer>& zuziSyncOffer() const { return zuziSyncOffer_; }
  int executorBindingsRevision() const { return executorBindingsRevision_; }
  const std::optional<std::string>& zuziSyncNotice() const { return zuziSyncNotice_; }
  const std::optional<std::string>& zuziSyncProblem() const { return zuziSyncProblem_; }
  const std::optional<base::Uuid>& selected() const { return selected_; }
  const std::optional<base::Uuid>& selectedSurface() const { return selectedSurface_; }
  const std::optional<std::string>& error() const { return error_; }
  bool loading() const { return loading_; }
  const TelemetrySnapshot& telemetry() const { return telemetry_; }
  const std::vector<BackgroundMonitorItem>& activeMonitors() const { return activeMonitors_; }
  const std::vector<ClosedTab>& closedTabs() const { return closedTabs_; }
  const std::optional<ClosedTab>& undoOffer() const { return undoOffer_; }
  const std::vector<ClosedTab>& undoBatch() const { return undoBatch_; }
  const std::optional<OrganizationProfile>& visibleProfile() const { return visibleProfile_; }
  int refreshGeneration() const { return refreshGeneration_; }
  const std::set<base::Uuid>& hiddenMirrorTabs() const { return hiddenMirrorTabs_; }

  // Fields the window's own actions write too.
  void setSelected(std::optional<base::Uuid> id) { assignGuarded(selected_, std::move(id), Field::selected); }
  void setSelectedSurface(std::optional<base::Uuid> id) {
    assignGuarded(selectedSurface_, std::move(id), Field::selectedSurface);
  }
  void setError(std::optional<std::string> text) { assignGuarded(error_, std::move(text), Field::error); }
  void setZUziSyncNotice(std::optional<std::string> text) {
    assignGuarded(zuziSyncNotice_, std::move(text), Field::zuziSyncNotice);
  }
  void setZUziSyncProblem(std::optional<std::string> text) {
    assignGuarded(zuziSyncProblem_, std::move(text), Field::zuziSyncProblem);
  }
  void setExecutorBindingsRevision(int value) {
    assignGuarded(executorBindingsRevision_, value, Field::executorBindingsRevision);
  }

  // Plain fields: not observed.
  TerminalHost& host() { return *host_; }
  const TerminalHost& host() const { return *host_; }
  std::map<base::Uuid, LeaseMove>& leaseMoves() { return leaseMoves_; }
  ExecutorBindingStore& executorBindings() { return bindings_; }

  // The folder of a tab: the host's record, then what the window observed, then what the
  // agent folder's session inventory says.
  std::optional<std::string> surfaceCwd(const std::optional<base::Uuid>& id) const;

  // Derived values, computed on every read.
  const Workspace* workspace() const;
  const Surface* surface() const;
  bool showsProfile(const OrganizationProfile& profile) const;
  bool isZUziSynced(const OrganizationProfile& profile) const;

  // Selection and navigation.
  void select(const Workspace& workspace);
  void selectHome();
  bool selectSessionSurface(const std::optional<std::string>& workspaceId, const std::optional<std::string>& surfaceId);
  void selectTab(std::optional<int> offset, std::optional<int> index);
  void selectWorkspace(std::optional<int> offset, std::optional<int> index);

  // Rebuilds `workspaces` from the host's tabs of the visible profile and the mirrored
  // workspaces, then repairs the selection.
  void publishWorkspaces();

  // Workspaces: titles, management, creation and closing.
  static std::string workspaceTitleKey(const base::Uuid& workspaceId, const OrganizationProfile& profile);
  static std::string keepWorkspacesEmptyKey(const OrganizationProfile& profile);
  bool canManageWorkspace(const base::Uuid& workspaceId, const OrganizationProfile& profile) const;
  void setWorkspaceTitle(const base::Uuid& workspaceId, const std::string& title, const OrganizationProfile& profile);
  void renameWorkspace(const base::Uuid& workspaceId, const std::string& title, const OrganizationProfile& profile);
  std::string displayTitle(const Surface& surface) const;
  // The new workspace's id, or none after setting `error`.
  std::optional<base::Uuid> createWorkspace(const std::optional<std::string>& cwd, const OrganizationProfile& profile);
  using StopAction = std::function<void(const base::Uuid&)>;
  void closeWorkspace(const base::Uuid& workspaceId, const OrganizationProfile& profile, const StopAction& stop);
  void removeNativeSurface(const base::Uuid& id);
  std::set<base::Uuid> retainedSurfaceIds() const;

  // Closing tabs and undo.
  std::optional<ClosedTab> closeTab(const base::Uuid& id, const StopAction& stop);
  std::vector<ClosedTab> closeTabs(const std::vector<base::Uuid>& ids, const StopAction& stop);
  void reopenTab(std::optional<ClosedTab> record = std::nullopt);
  void undoClose(const ClosedTab& record);
  // The toast's timer: clears the offer when it still names `id`.
  void expireUndoOffer(const base::Uuid& id);

  // Process telemetry: sampled (with the background monitors) off the main executor and
  // applied on it, unless a workspace refresh or another tab selection came in between or
  // `cancel` was raised. `done` runs on the main executor either way.
  void refreshTelemetry(std::optional<int> sessionPid, base::CancelToken cancel = {}, std::function<void()> done = {});
  const command::zuzi::SurfaceTelemetry* currentSurfaceTelemetry() const;
  const command::zuzi::WorkspaceTelemetry* currentWorkspaceTelemetry() const;

  // Stopping sessions, child processes, monitors and idle helpers. Each reports a one-line
  // status text through `done` (on the main executor) after the closing telemetry refresh.
  using StatusDone = std::function<void(const std::string&)>;
  void stopSession(const base::Uuid& surface, const StopAction& cancelNativeTurns, bool forceKillChildren,
                   StatusDone done);
  void stopActiveSessions(const Workspace& workspace, const StopAction& cancelNativeTurns, StatusDone done);
  void killChildProcesses(const base::Uuid& surface, bool force, bool includeDetachedRoots, StatusDone done);
  // `done` gets none on success, else the stop's error sentence (and then no refresh ran).
  void stopMonitor(const BackgroundMonitorItem& item, bool force,
                   std::function<void(const std::optional<std::string>&)> done);
  void stopAllMonitors(const std::optional<base::Uuid>& workspace, bool force, StatusDone done);
  void reapIdleHelpersInWorkspace(const base::Uuid& workspace, StatusDone done);
  void reapIdleHelpersOn(const base::Uuid& surface, StatusDone done);

  // Refresh for a profile (the window calls it on show, reload and profile change), and the
  // user's synchronisation with zuzi. `done` runs on the main executor at the end; a
  // synchronisation reports whether it ran to its end as the newest operation.
  void refresh(const OrganizationProfile& profile, bool autoSyncZUzi, bool probeZUziOffer,
               std::function<void()> done = {});
  void syncFromZUzi(const OrganizationProfile& profile, bool selectSynced, bool includeSaved,
                    std::function<void(bool)> done = {});
  void disconnectZUziSync(const OrganizationProfile& profile, std::function<void()> done = {});
  const std::set<base::Uuid>& syncedProfiles() const { return syncedProfiles_; }

  // Moving tabs, per-tab keys, noted folders and recent project folders.
  std::vector<Workspace> moveDestinations(const base::Uuid& tab, const base::Uuid& from,
                                          const OrganizationProfile& profile) const;
  bool moveSurface(const base::Uuid& tab, const base::Uuid& from, const base::Uuid& to,
                   const OrganizationProfile& profile);
  // "<workspace the tab came from>/<tab>", upper-case UUID texts, "-" for a missing part.
  std::string surfaceKey(const std::optional<base::Uuid>& workspace, const std::optional<base::Uuid>& surface) const;
  void noteSurfaceCwd(const std::optional<std::string>& path, const std::optional<base::Uuid>& tab);
  std::vector<std::filesystem::path> recentProjectFolderURLs(const std::optional<std::string>& currentCwd,
                                                             const std::optional<std::string>& projectsHomePath,
                                                             int limit) const;

  // Sources that refresh and synchronisation fill; exposed for the window's ports and tests.
  void setVisibleProfile(std::optional<OrganizationProfile> profile) {
    assignGuarded(visibleProfile_, std::move(profile), Field::visibleProfile);
  }
  void setDiscoveredWorkspaces(std::vector<Workspace> list) {
    assign(discoveredWorkspaces_, std::move(list), Field::discoveredWorkspaces);
  }
  void setDiscoveredSurfaceCwds(std::map<base::Uuid, std::string> cwds) {
    assignGuarded(discoveredSurfaceCwds_, std::move(cwds), Field::discoveredSurfaceCwds);
  }
  const std::map<base::Uuid, std::string>& discoveredSurfaceCwds() const { return discoveredSurfaceCwds_; }
  void noteObservedSurfaceCwd(const base::Uuid& id, const std::string& cwd);

 private:
  template <typename T>
  void assign(T& field, T value, Field f) {
    field = std::move(value);
    changed_.emit(f);
  }
  template <typename T>
  void assignGuarded(T& field, T value, Field f) {
    if (field == value) return;
    field = std::move(value);
    changed_.emit(f);
  }

  struct ZUziResult {
    std::vector<Workspace> workspaces;
    bool isLive = false;
    bool ok = false;
    bool needsConsent = false;
    bool denied = false;
    std::string problem;
  };
  void readZUzi(const std::optional<std::string>& agentDir, std::set<base::Uuid> excluded, bool includeSaved,
                bool askForAutomation, std::function<void(ZUziResult)> then);
  void lookUpSurfaceCwds(const std::optional<std::string>& agentDir, const std::vector<Workspace>& found,
                         std::function<void()> then);
  void endLoading(int generation);
  void startSessionIfEmpty(const OrganizationProfile& profile);

  bool matchesProfile(const OwnedSurface& tab, const OrganizationProfile& profile) const;
  std::optional<std::string> quenchetDir(const OrganizationProfile& profile) const;
  void reopenStep(const std::vector<ClosedTab>& group, const base::Uuid& offered);

  base::Executor& main_;
  settings::DefaultsStore& defaults_;
  WorkspaceServices services_;
  ExecutorBindingStore bindings_;
  // Work started on other threads comes back through here, and only while the model lives.
  struct Alive {
    std::mutex mutex;
    std::condition_variable idle;
    int workers = 0;                 // worker threads still running
    base::Executor* main = nullptr;  // null once the model is gone
  };
  // Runs `body` on a thread of its own; the model's destructor waits for such threads, so
  // none outlives the model (and the process's static state) by surprise.
  static void runWorker(const std::shared_ptr<Alive>& alive, std::function<void()> body);
  std::shared_ptr<Alive> alive_;
  static void postFromWorker(const std::shared_ptr<Alive>& alive, std::function<void()> work);

  std::vector<Workspace> workspaces_;
  std::vector<Workspace> discoveredWorkspaces_;
  std::map<base::Uuid, std::string> discoveredSurfaceCwds_;
  std::map<base::Uuid, std::string> observedSurfaceCwds_;
  std::set<base::Uuid> syncedProfiles_;
  std::optional<ZUziSyncOffer> zuziSyncOffer_;
  int executorBindingsRevision_ = 0;
  std::optional<std::string> zuziSyncNotice_;
  std::optional<std::string> zuziSyncProblem_;
  std::optional<OrganizationProfile> visibleProfile_;
  int refreshGeneration_ = 0;
  std::optional<int> zuziSyncGeneration_;
  std::map<base::Uuid, ProfileSelection> selectionByProfile_;
  std::optional<base::Uuid> selected_;
  std::optional<base::Uuid> selectedSurface_;
  std::optional<std::string> error_;
  bool loading_ = false;
  TelemetrySnapshot telemetry_;
  std::vector<BackgroundMonitorItem> activeMonitors_;
  std::unique_ptr<TerminalHost> host_;
  std::vector<ClosedTab> closedTabs_;
  std::optional<ClosedTab> undoOffer_;
  std::vector<ClosedTab> undoBatch_;
  std::map<base::Uuid, LeaseMove> leaseMoves_;
  std::set<base::Uuid> hiddenMirrorTabs_;
  bool closingBatch_ = false;

  base::Signal<Field> changed_;
};

// Upper-case UUID text of the host's native workspace, and the id itself.
base::Uuid nativeWorkspaceId();

}  // namespace velinto::workspace
