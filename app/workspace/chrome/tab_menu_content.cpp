#include "app/workspace/chrome/tab_menu_content.hpp"

namespace velinto::workspace::chrome {

TabMenuContent buildTabMenu(const WorkspaceModel& model, const TabMenuRequest& request) {
  TabMenuContent out;
  auto add = [&](TabMenuItem item, std::string title = {}) { out.items.push_back({item, std::move(title)}); };
  const auto key = request.surface.str_upper();

  out.folder = model.surfaceCwd(request.surface);
  if (out.folder) {
    add(TabMenuItem::showInFileManager, "Show in File Manager");
    add(TabMenuItem::copyFolderPath, "Copy Folder Path");
    add(TabMenuItem::divider);
  }
  out.destinations = model.moveDestinations(request.surface, request.workspace, request.profile);
  if (!out.destinations.empty()) {
    add(TabMenuItem::moveToWorkspace, "Move to Workspace");
    add(TabMenuItem::divider);
  }
  if (request.hasSessionIdentity) {
    add(TabMenuItem::rename, "Rename\u2026");
    add(TabMenuItem::divider);
  }
  if (request.state == ActivityState::working || request.state == ActivityState::waiting)
    add(TabMenuItem::stopSession, "Stop Session");
  const auto& telemetry = model.telemetry().surfaces;
  if (auto it = telemetry.find(request.surface); it != telemetry.end() && it->second.processCount >= 2)
    add(TabMenuItem::killChildProcesses, "Kill Child Processes");
  add(TabMenuItem::inspectInMonitor, "Inspect in Monitor");
  add(TabMenuItem::divider);
  add(TabMenuItem::close, model.host().surface(key) ? "Close Tab" : "Hide Tab");
  for (const auto& w : model.workspaces()) {
    if (w.id != request.workspace) continue;
    for (const auto& s : w.surfaces())
      if (s.id != request.surface) out.otherTabs.push_back(s.id);
    break;
  }
  if (!out.otherTabs.empty()) add(TabMenuItem::closeOtherTabs, "Close Other Tabs");
  add(TabMenuItem::reopenClosedTab, "Reopen Closed Tab");
  return out;
}

}  // namespace velinto::workspace::chrome
