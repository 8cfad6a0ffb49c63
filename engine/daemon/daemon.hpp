// briseld: serves the engine store to local clients on a loopback TCP listener (one JSON
// packet per line; Ping, ConnectPeer or Hello first, carrying the loopback secret), answers
// health probes, carries team messages and runs the mesh node when a device key exists.
//
//   auto opts = parse_daemon_options(args);
//   return run_daemon(*opts);   // returns the process exit status
#pragma once

#include "engine/daemon/daemon_options.hpp"

namespace brisel::daemon {

// Runs the daemon (or, with --health, one probe) until SIGTERM or SIGINT. Prints
// "[briseld] Starting {mode} on {address}" and then one JSON readiness line
// {"address":..,"pid":..,"ready":true} on standard output once it accepts connections.
int run_daemon(const DaemonOptions& options);

}  // namespace brisel::daemon
