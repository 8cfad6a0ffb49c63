// The working directory of each mirrored zuzi tab, from the agent folder's session
// inventory ("state/pi-sessions.json"): for a tab listed more than once, the entry with the
// greatest timestamp text wins.
//
//   auto cwds = workspace::loadDiscoveredSurfaceCwds(profile.agentDir);   // never fails
//   if (auto it = cwds.find(tab); it != cwds.end()) show(it->second);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"

namespace velinto::workspace {

// Reads the inventory of the canonical agent folder; an empty map for any problem.
std::map<base::Uuid, std::string> loadDiscoveredSurfaceCwds(const std::optional<std::string>& agentDir);
// The same for the inventory's text.
std::map<base::Uuid, std::string> parseSessionInventory(std::string_view json);

}  // namespace velinto::workspace
