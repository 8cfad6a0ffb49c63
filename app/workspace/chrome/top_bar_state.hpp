// The top bar's layout and texts for a window width: its height, the leading section that
// lines up with the rail below, which of its controls show, and the help texts (shortcuts
// as the menus name them on Linux: Ctrl for the command key, Alt for option).
//
//   auto bar = topBarLayout(width, railHidden);
//   leading->setFixedWidth(bar.leadingWidth);
#pragma once

#include <string>

namespace velinto::workspace::chrome {

struct TopBarLayout {
  double height = 40;           // 44 in a narrow window
  bool compact = false;         // narrow, or the rail hidden
  double leadingWidth = 210;    // as wide as the rail below
  bool sidebarToggle = true;    // not in a narrow window
  bool wordmark = true;         // not when compact
  bool leadingHairline = true;  // not when compact
  double clearance = 78;        // room kept at the leading end
  double trailingSpacing = 2;
  double trailingInset = 12;
};
TopBarLayout topBarLayout(double width, bool railHidden);

// "V E L I N T O": the product name in capitals, letters spaced, A written as Λ.
std::string wordmark();
std::string sidebarToggleHelp(bool compact);   // "Show sidebar (Ctrl+B)" / "Hide sidebar (Ctrl+B)"
std::string inspectorToggleText(bool shown);   // "Hide sidebar" / "Show sidebar"
inline constexpr const char* kSearchHelp = "Search this workspace (Ctrl+K)";
inline constexpr const char* kSettingsHelp = "Settings (Ctrl+,)";
inline constexpr const char* kRefreshHelp = "Refresh workspaces and the selected activity";
inline constexpr const char* kRefreshLabel = "Refresh workspaces and activity";

}  // namespace velinto::workspace::chrome
