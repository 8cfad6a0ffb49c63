#include "app_command.hpp"

namespace velinto::shell {
namespace {

constexpr const char* kKindNames[] = {
    "tab", "workspace", "closeTab", "reopenTab", "nextTab", "previousTab", "closeFinishedTabs",
    "newSupervisor", "newWorkspace", "closeWorkspace", "renameWorkspace", "nextWorkspace",
    "previousWorkspace", "toggleSidebar", "toggleInspector", "toggleTerminal", "showConversation",
    "showBoard", "showSkills", "showMonitor", "showTeam", "importChats", "search", "reload",
};

}  // namespace

void AppCommand::post() const {
  NotificationCenter::shared().post(Notification{names::kAppCommand, {}, *this});
}

std::string AppCommand::describe() const {
  std::string name = kKindNames[static_cast<int>(kind)];
  if (kind == Kind::tab || kind == Kind::workspace) name += "(" + std::to_string(index) + ")";
  return name;
}

NotificationCenter& NotificationCenter::shared() {
  static NotificationCenter centre;
  return centre;
}

base::Signal<Notification>& NotificationCenter::signalFor(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& slot = signals_[name];
  if (!slot) slot = std::make_unique<base::Signal<Notification>>();
  return *slot;
}

base::Subscription NotificationCenter::observe(const std::string& name, std::function<void(const Notification&)> f) {
  return signalFor(name).subscribe(std::move(f));
}

void NotificationCenter::post(const Notification& n) { signalFor(n.name).emit(n); }

}  // namespace velinto::shell
