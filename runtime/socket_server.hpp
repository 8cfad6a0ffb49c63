// The runtime socket: line-delimited JSON requests "ping" and "snapshot" (optionally
// "watch", which resends the snapshot whenever the thread's registry entry, ledger or
// inbox changes). One thread per connection.
//
//   velinto-rt socket serve /run/user/1000/velinto-rt.sock   // prints a readiness line
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

// Modification times (seconds, nanoseconds) of registry, ledger and inbox messages
// folder; -1 for a file that does not exist.
struct SnapshotStamp {
  long times[6] = {-1, -1, -1, -1, -1, -1};
  bool operator==(const SnapshotStamp&) const = default;
};

// The thread from "thread", or from "harness" and "session"; then its snapshot object.
Result<std::pair<std::string, json::object>> build_runtime_snapshot(const json::value& request);
SnapshotStamp snapshot_change_stamp(const std::string& thread_id);

// Serves one accepted connection until it ends; closes the descriptor.
void serve_runtime_socket_connection(int fd);

// Verb "socket serve <path>": listens until killed.
int socket_verb(const std::vector<std::string>& pos);

}  // namespace velinto_rt
