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

}  // namespace velinto::native::tools
