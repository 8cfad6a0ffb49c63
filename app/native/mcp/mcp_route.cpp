#include "mcp_route.hpp"

#include "app/settings/keychain.hpp"
#include "mcp_client.hpp"
#include "tool_dispatcher.hpp"
#include "tool_loading.hpp"

namespace velinto::native {

namespace {

std::vector<DiscoveredMCPTool> forLoading(const std::vector<NativeMCPClient::DiscoveredTool>& tools) {
  std::vector<DiscoveredMCPTool> out;
  out.reserve(tools.size());
  for (const auto& t : tools) out.push_back({t.declaredName, t.description});
  return out;
}

}  // namespace

void installMCPToolRoute() {
  // tool_load checks MCP names against what the servers list now.
  NativeSessionRuntime::setMCPToolDiscovery({
      .all = [](const std::filesystem::path& agentRoot) { return forLoading(NativeMCPClient::shared().discoveredTools(agentRoot)); },
      .server =
          [](const std::filesystem::path& agentRoot, const std::string& serverName) {
            return forLoading(NativeMCPClient::shared().discoveredTools(agentRoot, serverName));
          },
      .serverKey = [](std::string_view serverName) { return NativeMCPClient::sanitizedServerKey(serverName); },
  });
  NativeSessionRuntime::setForwardedTool(
      "mcp", [](const std::string& name, const std::string& argumentsJSON, const ToolCallContext& call) {
        const auto agentDir = settings::VelintoKeychain::canonicalAgentDir(call.agentDir);
        auto result = NativeMCPClient::shared().callTool(name, argumentsJSON, agentDir);
        return ToolResult{std::move(result.text), result.isError};
      });
}

}  // namespace velinto::native
