#include "native_tool_dispatcher.hpp"

#include <mutex>

#include "app/control/control_catalogue.hpp"
#include "subagent_tool.hpp"
#include "tool_declarations.hpp"
#include "tool_dispatcher.hpp"
#include "web_tools.hpp"
#include "work_tools.hpp"

namespace velinto::native {

namespace {

// The tools that sit above the runtime library: their declarations join the tool list
// and web_fetch gets its route, once per process.
void installUpperTools() {
  static std::once_flag once;
  std::call_once(once, [] {
    NativeSessionRuntime::setWebToolDeclarations(NativeWebTools::declarationsJSON);
    NativeSessionRuntime::setAppControlDeclarations(control::nativeDeclarationsJson);
    installWebToolRoute();
  });
}

}  // namespace

NativeToolDispatcher::NativeToolDispatcher() {
  installSubagentTool();
  installUpperTools();
}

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

WorkToolOutcome NativeToolDispatcher::executeWorkTool(const std::string& name, const kc::Json& arguments,
                                                      const IndexedSession& session, std::int64_t nowMs, const std::string& origin) {
  WorkToolResult result = NativeSessionRuntime::executeWorkTool(name, arguments, session, nowMs, origin);
  return {result.session, result.text};
}

}  // namespace velinto::native
