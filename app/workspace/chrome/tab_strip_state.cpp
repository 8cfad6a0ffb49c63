#include "app/workspace/chrome/tab_strip_state.hpp"

#include <algorithm>

namespace velinto::workspace::chrome {

namespace {

TabMark markFor(const WorkspaceModel& model, const Surface& surface, const std::map<base::Uuid, std::string>& bound,
                const TabStripInputs& in, const TabStripLookups& lookups) {
  const auto id = surface.id.str_upper();
  if (auto it = bound.find(surface.id); it != bound.end()) return {TabMarkKind::agent, it->second, true, 13};
  if (surface.type == "browser") return {TabMarkKind::globe, "", true, 11.5};
  if (model.host().nativeSessionId(id)) return {TabMarkKind::velinto, "velinto", false, 13};
  std::optional<std::string> agentDir = in.profileAgentDir;
  if (const auto* record = model.host().surface(id); record && record->agentDir) agentDir = record->agentDir;
  if (lookups.piProbe && lookups.piProbe->hasSession(surface.id, agentDir)) return {TabMarkKind::pi, "pi", true, 12.5};
  return {TabMarkKind::terminal, "", true, 11};
}

}  // namespace

ActivityState tabState(const WorkspaceModel& model, const base::Uuid& surface, const TabStripInputs& in,
                       const TabStripLookups& lookups) {
  if (in.conversationBusy && model.selectedSurface() == surface) return ActivityState::working;
  if (!lookups.activity) return ActivityState::idle;
  const auto* current = model.workspace();
  return lookups.activity(surface, current ? std::optional<base::Uuid>(current->id) : std::nullopt);
}

std::vector<SidebarTabEntry> buildSidebarTabs(const WorkspaceModel& model, const Workspace& workspace,
                                              const TabStripInputs& in, const TabStripLookups& lookups) {
  std::vector<SidebarTabEntry> out;
  const auto surfaces = workspace.surfaces();
  std::vector<base::Uuid> ids;
  for (const auto& s : surfaces) ids.push_back(s.id);
  static const std::map<base::Uuid, std::string> kNone;
  const auto& bound = lookups.boundAgents ? lookups.boundAgents->map(model.executorBindingsRevision(), ids) : kNone;
  const auto& statuses = model.host().programStatuses();
  for (const auto& surface : surfaces) {
    SidebarTabEntry tab;
    const auto key = surface.id.str_upper();
    tab.id = surface.id;
    tab.title = model.displayTitle(surface);
    tab.selected = model.selectedSurface() == surface.id;
    if (tab.selected && in.conversationBusy) {
      tab.state = ActivityState::working;
    } else if (lookups.activity) {
      // The first workspace that holds the tab, which need not be the one shown.
      std::optional<base::Uuid> holder;
      for (const auto& w : model.workspaces()) {
        const auto tabs = w.surfaces();
        if (std::any_of(tabs.begin(), tabs.end(), [&](const Surface& s) { return s.id == surface.id; })) {
          holder = w.id;
          break;
        }
      }
      tab.state = lookups.activity(surface.id, holder);
    }
    if (auto status = statuses.find(key); status != statuses.end()) tab.statusHelp = status->second.message;
    std::optional<std::string> agentDir = in.profileAgentDir;
    if (const auto* record = model.host().surface(key); record && record->agentDir) agentDir = record->agentDir;
    if (auto it = bound.find(surface.id); it != bound.end())
      tab.mark = {TabMarkKind::agent, it->second, true, 11.5};
    else if (model.host().nativeSessionId(key))
      tab.mark = {TabMarkKind::velinto, "velinto", false, 11.5};
    else if (lookups.piProbe && lookups.piProbe->hasSession(surface.id, agentDir))
      tab.mark = {TabMarkKind::pi, "pi", true, 11};
    else
      tab.mark = {surface.type == "browser" ? TabMarkKind::globe : TabMarkKind::terminal, "", true, 10};
    out.push_back(std::move(tab));
  }
  return out;
}

double closeButtonOpacity(bool selected, bool hovered) {
  if (selected) return 0.7;
  return hovered ? 0.55 : 0.0;
}

TabStripState buildTabStrip(const WorkspaceModel& model, const TabStripInputs& in, const TabStripLookups& lookups) {
  TabStripState out;
  const bool compact = isCompact(in.width);
  out.tabHeight = compact ? 44 : 40;
  out.labelLeadingPadding = compact ? 10 : 13;
  out.rowLeadingPadding = compact ? 4 : 0;
  out.plusOnly = in.placementSidebar && !compact && !in.railHidden;

  const auto& selected = model.selectedSurface();
  out.terminalToggle = selected && model.host().hasChild(selected->str_upper());
  out.toggleHelp = in.showingTerminal ? "Hide the terminal" : "Show this session's terminal";
  out.toggleAccessibleName = in.showingTerminal ? "Hide the terminal" : "Show the terminal";
  if (out.plusOnly) return out;

  const auto* current = model.workspace();
  if (!current) return out;
  const auto surfaces = current->surfaces();
  std::vector<base::Uuid> ids;
  ids.reserve(surfaces.size());
  for (const auto& s : surfaces) ids.push_back(s.id);
  static const std::map<base::Uuid, std::string> kNone;
  const auto& bound = lookups.boundAgents ? lookups.boundAgents->map(model.executorBindingsRevision(), ids) : kNone;
  const auto& telemetry = model.telemetry();
  const auto& statuses = model.host().programStatuses();

  out.tabs.reserve(surfaces.size());
  for (const auto& surface : surfaces) {
    TabEntry tab;
    const auto key = surface.id.str_upper();
    tab.id = surface.id;
    tab.title = model.displayTitle(surface);
    auto figures = telemetry.surfaces.find(surface.id);
    tab.help = telemetryHelpText(
        tab.title, figures == telemetry.surfaces.end() ? std::nullopt : std::optional(figuresOf(figures->second)),
        telemetry.deviceGpuPercent);
    tab.meter = in.showMeters && figures != telemetry.surfaces.end();
    tab.state = tabState(model, surface.id, in, lookups);
    if (auto status = statuses.find(key); status != statuses.end()) tab.markHelp = status->second.message;
    tab.mark = markFor(model, surface, bound, in, lookups);
    tab.selected = selected == surface.id;
    tab.owned = model.host().surface(key) != nullptr;
    tab.closeHelp = tab.owned ? kCloseTabHelp : kHideTabHelp;
    tab.closeAccessibleName = "Close " + tab.title;
    out.tabs.push_back(std::move(tab));
  }
  return out;
}

}  // namespace velinto::workspace::chrome
