#include "native_tool_dispatcher.hpp"

#include "app/command/command_failure.hpp"
#include "tool_dispatcher.hpp"

namespace velinto::native {

ToolOutcome NativeToolDispatcher::executeTool(const std::string& name, const kc::Json& arguments, const ToolCallRequest& c) {
  ToolCallContext call{.cwd = c.cwd,
                       .agentDir = c.agentDir,
                       .briselBind = c.briselBind,
                       .quenchetDir = c.quenchetDir,
                       .allowSubagent = c.allowSubagent,
                       .sessionId = c.sessionId,
                       .toolCallId = c.toolCallId,
                       .sessionFile = c.sessionFile,
                       .cancel = c.cancel};
  ToolResult result = NativeSessionRuntime::executeTool(name, arguments, call);
  return {result.text, result.isError};
}

WorkToolOutcome NativeToolDispatcher::executeWorkTool(const std::string& name, const kc::Json&, const IndexedSession&,
                                                      std::int64_t, const std::string&) {
  throw command::CommandFailure("The " + name + " tool is not available in this build.");
}

}  // namespace velinto::native
