#include "window_layout.hpp"

#include <algorithm>

namespace velinto::window {

double conversationMeasure(double maxConversationWidth) { return std::clamp(maxConversationWidth, 720.0, 1400.0); }

ColumnWidths workspaceColumns(const WorkspaceLayout& layout, bool showInspector) {
  const double w = layout.width;
  ColumnWidths out;
  if (w > 760) {
    if (!layout.railHidden) out.rail = w <= 1100 ? 210.0 : std::min(0.2 * w, 280.0);
    if (showInspector) out.inspector = w <= 1100 ? 285.0 : std::min(0.24 * w, 360.0);
  } else if (showInspector) {
    out.overlayInspector = std::min(0.9 * w, 360.0);
  }
  return out;
}

bool inspectorVisible(double width, std::optional<bool> override, bool showingTerminal, CenterPane pane) {
  const bool base = override.value_or(width > 760);
  if (!base) return false;
  if (width <= 760 && showingTerminal) return false;
  return pane != CenterPane::settings && pane != CenterPane::guide;
}

CentreLayers centreLayers(CenterPane pane, bool showingTerminal, bool isBrowserSurface) {
  CentreLayers out;
  out.conversationVisible = pane == CenterPane::chat && !showingTerminal && !isBrowserSurface;
  out.terminalPresent = pane == CenterPane::chat && showingTerminal;
  out.boardVisible = pane == CenterPane::board;
  if (pane != CenterPane::chat && pane != CenterPane::board) out.overlay = pane;
  return out;
}

}  // namespace velinto::window
