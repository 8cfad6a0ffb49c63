// The command line of briseld: where it listens, which store it serves and in which mode.
//
//   auto opts = parse_daemon_options(args);   // Error{"USAGE"|"HELP"|"VERSION", text}
//   return run_daemon(*opts);
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisel::daemon {

inline constexpr std::string_view kDefaultBind = "127.0.0.1:4040";
inline constexpr std::string_view kDaemonVersion = "0.3.75";

struct DaemonOptions {
  std::string bind;                  // resolved: --bind, else BRISEL_BIND, else 127.0.0.1:4040
  std::optional<std::string> db;     // --db
  std::optional<std::string> vault;  // --vault
  uint64_t interval = 30;
  std::optional<std::string> peer;
  bool local_memory_only = false;
  bool sandboxed_mesh = false;
  std::optional<std::string> team_scope;  // --team-scope, else BRISEL_TEAM_SCOPE
  bool health = false;

  // One-shot board operations: with one of these briseld runs that operation and ends.
  std::optional<std::string> board_activate;          // manifest path
  std::optional<std::string> board_import;            // frozen legacy custody path
  std::optional<std::string> board_source_repair;     // approved repair receipt path
  std::optional<std::string> board_source_inspect;    // journal path
  std::optional<std::string> board_source_proof;      // session id
  std::optional<std::string> board_source_evidence;   // session id
  std::optional<std::string> board_source_handoff;    // private receipt path
  bool board_protocol = false;
  bool board_initialize = false;
  bool board_disable = false;
  bool board_enable = false;
  bool board_status = false;
  bool board_revalidate = false;
  bool board_compact = false;
  bool board_maintenance = false;
};

// Parses briseld's arguments (without the program name). Errors: code "HELP" or
// "VERSION" with the text to print on standard output (exit 0), or "USAGE" with the
// message for standard error (exit 2).
base::Result<DaemonOptions> parse_daemon_options(const std::vector<std::string>& args);
std::string daemon_help();

// The host and port of a bind text; only loopback addresses are accepted. Errors:
// "INVALID_INPUT" ("Invalid bind address '{}': {}": not an IP address and a port) or
// "PERMISSION_DENIED" (an address outside 127.0.0.0/8 and ::1).
struct BindAddress {
  std::string host;
  uint16_t port = 0;
};
base::Result<BindAddress> parse_loopback_bind(std::string_view text);

// The address the daemon listens on: BRISEL_BIND when set (it wins even over --bind),
// else the options' bind text. --health probes the options' text instead.
std::string listen_address(const DaemonOptions& options);

}  // namespace brisel::daemon
