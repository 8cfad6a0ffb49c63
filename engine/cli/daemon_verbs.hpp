// The verbs that talk to a running briseld over its loopback plane: `health`, `stream`
// and `mesh` (status, node-id, connect, broadcast).
#pragma once

#include "engine/cli/dispatch.hpp"

#include <optional>
#include <string>
#include <vector>

namespace brisel::cli {

bool is_daemon_verb(std::string_view verb);
// Runs one of them; returns the process exit status.
int run_daemon_verb(const std::string& verb, const std::vector<std::string>& args, const GlobalOptions& global);
// `team send` and `mesh broadcast`: one team message stored by the daemon, which forwards
// it to the peers of its scope; prints the receipt and returns the exit status.
int team_broadcast(const std::string& channel, const std::string& message,
                   const std::optional<std::string>& scope_text, const GlobalOptions& global);
// The help text of `verb` (and `sub`), or nullopt when the verb is not one of them.
std::optional<std::string> daemon_verb_help(const std::string& verb, const std::string& sub);

}  // namespace brisel::cli
