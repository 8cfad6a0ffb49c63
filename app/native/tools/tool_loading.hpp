// What tool_load needs of the MCP client, which lives in a module built on this one: the
// client installs its discovery here at start-up (without it every MCP name is reported
// as not reachable).
//
//   NativeSessionRuntime::setMCPToolDiscovery({.all = ..., .server = ..., .serverKey = ...});
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velinto::native {

struct DiscoveredMCPTool {
  std::string declaredName;  // "mcp__<server key>__<tool key>"
  std::string description;
};

struct MCPToolDiscovery {
  // Every server's tools, and one server's (by configured name); never throw.
  std::function<std::vector<DiscoveredMCPTool>(const std::filesystem::path& agentRoot)> all;
  std::function<std::vector<DiscoveredMCPTool>(const std::filesystem::path& agentRoot, const std::string& serverName)> server;
  // The model-safe key of a server name.
  std::function<std::string(std::string_view serverName)> serverKey;
};

namespace NativeSessionRuntime {
// Thread-safe; an empty discovery removes it.
void setMCPToolDiscovery(MCPToolDiscovery discovery);
}  // namespace NativeSessionRuntime

}  // namespace velinto::native
