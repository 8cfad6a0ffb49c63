#include "app/workspace/chrome/rail_state.hpp"

#include "app/settings/text.hpp"
#include "app/workspace/chrome/chrome_rules.hpp"

#include <algorithm>

namespace velinto::workspace::chrome {

std::optional<double> railWidth(double windowWidth, bool railHidden) {
  if (railHidden || isCompact(windowWidth)) return std::nullopt;
  return windowWidth <= 1100 ? 210.0 : std::min(0.2 * windowWidth, 280.0);
}

std::string actionLabel(WorkspaceAction action) {
  return action == WorkspaceAction::rename ? "Rename Workspace" : "Close Workspace";
}

std::vector<WorkspaceRowState> buildWorkspaceRows(const WorkspaceModel& model, const WorkspaceRowInputs& in,
                                                  const std::function<bool(const Workspace&)>& working) {
  std::vector<WorkspaceRowState> rows;
  rows.reserve(model.workspaces().size());
  const auto& telemetry = model.telemetry();
  for (const auto& w : model.workspaces()) {
    WorkspaceRowState row;
    row.workspace = w;
    row.selected = model.selected() == w.id;
    row.manageable = model.canManageWorkspace(w.id, in.profile);
    row.hovered = in.hovered == w.id;
    row.pulsing = (row.selected && in.conversationBusy) || (working && working(w));
    auto figures = telemetry.workspaces.find(w.id);
    const bool known = figures != telemetry.workspaces.end();
    row.help = telemetryHelpText(w.title, known ? std::optional(figuresOf(figures->second)) : std::nullopt,
                                 telemetry.deviceGpuPercent);
    row.meter = in.showMeters && known && !row.hovered;
    row.showPlus = row.hovered;
    row.showActions = row.hovered && row.manageable;
    row.plusHelp = "New conversation in " + w.title;
    row.actionsAccessibleName = "Actions for " + w.title;
    rows.push_back(std::move(row));
  }
  return rows;
}

int reapableIdleCount(const WorkspaceModel& model, const base::Uuid& workspace) {
  int count = 0;
  for (const auto& [id, tab] : model.telemetry().surfaces)
    if (tab.workspaceId == workspace) count += tab.reapableIdleCount();
  return count;
}

std::vector<WorkspaceMenuEntry> workspaceContextMenu(const WorkspaceModel& model, const WorkspaceRowState& row,
                                                     bool working) {
  using I = WorkspaceMenuItem;
  std::vector<WorkspaceMenuEntry> out = {{I::newConversation, "New conversation\u2026"},
                                         {I::newWorkspace, "New Workspace"},
                                         {I::newSupervisor, "New Supervisor"},
                                         {I::divider, ""}};
  if (working) out.push_back({I::stopActiveSessions, "Stop Active Sessions"});
  if (int n = reapableIdleCount(model, row.workspace.id); n >= 1)
    out.push_back({I::reapIdleHelpers, "Reap Idle Helpers (" + std::to_string(n) + ")"});
  out.push_back({I::openMonitor, "Open Monitor"});
  if (row.manageable) {
    out.push_back({I::divider, ""});
    out.push_back({I::rename, "Rename Workspace\u2026"});
    out.push_back({I::close, "Close Workspace\u2026"});
  }
  return out;
}

std::optional<ActionTarget> pickWorkspaceAction(const WorkspaceModel& model, WorkspaceAction action,
                                                const Workspace& workspace, const OrganizationProfile& captured,
                                                const OrganizationProfile& active) {
  if (!(captured == active)) return std::nullopt;
  if (!model.canManageWorkspace(workspace.id, active)) return std::nullopt;
  return ActionTarget{action, workspace, active};
}

void confirmWorkspaceAction(WorkspaceModel& model, const ActionTarget& target, const OrganizationProfile& active,
                            const std::string& name, const WorkspaceModel::StopAction& stop) {
  if (!(active == target.profile)) return;
  if (target.action == WorkspaceAction::close)
    model.closeWorkspace(target.workspace.id, target.profile, stop);
  else
    model.renameWorkspace(target.workspace.id, name, target.profile);
}

std::string actionSheetTitle(const ActionTarget& target) {
  return target.action == WorkspaceAction::close ? "Close " + target.workspace.title + "?" : actionLabel(target.action);
}

std::string actionSheetConfirmTitle(WorkspaceAction action) {
  return action == WorkspaceAction::rename ? "Rename" : actionLabel(action);
}

bool canConfirm(WorkspaceAction action, const std::string& name) {
  // The same trimming the model's rename applies, so what may be confirmed is renamed.
  return action == WorkspaceAction::close || !settings::trimmed(name).empty();
}

bool showsEmptyState(const WorkspaceModel& model, const EmptyStateInputs& in) {
  const auto& list = model.workspaces();
  if (list.size() >= 2) return false;
  if (!list.empty() && list.front().surfaces().size() >= 2) return false;
  if (in.conversationHasEntries || in.conversationBusy || in.zuziSynced) return false;
  return !model.loading() || !list.empty();
}

bool showsLoadingDot(const WorkspaceModel& model) { return model.loading() && model.workspaces().empty(); }

std::string guideHelpText(int n) {
  if (n < 1) return "Guide (Ctrl+Shift+E)";
  return "Guide \u00B7 " + std::to_string(n) + " setup item" + (n == 1 ? "" : "s") + " ready (Ctrl+Shift+E)";
}

std::string guideAccessibleName(int n) {
  if (n < 1) return "Guide";
  return "Guide, " + std::to_string(n) + " setup items ready";
}

}  // namespace velinto::workspace::chrome
