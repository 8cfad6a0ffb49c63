// brisel's peer-session verbs: `session register|list|send|pending|receipt` read one JSON
// request object from standard input and answer with one JSON object on standard output
// (a failure as {"error": {"code", "message", "retryable"}}, exit status 1). The local
// device is named by the enrolled device key's thumbprint. `list`, `send` and `receipt` ask
// the daemon (at `addr`, else BRISEL_BIND, else 127.0.0.1:4040) where live answers or
// delivery are needed and fall back, or keep what was committed, when it cannot answer.
#pragma once

#include "engine/cli/store_hooks.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brisel::cli {

int run_peer_session_verb(std::string_view verb, const StoreLocation& location, const std::optional<std::string>& addr);

}  // namespace brisel::cli
