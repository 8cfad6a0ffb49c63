// WorkspaceRail: the column at the window's leading side listing the workspaces of the
// active profile. A header with "Workspaces" and a new-workspace button; one row per
// workspace (title, working dot, help text with its process figures; on hover a plus for a
// new conversation and, when the workspace may be managed, an actions menu; a context menu
// with the workspace commands); the empty state or a loading dot; the Monitor and Guide rows
// at its foot. Rename and close open the workspace action sheet.
//
//   views::WorkspaceRail rail(model, {.activeProfile = [&] { return team.active(); },
//                                     .setPane = [&](RailPane p) { window.show(p); }});
//   rail.setFixedWidth(*chrome::railWidth(width, hidden));
#pragma once

#include "app/settings/defaults_store.hpp"
#include "app/workspace/chrome/rail_state.hpp"
#include "app/workspace/workspace_model.hpp"

#include <QWidget>

#include <functional>
#include <memory>

class QDialog;

namespace velinto::workspace::views {

// The window's panes the rail switches to or highlights.
enum class RailPane { chat, monitor, skills, guide, other };

struct WorkspaceRailServices {
  std::function<OrganizationProfile()> activeProfile{};            // read again before every action
  std::function<std::optional<std::string>()> newWorkspaceCwd{};  // the conversation's folder, if any
  std::function<void(const Workspace&)> newConversation{};
  std::function<void(RailPane)> setPane{};
  std::function<void()> openGuide{};
  std::function<bool(const Workspace&)> workspaceWorking{};        // any of its tabs works
  WorkspaceModel::StopAction cancelNativeTurns{};                  // the conversation's turns on a tab
  std::function<void(const std::string&)> report{};                // outcomes of stop and reap
  // Tabs placed in the sidebar are listed under the selected workspace (the preference is
  // read from these defaults); their states come from the tab activity.
  settings::DefaultsStore* defaults = nullptr;
  std::function<ActivityState(const base::Uuid&, const std::optional<base::Uuid>&)> tabActivity{};
};

class WorkspaceRail : public QWidget {
 public:
  WorkspaceRail(WorkspaceModel& model, WorkspaceRailServices services, QWidget* parent = nullptr);
  ~WorkspaceRail() override;

  void setConversationState(bool busy, bool hasEntries);
  void setShowMeters(bool on);
  void setShownPane(RailPane pane);  // highlights the Monitor or Guide row
  void setIncompleteSetupCount(int count);
  // The active profile changed: hover and any open action sheet go.
  void profileChanged();
  void rebuild();

  // For the window and tests.
  QWidget* row(const base::Uuid& workspace) const;
  QWidget* tabRow(const base::Uuid& surface) const;  // only while tabs are in the sidebar
  QWidget* newWorkspaceButton() const;
  QWidget* monitorRow() const;
  QWidget* guideRow() const;
  QWidget* emptyState() const;
  QWidget* loadingDot() const;
  QDialog* actionSheet() const;  // the open sheet, if any
  // Opens the sheet as the row's menu would; false when the action may not run now.
  bool pickAction(chrome::WorkspaceAction action, const base::Uuid& workspace);

  struct Impl;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velinto::workspace::views
