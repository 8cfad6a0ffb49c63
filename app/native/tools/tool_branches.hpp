// The tool branches the dispatcher routes to, one function per tool. Each takes the call's
// arguments and context (with `base`, the working folder with links resolved), returns
// its text on success and throws command::CommandFailure (or the runner's failures) with
// one sentence on failure; the dispatcher turns those into error results.
#pragma once

#include <filesystem>
#include <string>

#include "json/json.hpp"
#include "tool_dispatcher.hpp"

namespace velinto::native::tools {

struct ToolCall {
  const kc::Json& args;
  const ToolCallContext& context;
  std::filesystem::path base;  // the working folder, links resolved and standardised
};

// Files (file_tools.cpp).
std::string readTool(const ToolCall& call);
std::string lsTool(const ToolCall& call);
std::string writeTool(const ToolCall& call);
std::string editTool(const ToolCall& call);

// Shell and search (shell_tools.cpp, search_tools.cpp).
std::string bashTool(const ToolCall& call);
std::string grepTool(const ToolCall& call);
std::string findTool(const ToolCall& call);

// Engine memory (memory_tools.cpp).
std::string memorySearchTool(const ToolCall& call);
std::string memoryAddTool(const ToolCall& call);
std::string memoryReplaceTool(const ToolCall& call);
std::string memoryRemoveTool(const ToolCall& call);

// GPU lock (gpu_lock_tools.cpp).
std::string gpuLockStatusTool(const ToolCall& call);
std::string gpuLockRunTool(const ToolCall& call);

// Sessions and their inboxes (session_tools.cpp).
std::string sessionsListTool(const ToolCall& call);
std::string sessionMessagesTool(const ToolCall& call);
std::string sessionSendTool(const ToolCall& call);
std::string sessionReplyTool(const ToolCall& call);

// Tool loading and observations (loading_tools.cpp).
std::string toolLoadTool(const ToolCall& call);
std::string obsRecallTool(const ToolCall& call);
std::string taskHandoffTool(const ToolCall& call);  // handoff_tool.cpp

// Engine skills (skill_tools.cpp).
std::string skillGetTool(const ToolCall& call);
std::string skillFindTool(const ToolCall& call);  // skill_find.cpp

}  // namespace velinto::native::tools
