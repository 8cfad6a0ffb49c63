#include "app/workspace/chrome/tab_placement.hpp"

#include "app/workspace/chrome/chrome_rules.hpp"

namespace velinto::workspace::chrome {

const char* placementText(TabPlacement placement) { return placement == TabPlacement::top ? "top" : "sidebar"; }

std::optional<TabPlacement> selectedPlacement(const settings::DefaultsStore& defaults) {
  const auto stored = defaults.string(kTabPlacementKey).value_or("top");
  if (stored == "top") return TabPlacement::top;
  if (stored == "sidebar") return TabPlacement::sidebar;
  return std::nullopt;
}

void choosePlacement(settings::DefaultsStore& defaults, TabPlacement placement) {
  defaults.setString(kTabPlacementKey, placementText(placement));
}

bool placementChosen(const settings::DefaultsStore& defaults) {
  return defaults.boolean(kTabPlacementChosenKey).value_or(false);
}

void markPlacementChosen(settings::DefaultsStore& defaults) { defaults.setBoolean(kTabPlacementChosenKey, true); }

}  // namespace velinto::workspace::chrome
