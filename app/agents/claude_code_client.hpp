// The client of Claude Code in its headless stream-json mode: one process, one session,
// newline-delimited JSON both ways, tool permissions asked over stdio.
//
//   auto client = makeClaudeCodeClient();
//   auto events = client->start(claudePath, {}, cwd, false, std::nullopt, {});
//   client->prompt("Fix the failing test");
#pragma once

#include <memory>

#include "app/agents/invisible_agent_client.hpp"
#include "app/agents/transport.hpp"

namespace velinto::agents {

std::shared_ptr<InvisibleAgentClient> makeClaudeCodeClient(TransportLauncher launcher = {});

}  // namespace velinto::agents
