// NativeMCPClient: the native agent's use of the MCP servers in an agent folder's mcp.json.
// It lists every server's tools under model-safe names (cached for 300 seconds and while
// mcp.json keeps its modification time), hands the model function declarations for the
// tools a session loaded, and runs a tool when the model calls it.
//
//   auto& mcp = NativeMCPClient::shared();
//   auto decls = mcp.toolDeclarationsJSON(agentDir, {"mcp__docs__search"});   // "[...]"
//   auto [text, isError] = mcp.callTool("mcp__docs__search", R"({"q":"x"})", agentDir);
//
// Every operation blocks its calling thread (a transport may take up to 30 seconds for an
// HTTP server, 15 for a stdio one); many may run at once. The caches are shared under a
// lock that is never held while a server is asked, so two discoveries of one folder may
// both ask and the one that stores last wins. Discovery never fails: a server that cannot
// be listed is left out. Only callTool throws (CommandFailure with a whole sentence).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mcp_messages.hpp"

namespace velinto::settings {
struct MCPServerEntry;
}

namespace velinto::native {

class NativeMCPClient {
 public:
  struct DiscoveredTool {
    std::string declaredName;  // what the model sees, at most 64 characters
    std::string serverName;    // the server as configured
    std::string remoteToolName;
    std::string description;
    std::string inputSchemaJSON;
    bool isURL = false;
    friend bool operator==(const DiscoveredTool&, const DiscoveredTool&) = default;
  };
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static NativeMCPClient& shared();
  // A client of its own (tests): `now` stands in for the wall clock of the 300 s freshness.
  explicit NativeMCPClient(Clock now = {});

  // Forgets the inventories of one agent folder, or of every folder.
  void invalidate(const std::optional<std::filesystem::path>& agentRoot = std::nullopt);

  std::vector<DiscoveredTool> discoveredTools(const std::filesystem::path& agentRoot);
  // The tools of one server, found by its name or its sanitized key.
  std::vector<DiscoveredTool> discoveredTools(const std::filesystem::path& agentRoot, const std::string& serverName);

  // A JSON array of {"type":"function","function":{name, description, parameters}} for the
  // requested declared names that exist; "[]" at once for an empty set.
  std::string toolDeclarationsJSON(const std::filesystem::path& agentRoot, const std::set<std::string>& matching);

  mcp::ToolResult callTool(const std::string& declaredName, const std::string& argumentsJSON,
                           const std::filesystem::path& agentRoot);

  // True when the app runs in the sandboxed build (APP_SANDBOX_CONTAINER_ID is set): no
  // stdio servers then.
  static bool isSandboxed();
  static std::string sanitizedServerKey(std::string_view serverName);

  static constexpr std::chrono::seconds kCacheLifetime{300};

 private:
  using TimePoint = std::chrono::system_clock::time_point;
  struct CachedInventory {
    std::optional<std::filesystem::file_time_type> mtime;
    TimePoint fetchedAt;
    std::vector<DiscoveredTool> tools;
  };

  bool fresh(const CachedInventory& inventory, const std::optional<std::filesystem::file_time_type>& mtime) const;
  std::optional<std::vector<DiscoveredTool>> listServer(const settings::MCPServerEntry& entry,
                                                        std::set<std::string>& used);
  std::string serializeDeclarations(const std::vector<DiscoveredTool>& tools) const;

  Clock now_;
  std::mutex mutex_;  // guards the two maps only
  std::map<std::string, CachedInventory> cache_;        // agent-root key
  std::map<std::string, CachedInventory> serverCache_;  // agent-root key + "|" + server name
};

}  // namespace velinto::native
