// Puts the MCP client behind the native tool dispatcher: calls named "mcp__..." go to
// NativeMCPClient::shared().callTool with the profile's agent folder, and tool_load
// checks MCP names against the client's discovery.
//
//   installMCPToolRoute();   // once at start-up
#pragma once

namespace velinto::native {

void installMCPToolRoute();

}  // namespace velinto::native
