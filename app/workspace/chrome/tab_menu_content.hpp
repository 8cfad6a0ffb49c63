// The context menu of one tab, as data: which items show for the tab's state right now
// (items that do not apply are left out, never disabled), their titles, the move
// destinations and the other tabs that "Close Other Tabs" will close. The widget in
// app/workspace/views turns it into a QMenu and carries the items out.
//
//   auto menu = buildTabMenu(model, {.surface = tab, .workspace = ws, .profile = profile,
//                                    .state = activity, .hasSessionIdentity = true});
//   for (const auto& item : menu.items) add(item.title);
#pragma once

#include "app/workspace/workspace_model.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velinto::workspace::chrome {

enum class TabMenuItem {
  showInFileManager,
  copyFolderPath,
  moveToWorkspace,  // a submenu of `destinations`
  rename,
  stopSession,
  killChildProcesses,
  inspectInMonitor,
  close,            // "Close Tab" for the app's own tabs, "Hide Tab" for mirrored ones
  closeOtherTabs,
  reopenClosedTab,
  divider,
};

struct TabMenuEntry {
  TabMenuItem item = TabMenuItem::divider;
  std::string title;  // empty for a divider
  friend bool operator==(const TabMenuEntry&, const TabMenuEntry&) = default;
};

struct TabMenuRequest {
  base::Uuid surface;
  base::Uuid workspace;           // the workspace that shows the tab
  OrganizationProfile profile;    // the window's active profile
  ActivityState state = ActivityState::idle;
  bool hasSessionIdentity = false;  // the tab's session can be renamed
};

struct TabMenuContent {
  std::vector<TabMenuEntry> items;
  std::optional<std::string> folder;            // the tab's working folder, when known
  std::vector<Workspace> destinations;          // where the tab may move, in model order
  std::vector<base::Uuid> otherTabs;            // taken now: what "Close Other Tabs" closes
};

TabMenuContent buildTabMenu(const WorkspaceModel& model, const TabMenuRequest& request);

}  // namespace velinto::workspace::chrome
