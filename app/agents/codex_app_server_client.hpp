// The client of the Codex app-server: JSON-RPC 2.0 over the child's standard input and
// output, threads and turns mapped onto sessions and prompts.
//
//   auto client = makeCodexAppServerClient();
//   auto events = client->start(codexPath, {}, cwd, false, std::nullopt, {});
//   client->prompt("Run the tests");
#pragma once

#include <memory>

#include "app/agents/invisible_agent_client.hpp"
#include "app/agents/transport.hpp"

namespace velinto::agents {

std::shared_ptr<InvisibleAgentClient> makeCodexAppServerClient(TransportLauncher launcher = {});

}  // namespace velinto::agents
