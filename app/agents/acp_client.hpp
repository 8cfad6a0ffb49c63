// The client of agents that speak the Agent Client Protocol: JSON-RPC 2.0, one object per
// line, on the agent's standard input and output.
//
//   auto client = makeACPClient();
//   auto events = client->start("/usr/local/bin/my-acp-agent", {}, cwd, false, {}, {});
//   client->prompt("Summarise the README");
#pragma once

#include <memory>

#include "app/agents/invisible_agent_client.hpp"
#include "app/agents/transport.hpp"

namespace velinto::agents {

std::shared_ptr<InvisibleAgentClient> makeACPClient(TransportLauncher launcher = {});

}  // namespace velinto::agents
