// The answers of each fake server kind: a table of GET paths and their JSON bodies.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace fake_servers {

// Path -> JSON body for `kind`, listing `models`. Empty map for an unknown kind.
std::map<std::string, std::string> kindRoutes(const std::string& kind, const std::vector<std::string>& models);
std::vector<std::string> knownKinds();

}  // namespace fake_servers
