// The native agent's tool dispatcher: every tool call of a native turn comes here by name
// with its JSON arguments and leaves as a text plus an error flag. Failures of a tool
// become error results the model reads; only cancellation leaves as a thrown
// command::CommandCancelled, so the turn stops instead of reporting a tool failure.
//
//   ToolCallContext call{.cwd = session.cwd, .agentDir = profile.agentDir, .cancel = turnCancel};
//   ToolResult r = NativeSessionRuntime::executeTool("read", args, call);   // blocks
//   appendToolResult(r.text, r.isError);
//
// executeTool blocks its thread while the tool runs (child processes, file work), so the
// turn loop calls it on a worker and cancels through ToolCallContext::cancel; raising the
// token ends a running child's process group. Calls may run concurrently; the dispatcher
// holds no lock of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "json/json.hpp"

namespace velinto::native {

struct ToolResult {
  std::string text;
  bool isError = false;
};

// What one tool call knows about its session.
struct ToolCallContext {
  std::filesystem::path cwd;                        // the session's working folder
  std::optional<std::string> agentDir{};            // none: $PI_CODING_AGENT_DIR, else ~/.pi/agent
  std::optional<std::string> briselBind{};          // engine daemon of the profile, passed to children
  std::optional<std::string> quenchetDir{};         // identity folder of the profile, passed to children
  bool allowSubagent = true;                        // false inside a child turn
  std::optional<std::string> sessionId{};           // the calling session
  std::optional<std::string> toolCallId{};          // the model's call id
  std::optional<std::filesystem::path> sessionFile{};  // the calling session's journal
  base::CancelToken cancel{};
};

// A tool served by another part of the app (window control, MCP, web, hand-off). Gets the
// call's arguments as compact JSON and the call's context with its base folder as `cwd`.
// It may throw; the dispatcher applies its error rule to what it throws.
using ForwardedTool = std::function<ToolResult(const std::string& name, const std::string& argumentsJSON,
                                               const ToolCallContext& call)>;

namespace NativeSessionRuntime {

// Runs the tool `name` (compared exactly) with `arguments` (a JSON object; anything else
// counts as no arguments). Answers "Unsupported tool <name>" with the error flag for a
// name nobody serves. Throws only command::CommandCancelled, when `call.cancel` was raised.
ToolResult executeTool(const std::string& name, const kc::Json& arguments, const ToolCallContext& call);

// The eight window-control tool names, tested before every other name.
bool isAppControlTool(const std::string& name);

// Installs the route of forwarded tools: "app_control" serves the eight window-control
// names, "mcp" every name beginning "mcp__", and "web_fetch" and "safari_actions" their
// own name.
// Thread-safe; an empty function removes the route (the name is then unsupported).
void setForwardedTool(const std::string& route, ForwardedTool tool);

}  // namespace NativeSessionRuntime
}  // namespace velinto::native
