// What the workspace rail shows, apart from drawing: one row per workspace of the visible
// profile (title, selection, hover, the working dot, the help text with its process
// figures, which hover controls show), each row's context menu, the rename and close
// actions with the profile captured when they were offered and read again when they run,
// the action sheet's rules, the empty state and the Guide row's texts.
//
//   auto rows = buildWorkspaceRows(model, {.profile = active, .hovered = hover.hovered()}, working);
//   if (auto target = pickWorkspaceAction(model, WorkspaceAction::rename, row.workspace, captured, active))
//     openSheet(*target);
#pragma once

#include "app/workspace/workspace_model.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velinto::workspace::chrome {

// The rail's width for a window width: 210 up to 1100, else 20 % capped at 280; none at
// 760 or less or while hidden.
std::optional<double> railWidth(double windowWidth, bool railHidden);

enum class WorkspaceAction { rename, close };
std::string actionLabel(WorkspaceAction action);  // "Rename Workspace", "Close Workspace"

// A pending rename or close: the workspace as it was shown and the profile active then.
struct ActionTarget {
  WorkspaceAction action = WorkspaceAction::rename;
  Workspace workspace;
  OrganizationProfile profile;
};

struct WorkspaceRowInputs {
  OrganizationProfile profile;                 // the active profile
  std::optional<base::Uuid> hovered{};         // the row under the pointer
  bool conversationBusy = false;
  bool showMeters = false;
};

struct WorkspaceRowState {
  Workspace workspace;
  bool selected = false;
  bool manageable = false;        // the active profile may rename and close it
  bool hovered = false;
  bool pulsing = false;           // the working dot
  bool meter = false;             // a meter shows (telemetry known, meters on, not hovered)
  bool showPlus = false;          // hover controls
  bool showActions = false;
  std::string help;               // the title with the workspace's process figures
  std::string plusHelp;           // "New conversation in <title>"
  std::string actionsAccessibleName;  // "Actions for <title>"
};

// `working` answers whether any tab of a workspace works (the surface activity).
std::vector<WorkspaceRowState> buildWorkspaceRows(const WorkspaceModel& model, const WorkspaceRowInputs& in,
                                                  const std::function<bool(const Workspace&)>& working);

enum class WorkspaceMenuItem {
  newConversation, newWorkspace, newSupervisor, stopActiveSessions, reapIdleHelpers, openMonitor, rename, close,
  divider,
};
struct WorkspaceMenuEntry {
  WorkspaceMenuItem item = WorkspaceMenuItem::divider;
  std::string title;
  friend bool operator==(const WorkspaceMenuEntry&, const WorkspaceMenuEntry&) = default;
};
std::vector<WorkspaceMenuEntry> workspaceContextMenu(const WorkspaceModel& model, const WorkspaceRowState& row,
                                                     bool working);
// Idle helpers that "Reap Idle Helpers" would end, over the workspace's tabs.
int reapableIdleCount(const WorkspaceModel& model, const base::Uuid& workspace);

// Offering Rename or Close: nothing when the active profile is no longer the one the row was
// drawn for, or the workspace may not be managed for it.
std::optional<ActionTarget> pickWorkspaceAction(const WorkspaceModel& model, WorkspaceAction action,
                                                const Workspace& workspace, const OrganizationProfile& captured,
                                                const OrganizationProfile& active);
// Carrying out a confirmed sheet: nothing when the active profile differs from the
// target's in any field. Rename passes `name` as typed (the model trims it).
void confirmWorkspaceAction(WorkspaceModel& model, const ActionTarget& target, const OrganizationProfile& active,
                            const std::string& name, const WorkspaceModel::StopAction& stop);

// The action sheet: its title, confirm button and whether it may confirm.
std::string actionSheetTitle(const ActionTarget& target);  // "Close <title>?" or "Rename Workspace"
std::string actionSheetConfirmTitle(WorkspaceAction action);  // "Rename" or "Close Workspace"
bool canConfirm(WorkspaceAction action, const std::string& name);
inline constexpr const char* kCloseWarning =
    "This closes its tabs and stops active replies. Saved conversations are kept.";

// The "Projects and chats" block over an empty list.
struct EmptyStateInputs {
  bool conversationHasEntries = false;
  bool conversationBusy = false;
  bool zuziSynced = false;
};
bool showsEmptyState(const WorkspaceModel& model, const EmptyStateInputs& in);
bool showsLoadingDot(const WorkspaceModel& model);

// The Guide row: "Guide (Ctrl+Shift+E)" or "Guide · 2 setup items ready (Ctrl+Shift+E)".
std::string guideHelpText(int incompleteSetupCount);
std::string guideAccessibleName(int incompleteSetupCount);
inline constexpr const char* kMonitorHelp = "Monitor: what Velinto and its sessions use (Ctrl+Alt+4)";

}  // namespace velinto::workspace::chrome
