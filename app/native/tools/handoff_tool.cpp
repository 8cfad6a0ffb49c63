// task_handoff: durable task decisions through brisel's handoff verb, on the profile's own
// store in its agent folder.
#include "app/command/command_failure.hpp"
#include "task_handoff.hpp"
#include "tool_arguments.hpp"
#include "tool_branches.hpp"

namespace velinto::native::tools {
using command::CommandFailure;

std::string taskHandoffTool(const ToolCall& call) {
  if (!call.context.sessionId || call.context.sessionId->empty()) throw CommandFailure("task_handoff requires an active session.");
  return NativeTaskHandoff::call(kc::write_json(call.args), {.cwd = call.base,
                                                             .agentDir = call.context.agentDir,
                                                             .sessionId = *call.context.sessionId,
                                                             .briselBind = call.context.briselBind,
                                                             .quenchetDir = call.context.quenchetDir,
                                                             .cancel = call.context.cancel})
      .text;
}

}  // namespace velinto::native::tools
