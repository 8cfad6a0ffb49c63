#include "mcp_route.hpp"

#include "app/settings/keychain.hpp"
#include "mcp_client.hpp"
#include "tool_dispatcher.hpp"

namespace velinto::native {

void installMCPToolRoute() {
  NativeSessionRuntime::setForwardedTool(
      "mcp", [](const std::string& name, const std::string& argumentsJSON, const ToolCallContext& call) {
        const auto agentDir = settings::VelintoKeychain::canonicalAgentDir(call.agentDir);
        auto result = NativeMCPClient::shared().callTool(name, argumentsJSON, agentDir);
        return ToolResult{std::move(result.text), result.isError};
      });
}

}  // namespace velinto::native
