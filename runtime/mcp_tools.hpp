// The tools velinto-rt serves over MCP: a compiled-in table (name, pack, handler,
// description, input schema) and the native handlers behind it, which reach the thread
// registry, work ledger and inbox of the calling session's thread.
//
//   for (const ToolSpec* t : list_enabled_tools(ctx)) ...
//   auto value = call_tool(ctx, "get_goal", json::object{});
#pragma once

#include <string>
#include <vector>

#include "runtime/json_util.hpp"
#include "runtime/mcp_server.hpp"

namespace velinto_rt {

struct ToolSpec {
  std::string name;
  std::string pack;
  std::string handler;  // "native", "brisel" or "exec"
  std::string description;
  json::object input_schema;
};

// The compiled-in table, built on first use.
const std::vector<ToolSpec>& tool_table();

std::vector<const ToolSpec*> list_enabled_tools(const McpServerContext& ctx);
// The tools "tools/list" shows.
std::vector<const ToolSpec*> listed_tools(const McpServerContext& ctx);

Result<json::value> call_tool(const McpServerContext& ctx, const std::string& name,
                              const json::object& arguments);

}  // namespace velinto_rt
