// The menu bar as data: every menu, item, key combination and action of the window, built
// from what the app knows when the menus are shown (sandbox flag, quick sync sources,
// whether a workspace window offers its creation actions). Views turn it into widgets;
// tests read it headless. Menus never act on workspaces: they post, and the window acts.
//
//   auto bar = buildMenuBar({.workspaceCreation = &actions});
//   for (auto& menu : bar) for (auto& item : menu.items) addToWidget(item);
//   perform(item.action, ctx);
#pragma once

#include "app_command.hpp"

#include <functional>
#include <string>
#include <vector>

namespace velinto::shell {

// The two new-tab actions a workspace window offers to the menus while it is focused.
struct WorkspaceCreationActions {
  std::function<void()> conversation;
  std::function<void()> terminal;
};

struct MenuAction {
  enum class Kind { none, command, notification, newConversation, newTerminal, closeWindow, quit };
  Kind kind = Kind::none;
  AppCommand command{};      // Kind::command
  std::string notification;  // Kind::notification
  std::string object;        // the notification's object (Sync from IDE items)
};

struct MenuItem {
  std::string label;  // empty for a separator
  // Key combination in the app's own notation: modifiers "Ctrl+", "Opt+", "Shift+",
  // "Cmd+" in that order, then the key ("W", ",", "`", "]", "1"). Empty for none.
  std::string keys;
  MenuAction action;
  bool enabled = true;
  std::vector<MenuItem> submenu;  // non-empty for a submenu

  bool isSeparator() const { return label.empty(); }
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

struct SyncSource {
  std::string rawValue;     // posted as the notification's object
  std::string displayName;  // shown
};

struct MenuContext {
  bool sandboxed = false;
  std::vector<SyncSource> quickSyncSources{};
  const WorkspaceCreationActions* workspaceCreation = nullptr;  // the focused window's, if any
  std::function<void()> closeKeyWindow{};                        // nothing when no window is key
  std::function<void()> quit{};
};

std::vector<Menu> buildMenuBar(const MenuContext& context);

// Runs one item's action: posts its command or notification, or calls the context's
// window actions. An action whose target is absent does nothing.
void perform(const MenuAction& action, const MenuContext& context);

// Finds the first item (searching submenus) with this label; nullptr when none.
const MenuItem* findItem(const std::vector<Menu>& bar, const std::string& label);

}  // namespace velinto::shell
