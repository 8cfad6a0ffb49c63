// What the tab strip of the current workspace shows, apart from drawing: one entry per tab
// (title, help texts, activity state, mark, close button), the strip's form (all tabs, or
// only the plus button while the rail lists the tabs), its sizes for the window width and
// the terminal toggle. Rebuilt from the workspace model on every change; the widget in
// app/workspace/views draws it.
//
//   TabStripLookups lookups{.activity = ..., .boundAgents = &agents, .piProbe = &probe};
//   auto strip = buildTabStrip(model, {.width = 1200, .placementSidebar = false}, lookups);
//   for (const auto& tab : strip.tabs) draw(tab.title, tab.state, tab.closeHelp);
#pragma once

#include "app/workspace/chrome/agent_lookups.hpp"
#include "app/workspace/chrome/chrome_rules.hpp"
#include "app/workspace/workspace_model.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velinto::workspace::chrome {

// The agent mark inside a tab's activity mark, by the first rule that holds: the bound
// external agent, a browser's globe, the app's own agent for a native session, Pi when
// its socket exists, else a terminal.
enum class TabMarkKind { agent, globe, velinto, pi, terminal };
struct TabMark {
  TabMarkKind kind = TabMarkKind::terminal;
  std::string agent;    // for `agent`: the identity ("claude", "codex", ...)
  bool tinted = true;   // the app's own mark keeps its own colours
  double size = 11;     // points
  friend bool operator==(const TabMark&, const TabMark&) = default;
};

struct TabEntry {
  base::Uuid id;
  std::string title;                       // the display title, verbatim
  std::string help;                        // the title with the tab's process figures
  ActivityState state = ActivityState::idle;
  std::optional<std::string> markHelp;     // the program's own status message, when it gave one
  TabMark mark;
  bool selected = false;
  bool owned = false;                      // the app runs it (else mirrored from zuzi)
  std::string closeHelp;                   // "Close tab (Ctrl+W)" or "Hide tab (Ctrl+W). ..."
  std::string closeAccessibleName;         // "Close <title>"
  bool meter = false;                      // show a resource meter (telemetry known, meters on)
};

struct TabStripInputs {
  double width = 1200;             // the window's width in points
  bool railHidden = false;
  bool placementSidebar = false;   // the stored placement is "sidebar"
  bool conversationBusy = false;   // the selected tab's conversation runs a turn
  bool showMeters = false;
  bool showingTerminal = false;
  std::optional<std::string> profileAgentDir{};
};

struct TabStripLookups {
  // The activity of a tab (surface, current workspace); none: idle.
  std::function<ActivityState(const base::Uuid&, const std::optional<base::Uuid>&)> activity{};
  BoundAgents* boundAgents = nullptr;
  PiSurfaceProbe* piProbe = nullptr;
};

struct TabStripState {
  bool plusOnly = false;            // the rail lists the tabs: only the plus button (and toggle)
  std::vector<TabEntry> tabs;       // the current workspace's tabs in order; empty when plusOnly
  double tabHeight = 40;            // 44 when compact
  double labelLeadingPadding = 13;  // 10 when compact
  double rowLeadingPadding = 0;     // 4 when compact
  bool terminalToggle = false;      // the selected tab has a live terminal
  std::string toggleHelp;           // "Hide the terminal" / "Show this session's terminal"
  std::string toggleAccessibleName; // "Hide the terminal" / "Show the terminal"
};

// The shortcut texts as the menus show them on this platform.
inline constexpr const char* kCloseTabHelp = "Close tab (Ctrl+W)";
inline constexpr const char* kHideTabHelp = "Hide tab (Ctrl+W). It keeps running in zuzi";

TabStripState buildTabStrip(const WorkspaceModel& model, const TabStripInputs& in, const TabStripLookups& lookups);

// The state a tab's mark shows: working for the selected tab while its conversation runs
// a turn, else what the activity lookup says.
ActivityState tabState(const WorkspaceModel& model, const base::Uuid& surface, const TabStripInputs& in,
                       const TabStripLookups& lookups);

// A tab listed under its workspace in the rail (tabs placed in the sidebar).
struct SidebarTabEntry {
  base::Uuid id;
  std::string title;
  ActivityState state = ActivityState::idle;
  std::optional<std::string> statusHelp;  // the program's own status message
  TabMark mark;
  bool selected = false;
  // The stop button shows while the tab works and is hovered; the close button while it is
  // hovered or selected.
  bool showsStop(bool hovering) const { return hovering && state == ActivityState::working; }
  bool showsClose(bool hovering) const { return hovering || selected; }
};
// The tabs of `workspace`, with the marks' rules of the rail (agent, the app's own agent,
// Pi, then a globe for "browser" exactly or a terminal).
std::vector<SidebarTabEntry> buildSidebarTabs(const WorkspaceModel& model, const Workspace& workspace,
                                              const TabStripInputs& in, const TabStripLookups& lookups);

// The close button's opacity: 0.7 on the selected tab, 0.55 on a hovered one, else 0 (and
// then it takes no clicks).
double closeButtonOpacity(bool selected, bool hovered);

}  // namespace velinto::workspace::chrome
