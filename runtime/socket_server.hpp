// The runtime socket: line-delimited JSON requests "ping" and "snapshot" (optionally
// "watch", which resends the snapshot whenever the thread's registry entry, ledger or
// inbox changes). One thread per connection.
//
//   velinto-rt socket serve /run/user/1000/velinto-rt.sock   // prints a readiness line
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json_util.hpp"
#include "runtime/registry.hpp"

namespace velinto_rt {

// Modification times (seconds, nanoseconds) of registry, ledger and inbox messages
// folder; -1 for a file that does not exist.
struct SnapshotStamp {
  long times[6] = {-1, -1, -1, -1, -1, -1};
  bool operator==(const SnapshotStamp&) const = default;
};

// The sidebar snapshot "kestrum.sidebar.snapshot.v1" of a thread: identity, work, inbox and
// diagnostics; `match` is the binding a harness session was found through, if any.
Result<json::object> take_snapshot(const ThreadRecord& record, const BackendBinding* match);

// The thread from "thread", or from "harness" and "session"; then its snapshot object.
Result<std::pair<std::string, json::object>> build_runtime_snapshot(const json::value& request);
SnapshotStamp snapshot_change_stamp(const std::string& thread_id);

// Serves one accepted connection until it ends; closes the descriptor.
void serve_runtime_socket_connection(int fd);

// Writes the compact JSON of `v` and "\n"; false when the peer has gone.
bool write_json_line(int fd, const json::value& v);

// A file's modification time (links followed); nothing when it cannot be read.
struct FileTime {
  std::int64_t seconds = 0, nanos = 0;
  bool operator==(const FileTime&) const = default;
};
std::optional<FileTime> file_modified_time(const std::filesystem::path& path);

// VELINTO_RT_SOCKET when set and not empty, else "velinto-rt.sock" in the Pi agent folder.
std::filesystem::path runtime_socket_path();

// `velinto-rt daemon`: the single-instance listener on the runtime socket. Returns 0 when
// another daemon already holds the socket, 1 when it cannot listen; else serves for good.
int run_runtime_daemon();

// Verb "socket serve <path>": listens until killed.
int socket_verb(const std::vector<std::string>& pos);

}  // namespace velinto_rt
