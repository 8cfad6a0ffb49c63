// Process facts read from Linux's /proc: the fields of /proc/<pid>/stat that callers
// use (parent, process group, state, CPU and start ticks), small /proc files, and the
// pids of every process.
//
//   if (auto s = base::proc::read_stat(pid); s && s->state != 'Z') use(s->parent_pid);
//   for (pid_t pid : base::proc::list_pids()) inspect(pid);
//
// Every call reads /proc afresh; processes come and go between calls, so a pid from
// list_pids() may no longer be readable. Ticks are in clock ticks (ticks_per_second()).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::proc {

struct Stat {
  pid_t pid = 0;
  // The kernel's command name ("comm"): the executable's file name, cut to 15 bytes.
  std::string command;
  char state = '?';  // 'R', 'S', 'D', 'Z' (zombie), ...
  pid_t parent_pid = 0;
  pid_t process_group = 0;
  std::uint64_t user_ticks = 0;    // CPU time in user mode
  std::uint64_t system_ticks = 0;  // CPU time in kernel mode
  std::uint64_t start_ticks = 0;   // start time after boot
};

// Parses the text of a /proc/<pid>/stat file; nullopt when it is malformed.
std::optional<Stat> parse_stat(std::string_view text);

// Reads /proc/<pid>/stat; nullopt when the process does not exist (any more), cannot be
// read, or pid is not positive.
std::optional<Stat> read_stat(pid_t pid);

// Reads /proc/<pid>/<name> whole (at most 64 KiB, plenty for stat and cmdline); nullopt
// when it cannot be opened or read.
std::optional<std::string> read_file(pid_t pid, std::string_view name);

// Reads /proc/<name> whole (a system file such as "stat" or "meminfo", at most 64 KiB);
// nullopt when it cannot be opened or read.
std::optional<std::string> read_system_file(std::string_view name);

// Every pid of the system, in /proc's order (ascending).
std::vector<pid_t> list_pids();

// Clock ticks per second of the tick counts above (100 when the system does not say).
std::uint64_t ticks_per_second();

// The user owning a TCP socket that listens on `port` at a loopback or wildcard address,
// from /proc/net/tcp and /proc/net/tcp6; nullopt when none listens there. Lets a client of
// a loopback service tell whether another user's program took the service's port.
std::optional<uid_t> tcp_listener_uid(std::uint16_t port);
// The same for the text of one such table.
std::optional<uid_t> parse_tcp_listener_uid(std::string_view table, std::uint16_t port);

}  // namespace base::proc
