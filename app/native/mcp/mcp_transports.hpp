// The two ways the MCP client reaches a configured server. Each operation opens its own
// exchange: over streamable HTTP a fresh MCP session (initialize, initialized, the request,
// then DELETE to end the session), over stdio a fresh child process ended once its reply
// is in. Both block the calling thread; neither touches the client's caches.
//
//   auto tools = mcp::listStdioTools(entry);                         // throws CommandFailure
//   auto result = mcp::callHTTPTool(entry, "echo", R"({"message":"hi"})");
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/settings/mcp_servers.hpp"
#include "mcp_messages.hpp"

namespace velinto::native::mcp {

// Streamable HTTP: every message is a POST to the entry's URL with the entry's headers
// (values ${NAME}-expanded, replacing the defaults of the same name). Listings follow
// nextCursor for at most 8 pages. Throws CommandFailure with the transport's sentence.
std::vector<RawTool> listHTTPTools(const settings::MCPServerEntry& entry);
ToolResult callHTTPTool(const settings::MCPServerEntry& entry, const std::string& toolName,
                        const std::string& argumentsJson);

// Stdio: the entry's command with its arguments (through /usr/bin/env when the command has
// no "/"), newline-delimited JSON-RPC, the reply awaited up to the deadline after the
// three messages were written; only the first page of tools is asked for. Throws
// CommandFailure "MCP server 'NAME' has no command." or "Timed out waiting for stdio MCP
// server 'COMMAND'.", or the launch's own failure.
inline constexpr std::chrono::seconds kStdioDeadline{15};
std::vector<RawTool> listStdioTools(const settings::MCPServerEntry& entry);
ToolResult callStdioTool(const settings::MCPServerEntry& entry, const std::string& toolName,
                         const std::string& argumentsJson);
// One exchange: returns the reply line (a JSON object) whose id is `expectId`.
std::string runStdioExchange(const settings::MCPServerEntry& entry, const std::string& requestLine, int expectId,
                             std::chrono::milliseconds deadline = kStdioDeadline);

}  // namespace velinto::native::mcp
