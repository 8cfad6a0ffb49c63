// velinto-rt's MCP server: JSON-RPC 2.0 over standard input and output, one message per
// line each way. Every "tools/call" runs on a thread of its own so a slow tool never
// blocks "ping" or "tools/list"; replies are written whole, one line at a time, under
// one output lock.
//
//   velinto-rt mcp --harness claude --session 3f2a... --packs core
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

// Built once from the command line and read (never changed) by every request thread.
struct McpServerContext {
  std::string harness = "unknown";
  std::vector<std::string> packs;  // "all" stands for every pack
  std::optional<std::string> session;
  int owner_pid = 0;
  bool proxy = false;
};

McpServerContext build_mcp_context(const std::vector<std::string>& args);

// Answers one parsed message: nothing for notifications and non-requests, else one
// JSON-RPC reply envelope.
std::optional<json::value> handle_mcp_message(const McpServerContext& ctx, const json::value& msg);

// The text an MCP client sees for a tool's outcome.
json::object tool_result(const Result<json::value>& outcome);

// Serves standard input until it ends, then waits for the calls still running.
void run_mcp_server(const std::vector<std::string>& args);

}  // namespace velinto_rt
