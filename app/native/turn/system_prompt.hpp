// The native agent's system prompt for one working directory: identity, the AGENTS.md
// files, inlined or required instruction files of other agent tools, the configured MCP
// servers, skills and task hand-off guidance, the optional tool index and the working
// directory. Read from disk on every call, so edits count at the next request.
//
//   std::string prompt = NativeSessionRuntime::buildSystemPrompt(cwd, agentDir, allowSubagent);
#pragma once

#include <optional>
#include <string>

namespace velinto::native::NativeSessionRuntime {

// Never fails: unreadable files contribute nothing.
std::string buildSystemPrompt(const std::string& cwd, const std::optional<std::string>& agentDir, bool allowSubagent);

// The app runs inside a sandbox (APP_SANDBOX_CONTAINER_ID is set).
bool isSandboxed();

}  // namespace velinto::native::NativeSessionRuntime
