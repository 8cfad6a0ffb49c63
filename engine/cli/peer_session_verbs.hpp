// brisel's peer-session verbs: `session register|list|send|pending|receipt` read one JSON
// request object from standard input and answer with one JSON object on standard output
// (a failure as {"error": {"code", "message", "retryable"}}, exit status 1). The local
// device is named by the enrolled device key's thumbprint.
#pragma once

#include "engine/cli/store_hooks.hpp"

#include <string_view>

namespace brisel::cli {

int run_peer_session_verb(std::string_view verb, const StoreLocation& location);

}  // namespace brisel::cli
