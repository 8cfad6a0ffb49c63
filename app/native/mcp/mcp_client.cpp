#include "mcp_client.hpp"

#include <boost/json.hpp>
#include <cstdlib>

#include "app/command/command_failure.hpp"
#include "app/settings/mcp_servers.hpp"
#include "mcp_names.hpp"
#include "mcp_transports.hpp"

namespace json = boost::json;
namespace fs = std::filesystem;

namespace velinto::native {
namespace {

using command::CommandFailure;

std::string rootKey(const fs::path& root) {
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  std::string key = (ec ? root : abs).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::optional<fs::file_time_type> configDate(const fs::path& root) {
  std::error_code ec;
  auto t = fs::last_write_time(root / "mcp.json", ec);
  if (ec) return std::nullopt;
  return t;
}

std::string descriptionOf(const mcp::RawTool& raw, const std::string& server) {
  if (!raw.description.empty()) return "[" + server + "] " + raw.description;
  return "MCP tool " + raw.name + " on " + server + ".";
}

const settings::MCPServerEntry* owningServer(const std::vector<settings::MCPServerEntry>& entries,
                                             const std::string& declaredName) {
  for (const auto& e : entries)
    if (mcp::ownsDeclaredName(e.name, declaredName)) return &e;
  return nullptr;
}

}  // namespace

NativeMCPClient& NativeMCPClient::shared() {
  static NativeMCPClient* client = new NativeMCPClient();  // lives as long as the app
  return *client;
}

NativeMCPClient::NativeMCPClient(Clock now) : now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

bool NativeMCPClient::isSandboxed() { return std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr; }

std::string NativeMCPClient::sanitizedServerKey(std::string_view serverName) { return mcp::sanitizedServerKey(serverName); }

void NativeMCPClient::invalidate(const std::optional<fs::path>& agentRoot) {
  std::lock_guard lock(mutex_);
  if (!agentRoot) {
    cache_.clear();
    serverCache_.clear();
    return;
  }
  const std::string key = rootKey(*agentRoot);
  cache_.erase(key);
  const std::string prefix = key + "|";
  for (auto it = serverCache_.begin(); it != serverCache_.end();)
    it = it->first.rfind(prefix, 0) == 0 ? serverCache_.erase(it) : std::next(it);
}

bool NativeMCPClient::fresh(const CachedInventory& inventory, const std::optional<fs::file_time_type>& mtime) const {
  return inventory.mtime == mtime && now_() - inventory.fetchedAt < kCacheLifetime;
}

// The server's tools under names made with `used`, or none when it cannot be listed.
std::optional<std::vector<NativeMCPClient::DiscoveredTool>> NativeMCPClient::listServer(
    const settings::MCPServerEntry& entry, std::set<std::string>& used) {
  std::vector<mcp::RawTool> raw;
  try {
    raw = entry.url.empty() ? mcp::listStdioTools(entry) : mcp::listHTTPTools(entry);
  } catch (const std::exception&) {
    return std::nullopt;  // a server that cannot be listed is simply not offered
  }
  std::vector<DiscoveredTool> tools;
  for (auto& r : raw) {
    tools.push_back({mcp::makeDeclaredName(entry.name, r.name, used), entry.name, r.name, descriptionOf(r, entry.name),
                     std::move(r.inputSchemaJSON), !entry.url.empty()});
  }
  return tools;
}

std::vector<NativeMCPClient::DiscoveredTool> NativeMCPClient::discoveredTools(const fs::path& agentRoot) {
  const std::string key = rootKey(agentRoot);
  const auto mtime = configDate(agentRoot);
  {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(key); it != cache_.end() && fresh(it->second, mtime)) return it->second.tools;
  }
  const auto entries = settings::loadMCPServers(agentRoot);
  std::vector<DiscoveredTool> all;
  std::set<std::string> used;
  for (const auto& entry : entries) {
    if (entry.url.empty() && isSandboxed()) continue;
    auto tools = listServer(entry, used);
    if (!tools) continue;
    all.insert(all.end(), tools->begin(), tools->end());
    std::lock_guard lock(mutex_);
    serverCache_[key + "|" + entry.name] = {mtime, now_(), std::move(*tools)};
  }
  std::lock_guard lock(mutex_);
  cache_[key] = {mtime, now_(), all};
  return all;
}

std::vector<NativeMCPClient::DiscoveredTool> NativeMCPClient::discoveredTools(const fs::path& agentRoot,
                                                                              const std::string& serverName) {
  const std::string key = rootKey(agentRoot);
  const auto mtime = configDate(agentRoot);
  const auto entries = settings::loadMCPServers(agentRoot);
  const std::string wanted = mcp::sanitizedServerKey(serverName);
  const settings::MCPServerEntry* entry = nullptr;
  for (const auto& e : entries)
    if (e.name == serverName || mcp::sanitizedServerKey(e.name) == wanted) {
      entry = &e;
      break;
    }
  if (!entry) return {};
  const std::string serverKey = key + "|" + entry->name;
  {
    std::lock_guard lock(mutex_);
    if (auto it = serverCache_.find(serverKey); it != serverCache_.end() && fresh(it->second, mtime))
      return it->second.tools;
  }
  if (entry->url.empty() && isSandboxed()) {
    std::lock_guard lock(mutex_);
    serverCache_[serverKey] = {mtime, now_(), {}};
    return {};
  }
  std::set<std::string> used;
  auto tools = listServer(*entry, used);
  if (!tools) return {};
  std::lock_guard lock(mutex_);
  serverCache_[serverKey] = {mtime, now_(), *tools};
  return *tools;
}

std::string NativeMCPClient::serializeDeclarations(const std::vector<DiscoveredTool>& tools) const {
  json::array out;
  for (const auto& t : tools) {
    boost::system::error_code ec;
    json::value schema = json::parse(t.inputSchemaJSON, ec);
    if (ec || !schema.is_object()) schema = json::parse(mcp::kDefaultSchema);
    out.push_back(json::object{
        {"type", "function"},
        {"function", {{"name", t.declaredName}, {"description", t.description}, {"parameters", std::move(schema)}}}});
  }
  return json::serialize(out);
}

std::string NativeMCPClient::toolDeclarationsJSON(const fs::path& agentRoot, const std::set<std::string>& matching) {
  if (matching.empty()) return "[]";
  const auto entries = settings::loadMCPServers(agentRoot);
  std::vector<std::string> servers;
  bool fullDiscovery = false;
  for (const auto& name : matching) {
    const auto* owner = owningServer(entries, name);
    if (!owner) {
      fullDiscovery = true;
      continue;
    }
    if (std::find(servers.begin(), servers.end(), owner->name) == servers.end()) servers.push_back(owner->name);
  }
  std::vector<DiscoveredTool> tools;
  if (fullDiscovery) {
    tools = discoveredTools(agentRoot);
  } else {
    for (const auto& server : servers) {
      auto some = discoveredTools(agentRoot, server);
      tools.insert(tools.end(), some.begin(), some.end());
    }
  }
  std::vector<DiscoveredTool> kept;
  for (auto& t : tools)
    if (matching.count(t.declaredName)) kept.push_back(std::move(t));
  return serializeDeclarations(kept);
}

mcp::ToolResult NativeMCPClient::callTool(const std::string& declaredName, const std::string& argumentsJSON,
                                          const fs::path& agentRoot) {
  const std::string arguments = mcp::argumentsObject(argumentsJSON);
  const auto entries = settings::loadMCPServers(agentRoot);
  auto find = [&](const std::vector<DiscoveredTool>& tools) -> std::optional<DiscoveredTool> {
    for (const auto& t : tools)
      if (t.declaredName == declaredName) return t;
    return std::nullopt;
  };
  std::optional<DiscoveredTool> tool;
  if (const auto* owner = owningServer(entries, declaredName)) tool = find(discoveredTools(agentRoot, owner->name));
  if (!tool) tool = find(discoveredTools(agentRoot));
  if (!tool) throw CommandFailure("Unknown MCP tool '" + declaredName + "'.");
  const settings::MCPServerEntry* entry = nullptr;
  for (const auto& e : entries)
    if (e.name == tool->serverName) entry = &e;
  if (!entry) throw CommandFailure("MCP server '" + tool->serverName + "' is no longer configured.");
  if (!entry->url.empty()) return mcp::callHTTPTool(*entry, tool->remoteToolName, arguments);
  if (isSandboxed())
    throw CommandFailure("Stdio MCP server '" + tool->serverName +
                         "' requires an HTTP/URL endpoint in the Mac App Store build.");
  return mcp::callStdioTool(*entry, tool->remoteToolName, arguments);
}

}  // namespace velinto::native
