#include "menus.hpp"

namespace velinto::shell {
namespace {

using K = AppCommand::Kind;

MenuItem separator() { return MenuItem{}; }

MenuItem command(std::string label, std::string keys, AppCommand c) {
  return MenuItem{std::move(label), std::move(keys), MenuAction{MenuAction::Kind::command, c, {}, {}}, true, {}};
}
MenuItem command(std::string label, std::string keys, K kind) {
  return command(std::move(label), std::move(keys), AppCommand::of(kind));
}
MenuItem notify(std::string label, std::string keys, const char* name, std::string object = {}) {
  return MenuItem{std::move(label), std::move(keys), MenuAction{MenuAction::Kind::notification, {}, name, std::move(object)},
                  true, {}};
}
MenuItem plain(std::string label, std::string keys, MenuAction::Kind kind, bool enabled = true) {
  return MenuItem{std::move(label), std::move(keys), MenuAction{kind, {}, {}, {}}, enabled, {}};
}

// Nine items: 1 to 8 by number, the ninth "Last <noun>"; item n has key <modifier>+n.
MenuItem selectSubmenu(const std::string& noun, const std::string& modifier, K kind) {
  MenuItem sub{"Select " + noun, {}, {}, true, {}};
  for (int n = 1; n <= 9; ++n) {
    std::string label = n == 9 ? "Last " + noun : noun + " " + std::to_string(n);
    AppCommand c = kind == K::tab ? AppCommand::tab(n - 1) : AppCommand::workspace(n - 1);
    sub.submenu.push_back(command(label, modifier + std::to_string(n), c));
  }
  return sub;
}

}  // namespace

std::vector<Menu> buildMenuBar(const MenuContext& context) {
  const bool canCreate = context.workspaceCreation != nullptr;
  std::vector<Menu> bar;

  bar.push_back({"Velinto",
                 {notify("Settings…", "Cmd+,", names::kToggleSettings), separator(),
                  plain("Quit Velinto", "Cmd+Q", MenuAction::Kind::quit)}});

  Menu file{"File", {}};
  file.items.push_back(plain("New conversation…", "Cmd+T", MenuAction::Kind::newConversation, canCreate));
  if (!context.sandboxed) file.items.push_back(plain("New terminal", "", MenuAction::Kind::newTerminal, canCreate));
  file.items.push_back(command("New Workspace", "Cmd+N", K::newWorkspace));
  file.items.push_back(command("New Supervisor", "", K::newSupervisor));
  file.items.push_back(separator());
  file.items.push_back(command("Close Tab", "Cmd+W", K::closeTab));
  file.items.push_back(command("Reopen Closed Tab", "Shift+Cmd+T", K::reopenTab));
  file.items.push_back(command("Close Finished Tabs", "Opt+Cmd+W", K::closeFinishedTabs));
  file.items.push_back(command("Close Workspace…", "Shift+Cmd+W", K::closeWorkspace));
  file.items.push_back(command("Rename Workspace…", "Shift+Cmd+R", K::renameWorkspace));
  file.items.push_back(separator());
  file.items.push_back(command("Import Chats…", "", K::importChats));
  MenuItem sync{"Sync from IDE", {}, {}, true, {}};
  for (const auto& source : context.quickSyncSources)
    sync.submenu.push_back(notify(source.displayName, "", names::kSyncFromIDE, source.rawValue));
  sync.submenu.push_back(separator());
  sync.submenu.push_back(notify("More…", "Shift+Cmd+I", names::kOpenSyncSettings));
  file.items.push_back(std::move(sync));
  file.items.push_back(plain("Close Window", "Ctrl+Cmd+W", MenuAction::Kind::closeWindow));
  bar.push_back(std::move(file));

  bar.push_back({"Edit", {separator(), command("Search Workspace", "", K::search)}});

  bar.push_back({"View",
                 {command("Reload", "Opt+Cmd+R", K::reload), separator(),
                  command("Toggle Sidebar", "Cmd+B", K::toggleSidebar),
                  command("Toggle Inspector", "Opt+Cmd+B", K::toggleInspector),
                  command("Toggle Terminal", "Ctrl+`", K::toggleTerminal), separator(),
                  command("Conversation", "Opt+Cmd+0", K::showConversation),
                  command("Board", "Opt+Cmd+1", K::showBoard), command("Skills", "Opt+Cmd+2", K::showSkills),
                  command("Team", "Opt+Cmd+3", K::showTeam),
                  command("Activity Monitor", "Opt+Cmd+4", K::showMonitor), separator()}});

  bar.push_back({"Window",
                 {command("Next Tab", "Shift+Cmd+]", K::nextTab), command("Previous Tab", "Shift+Cmd+[", K::previousTab),
                  selectSubmenu("Tab", "Ctrl+", K::tab), separator(),
                  command("Next Workspace", "Ctrl+Cmd+]", K::nextWorkspace),
                  command("Previous Workspace", "Ctrl+Cmd+[", K::previousWorkspace),
                  selectSubmenu("Workspace", "Cmd+", K::workspace), separator()}});

  bar.push_back({"Help",
                 {notify("Guide", "Shift+Cmd+E", names::kOpenGuide),
                  notify(context.sandboxed ? "Permissions…" : "Browser and Permissions…", "", names::kOpenReadinessWizard),
                  separator(), notify("Report a Bug…", "", names::kOpenBugReport)}});
  return bar;
}

void perform(const MenuAction& action, const MenuContext& context) {
  switch (action.kind) {
    case MenuAction::Kind::none:
      return;
    case MenuAction::Kind::command:
      action.command.post();
      return;
    case MenuAction::Kind::notification:
      NotificationCenter::shared().post(action.notification, action.object);
      return;
    case MenuAction::Kind::newConversation:
      if (context.workspaceCreation && context.workspaceCreation->conversation) context.workspaceCreation->conversation();
      return;
    case MenuAction::Kind::newTerminal:
      if (context.workspaceCreation && context.workspaceCreation->terminal) context.workspaceCreation->terminal();
      return;
    case MenuAction::Kind::closeWindow:
      if (context.closeKeyWindow) context.closeKeyWindow();
      return;
    case MenuAction::Kind::quit:
      if (context.quit) context.quit();
      return;
  }
}

namespace {
const MenuItem* findIn(const std::vector<MenuItem>& items, const std::string& label) {
  for (const auto& item : items) {
    if (item.label == label) return &item;
    if (auto* found = findIn(item.submenu, label)) return found;
  }
  return nullptr;
}
}  // namespace

const MenuItem* findItem(const std::vector<Menu>& bar, const std::string& label) {
  for (const auto& menu : bar)
    if (auto* found = findIn(menu.items, label)) return found;
  return nullptr;
}

}  // namespace velinto::shell
