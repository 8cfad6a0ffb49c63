// The tool dispatcher of real native turns: every call goes to the native tools'
// executeTool. Kept in its own library so that the turn loop itself does not depend on
// the tools (the tools' subagent runs turns).
//
//   NativeToolDispatcher tools;
//   NativeSessionRuntime::runTurn(arguments, {.tools = &tools});
#pragma once

#include "turn_services.hpp"

namespace velinto::native {

class NativeToolDispatcher final : public ToolDispatcher {
 public:
  // Installs the subagent tool (it runs child turns), and the web and app-control tools'
  // declarations.
  NativeToolDispatcher();
  ToolOutcome executeTool(const std::string& name, const kc::Json& arguments, const ToolCallRequest& call) override;
  WorkToolOutcome executeWorkTool(const std::string& name, const kc::Json& arguments, const IndexedSession& session,
                                  std::int64_t nowMs, const std::string& origin) override;
};

}  // namespace velinto::native
