// The "subagent" tool: hands a bounded task to a child agent that runs one turn of this
// app's own turn loop in a new worker session, records the worker and how it settled (with
// the child's token usage) in the calling session's journal, and answers with the child's
// reply. Delegation is one level deep: the child may not start subagents.
//
//   installSubagentTool();   // once; NativeToolDispatcher does it
//   auto r = NativeSessionRuntime::executeTool("subagent", args, call);
#pragma once

#include <optional>

#include "json/json.hpp"
#include "session_index.hpp"

namespace velinto::native {

// Serves "subagent" through the native tools' dispatcher. Safe to call more than once.
void installSubagentTool();

namespace NativeSessionRuntime {
// The summed token usage of a session's assistant messages ("providerUsage", else
// "usage"); none when no message carries a usable value. Never throws.
std::optional<kc::Json> aggregateSessionUsage(const IndexedSession& session);
}  // namespace NativeSessionRuntime

}  // namespace velinto::native
