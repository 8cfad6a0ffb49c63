// Where the tabs of the selected workspace live: in the top bar's strip ("top", the
// default) or as rows under the workspace in the rail ("sidebar"), and the one-time
// question a new user answers before the window is used.
//
//   if (!placementChosen(defaults)) showPlacementSheet();
//   choosePlacement(defaults, TabPlacement::sidebar);
#pragma once

#include "app/settings/defaults_store.hpp"

#include <optional>

namespace velinto::workspace::chrome {

enum class TabPlacement { top, sidebar };
const char* placementText(TabPlacement placement);  // "top", "sidebar"

// The card shown selected: the stored text when it is exactly "top" or "sidebar"; "top"
// when nothing is stored; none for any other stored text (which is left as it is).
std::optional<TabPlacement> selectedPlacement(const settings::DefaultsStore& defaults);
void choosePlacement(settings::DefaultsStore& defaults, TabPlacement placement);

bool placementChosen(const settings::DefaultsStore& defaults);
void markPlacementChosen(settings::DefaultsStore& defaults);

}  // namespace velinto::workspace::chrome
