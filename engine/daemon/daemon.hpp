// The daemon run shared by briseld and `brisel daemon`: serves the engine store to local
// clients on a loopback TCP listener (one JSON packet per line; Ping, ConnectPeer or Hello
// first, carrying the loopback secret), answers health probes, carries team messages, runs
// the mesh node when a device key exists and supervises the named services (the board).
//
//   auto store = store::BriselStore::open(db, vault);
//   if (auto r = handle_daemon_cmd(std::move(*store), options); !r) fail(r.error().message);
#pragma once

#include "base/result.hpp"
#include "engine/daemon/daemon_options.hpp"
#include "engine/store/store.hpp"

namespace brisel::daemon {

// With `options.health`: probes the daemon at `options.bind` and prints the report.
// Otherwise prints "[briseld] Starting {mode} on {address}", binds the loopback listener
// (BRISEL_BIND wins over the options' address), writes the loopback secret, prints one
// readiness line {"address":..,"pid":..,"ready":true} and serves until SIGTERM or SIGINT.
// An error carries the one message its caller prints.
base::Result<void> handle_daemon_cmd(store::BriselStore store, const DaemonOptions& options);

}  // namespace brisel::daemon
