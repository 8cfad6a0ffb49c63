// The window's command vocabulary: `AppCommand` (what a menu item or a view asks the
// workspace window to do) and the app's named notifications ("velinto." family), posted
// through one main-thread notification centre that views observe. Qt-free.
//
//   auto sub = NotificationCenter::shared().observe(names::kAppCommand, [](const Notification& n) {
//     if (n.command == AppCommand::closeTab()) closeCurrentTab(); });
//   AppCommand::nextTab().post();
#pragma once

#include "base/observer.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velinto::shell {

namespace names {
inline constexpr const char* kToggleSettings = "velinto.toggleSettings";
inline constexpr const char* kOpenMonitor = "velinto.openMonitor";
inline constexpr const char* kSyncZUziSessions = "velinto.syncZUziSessions";
inline constexpr const char* kImportSessions = "velinto.importSessions";
inline constexpr const char* kSyncFromIDE = "velinto.syncFromIDE";
inline constexpr const char* kOpenSyncSettings = "velinto.openSyncSettings";
inline constexpr const char* kOpenGuide = "velinto.openGuide";
inline constexpr const char* kOpenReadinessWizard = "velinto.openReadinessWizard";
inline constexpr const char* kOpenBugReport = "velinto.openBugReport";
inline constexpr const char* kAppCommand = "velinto.appCommand";
}  // namespace names

struct AppCommand {
  enum class Kind {
    tab, workspace, closeTab, reopenTab, nextTab, previousTab, closeFinishedTabs, newSupervisor,
    newWorkspace, closeWorkspace, renameWorkspace, nextWorkspace, previousWorkspace,
    toggleSidebar, toggleInspector, toggleTerminal, showConversation, showBoard, showSkills,
    showMonitor, showTeam, importChats, search, reload,
  };
  Kind kind = Kind::reload;
  int index = 0;  // only for tab and workspace (zero-based)

  static AppCommand tab(int i) { return {Kind::tab, i}; }
  static AppCommand workspace(int i) { return {Kind::workspace, i}; }
  static AppCommand of(Kind k) { return {k, 0}; }
  static AppCommand closeTab() { return of(Kind::closeTab); }
  static AppCommand nextTab() { return of(Kind::nextTab); }

  // Posts kAppCommand with this command on the shared centre.
  void post() const;
  // The case name, e.g. "closeTab" or "tab(2)": for logs and tests.
  std::string describe() const;

  friend bool operator==(const AppCommand& a, const AppCommand& b) {
    return a.kind == b.kind && (a.kind != Kind::tab && a.kind != Kind::workspace ? true : a.index == b.index);
  }
};

struct Notification {
  std::string name;
  std::string object;                 // e.g. the import client kind of kSyncFromIDE
  std::optional<AppCommand> command;  // the "command" user info of kAppCommand
};

// Delivers a posted notification synchronously, on the posting thread (the main thread),
// to every observer of its name. Nothing is queued when nobody observes.
class NotificationCenter {
 public:
  static NotificationCenter& shared();

  [[nodiscard]] base::Subscription observe(const std::string& name, std::function<void(const Notification&)> f);
  void post(const Notification& n);
  void post(const std::string& name, std::string object = {}) { post(Notification{name, std::move(object), {}}); }

 private:
  base::Signal<Notification>& signalFor(const std::string& name);
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<base::Signal<Notification>>> signals_;
};

}  // namespace velinto::shell
