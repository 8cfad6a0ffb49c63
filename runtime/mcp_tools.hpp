// The tools velinto-rt serves over MCP: which packs are enabled and listed, proxy mode's
// tool_search and tool_call, and the routing of a call to the command runner (exec and
// brisel tools) or to the native handlers, which reach the thread registry, work ledger
// and inbox of the calling session's thread.
//
//   for (const ToolSpec* t : list_enabled_tools(ctx)) ...
//   auto value = call_tool(ctx, "get_goal", json::object{});
#pragma once

#include <string>
#include <vector>

#include "runtime/json_util.hpp"
#include "runtime/mcp_server.hpp"
#include "runtime/tool_specs.hpp"

namespace velinto_rt {

std::vector<const ToolSpec*> list_enabled_tools(const McpServerContext& ctx);
// The tools "tools/list" shows.
std::vector<const ToolSpec*> listed_tools(const McpServerContext& ctx);

// Proxy mode's search over the tools its list hides.
Result<json::value> tool_search(const McpServerContext& ctx, const json::object& arguments);

Result<json::value> call_tool(const McpServerContext& ctx, const std::string& name,
                              const json::object& arguments);

}  // namespace velinto_rt
