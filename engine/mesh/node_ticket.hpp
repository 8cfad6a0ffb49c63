// Node tickets: how one node tells another where to reach it. A ticket carries the node id
// and its direct socket addresses only (no relays, no discovery service).
//
//   std::string t = node_ticket(node_id, {"127.0.0.1:51234"});   // "brisel-node:..."
//   auto target = parse_mesh_endpoint_target(t);                  // id and addresses
#pragma once

#include "base/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace brisel::mesh {

struct EndpointTarget {
  std::string node_id;                 // 64 lower-case hex characters
  std::vector<std::string> addresses;  // "host:port"
};

std::string node_ticket(const std::string& node_id, const std::vector<std::string>& direct_addresses);

// A ticket (with or without "brisel-node:" or "brisel://node/"), the address JSON, or a
// bare node id in hex. Errors: "Empty endpoint target", or "Invalid node address or
// ticket '{}'. Expected a ticket ('brisel-node:...'), JSON, or a NodeId.".
base::Result<EndpointTarget> parse_mesh_endpoint_target(std::string_view text);

}  // namespace brisel::mesh
