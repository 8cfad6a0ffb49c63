#include "app/workspace/chrome/top_bar_state.hpp"

#include "app/workspace/chrome/chrome_rules.hpp"
#include "app/workspace/chrome/rail_state.hpp"

namespace velinto::workspace::chrome {

TopBarLayout topBarLayout(double width, bool railHidden) {
  TopBarLayout out;
  const bool narrow = isCompact(width);
  out.height = narrow ? 44 : 40;
  out.compact = narrow || railHidden;
  if (narrow)
    out.leadingWidth = 104;
  else if (railHidden)
    out.leadingWidth = 136;
  else
    out.leadingWidth = *railWidth(width, false);
  out.sidebarToggle = !narrow;
  out.wordmark = !out.compact;
  out.leadingHairline = !out.compact;
  out.clearance = narrow ? 74 : 78;
  out.trailingSpacing = narrow ? 0 : 2;
  out.trailingInset = narrow ? 6 : 12;
  return out;
}

std::string wordmark() {
  std::string out;
  for (char c : std::string("VELINTO")) {
    if (!out.empty()) out += ' ';
    if (c == 'A')
      out += "\u039B";
    else
      out += c;
  }
  return out;
}

std::string sidebarToggleHelp(bool compact) { return compact ? "Show sidebar (Ctrl+B)" : "Hide sidebar (Ctrl+B)"; }

std::string inspectorToggleText(bool shown) { return shown ? "Hide sidebar" : "Show sidebar"; }

}  // namespace velinto::workspace::chrome
