// TabMenu: the context menu of one tab in the strip or the rail, built from
// chrome::buildTabMenu each time it opens, and the actions of its items: reveal or copy the
// tab's folder, move it, rename its session, stop it or kill its child processes (their
// outcome sentence is reported, so a failure never looks like success), inspect it in the
// monitor, close it or the others, reopen the last closed tab.
//
//   auto menu = views::makeTabMenu(model, request, {.onClose = close, .report = toast.showStatus});
//   menu->exec(globalPos);
#pragma once

#include "app/workspace/chrome/tab_menu_content.hpp"

#include <QMenu>

#include <functional>
#include <memory>
#include <string>

namespace velinto::workspace::views {

struct TabMenuActions {
  std::function<void()> onSelect{};                         // after the tab moved
  std::function<void(const base::Uuid&)> onClose{};         // close or hide one tab
  std::function<void(const base::Uuid&)> rename{};          // start renaming the tab's session
  std::function<void(const std::string&)> reveal{};         // default: open the folder in the file manager
  std::function<void(const std::string&)> report{};         // the outcome of Stop Session / Kill Child Processes
  WorkspaceModel::StopAction cancelNativeTurns{};           // the conversation's turns on the tab
};

// The menu for `request`; its items carry their actions. The menu is deleted on close
// when shown with exec through showTabMenu.
std::unique_ptr<QMenu> makeTabMenu(WorkspaceModel& model, const chrome::TabMenuRequest& request,
                                   TabMenuActions actions, QWidget* parent = nullptr);
void showTabMenu(WorkspaceModel& model, const chrome::TabMenuRequest& request, TabMenuActions actions,
                 const QPoint& globalPos, QWidget* parent = nullptr);

}  // namespace velinto::workspace::views
