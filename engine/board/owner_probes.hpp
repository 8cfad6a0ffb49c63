// Probes of a board socket's previous owner: whether its process still runs (through the
// system process lister), what sits at the socket path, and whether anything listens.
//
//   if (auto r = board::probe_prior_owner(pid, start); !r) refuse(r.error());
//   auto present = board::inspect_existing_socket(dir / "board.sock");  // nullopt: absent
//   if (auto r = board::probe_socket_liveness(dir / "board.sock"); !r) refuse(r.error());
#pragma once

#include "engine/board/private_files.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::board {

// The longest socket path we bind or probe. The kernel takes 107 bytes, but a path of 104
// or more cannot be probed or removed by every later owner, so it is refused everywhere.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// "/bin/ps -p <pid> -o lstart=" under LC_ALL=C, trimmed. Errors "Process identity
// unavailable PID<pid>: <lister's error output>", "Process exited during identity check".
base::Result<std::string> read_process_start_time(std::uint32_t pid);
// The same for a pid as a session record holds it (64-bit, possibly out of range): a pid
// that no process can have fails like a missing process, without asking the lister.
base::Result<std::string> read_recorded_process_start_time(std::int64_t pid);

// pid > 0 and a non-empty start text without surrounding white space, else
// "Board owner PID/start invalid".
base::Result<void> validate_owner_pid_start(std::uint32_t pid, std::string_view start);

// Success when no process with that pid and start time runs. The lister runs once: exit 1
// means gone, a different start time means the pid was reused. Errors "Prior board socket
// PID/start still alive", "Socket owner ps failed: <output>".
base::Result<void> probe_prior_owner(std::uint32_t pid, std::string_view recorded_start);

// nullopt when nothing is at the path; the identity of a socket owned by us with mode 0600
// and one link; anything else "Existing board socket owner/type/mode differs".
base::Result<std::optional<FileIdentity>> inspect_existing_socket(const std::filesystem::path& socket_path);

// Success when a non-blocking connect is refused (the socket file is stale). Errors
// "Socket path invalid/too long", "Board socket has a live kernel listener; cleanup
// refused", "Board socket liveness unresolved: <error>".
base::Result<void> probe_socket_liveness(const std::filesystem::path& socket_path);

// "Socket path invalid/too long" for a path over kMaxSocketPathBytes or with a zero byte.
base::Result<void> check_socket_path(const std::filesystem::path& socket_path);

}  // namespace brisel::board
