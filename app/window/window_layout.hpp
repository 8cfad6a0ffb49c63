// The window's layout rules, apart from drawing: the widths of the rail and the inspector
// for a window width, when the inspector shows, the conversation's widest measure, and
// which layer of the centre column is visible and takes input.
//
//   auto columns = workspaceColumns({width, measure, state.railHidden()}, showInspector);
//   if (columns.rail) rail->setFixedWidth(*columns.rail);
#pragma once

#include "app/window/window_state.hpp"

#include <optional>

namespace velinto::window {

struct WorkspaceLayout {
  double width = 0;                   // points available to the columns
  double maxConversationMeasure = 0;  // the widest conversation measure
  bool railHidden = false;
};

// A stored conversation width clamped to 720..1400.
double conversationMeasure(double maxConversationWidth);

struct ColumnWidths {
  std::optional<double> rail;              // the leading column, when present
  std::optional<double> inspector;         // the trailing column, when present
  std::optional<double> overlayInspector;  // narrow windows: the inspector over the centre
};
// Above 760 wide the rail (unless hidden) and the inspector (when wanted) are columns;
// at 760 and below there is no rail and a wanted inspector lies over the centre.
ColumnWidths workspaceColumns(const WorkspaceLayout& layout, bool showInspector);

// Whether the inspector shows: the override, else width above 760; never at 760 or below
// while the live terminal shows, nor in the settings and guide panes.
bool inspectorVisible(double width, std::optional<bool> override, bool showingTerminal, CenterPane pane);

// What the centre column shows, layer by layer (bottom to top).
struct CentreLayers {
  bool conversationVisible = false;  // visible layers also take input; hidden ones are disabled
  bool terminalPresent = false;
  bool boardVisible = false;
  std::optional<CenterPane> overlay;  // settings, monitor, skills, ... when one is chosen
};
CentreLayers centreLayers(CenterPane pane, bool showingTerminal, bool isBrowserSurface);

}  // namespace velinto::window
