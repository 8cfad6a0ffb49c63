// tool_load (declares optional native and MCP tools for the branch) and obs_recall (pages
// through a stored observation).
#include <algorithm>
#include <mutex>
#include <set>

#include "app/command/command_failure.hpp"
#include "app/settings/mcp_servers.hpp"
#include "output_bounding.hpp"
#include "session_paths.hpp"
#include "tool_arguments.hpp"
#include "tool_branches.hpp"
#include "tool_declarations.hpp"
#include "tool_loading.hpp"
#include "tool_shortlists.hpp"

namespace velinto::native {
namespace NSR = NativeSessionRuntime;
using command::CommandFailure;

namespace {

std::mutex& discoveryLock() {
  static std::mutex lock;
  return lock;
}
MCPToolDiscovery& installedDiscovery() {
  static MCPToolDiscovery discovery;
  return discovery;
}

MCPToolDiscovery discovery() {
  std::lock_guard hold(discoveryLock());
  return installedDiscovery();
}

// "- name: description", the description on one line and cut at 120 characters.
std::string listing(const std::vector<DiscoveredMCPTool>& tools) {
  std::string out;
  for (const auto& t : tools) {
    std::string d = t.description;
    std::replace(d.begin(), d.end(), '\n', ' ');
    const auto first = d.find_first_not_of(" \t");
    d = first == std::string::npos ? "" : d.substr(first, d.find_last_not_of(" \t") - first + 1);
    if (d.size() > 120) d = d.substr(0, 120) + "...";
    if (!out.empty()) out += '\n';
    out += "- " + t.declaredName + ": " + d;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

}  // namespace

void NSR::setMCPToolDiscovery(MCPToolDiscovery d) {
  std::lock_guard hold(discoveryLock());
  installedDiscovery() = std::move(d);
}

namespace tools {

std::string toolLoadTool(const ToolCall& call) {
  const kc::Json* names = call.args.find("names");
  if (!names || !names->is_array() || names->items.empty() ||
      !std::all_of(names->items.begin(), names->items.end(), [](const kc::Json& n) { return n.is_string(); })) {
    throw CommandFailure("tool_load requires a non-empty names array.");
  }
  const auto agentRoot = NativeSessionStore::agentRootURL(call.context.agentDir);
  std::set<std::string> registered;
  for (const auto& d : NSR::toolDeclarations(call.context.allowSubagent)) {
    if (const kc::Json* f = d.find("function")) registered.insert(kc::string_field(*f, "name", ""));
  }
  const auto servers = settings::loadMCPServers(agentRoot);
  const MCPToolDiscovery mcp = discovery();
  auto key = [&](std::string_view name) { return mcp.serverKey ? mcp.serverKey(name) : std::string(name); };
  auto serverTools = [&](const std::string& server) {
    return mcp.server ? mcp.server(agentRoot, server) : std::vector<DiscoveredMCPTool>{};
  };
  std::optional<std::vector<DiscoveredMCPTool>> inventory;

  std::set<std::string> seen;
  std::vector<std::string> declared, already, blocks, rejected;
  auto declare = [&](const std::string& name) {
    if (std::find(declared.begin(), declared.end(), name) == declared.end()) declared.push_back(name);
  };
  for (const auto& item : names->items) {
    const std::string name = trimmedText(item.text);
    if (name.empty() || !seen.insert(name).second) continue;
    if (registered.count(name)) {
      (NSR::coreToolNames().count(name) ? already : declared).push_back(name);
      continue;
    }
    if (name.rfind("mcp__", 0) != 0) {
      rejected.push_back(name + ": not registered");
      continue;
    }
    const std::string rest = name.substr(5);
    auto server = std::find_if(servers.begin(), servers.end(), [&](const auto& s) { return s.name == rest || key(s.name) == key(rest); });
    if (server != servers.end()) {
      const auto found = serverTools(server->name);
      if (found.empty()) {
        rejected.push_back(name + ": MCP server '" + server->name + "' exposed no tools or failed to connect");
      } else if (found.size() > 16) {
        blocks.push_back("MCP server '" + server->name + "' (" + std::to_string(found.size()) +
                         " tools; call tool_load with exact mcp__<server>__<tool> names to declare):\n" + listing(found));
      } else {
        for (const auto& t : found) declare(t.declaredName);
        blocks.push_back("MCP server '" + server->name + "' (" + std::to_string(found.size()) + " tools declared):\n" +
                         listing(found));
      }
      continue;
    }
    auto owner = std::find_if(servers.begin(), servers.end(),
                              [&](const auto& s) { return name.rfind("mcp__" + key(s.name) + "__", 0) == 0; });
    if (owner != servers.end()) {
      const auto found = serverTools(owner->name);
      if (std::any_of(found.begin(), found.end(), [&](const auto& t) { return t.declaredName == name; })) {
        declare(name);
        continue;
      }
    }
    if (!inventory) inventory = mcp.all ? mcp.all(agentRoot) : std::vector<DiscoveredMCPTool>{};
    if (std::any_of(inventory->begin(), inventory->end(), [&](const auto& t) { return t.declaredName == name; })) {
      declare(name);
    } else {
      rejected.push_back(name + ": not registered");
    }
  }
  if (!rejected.empty()) {
    throw CommandFailure("tool_load declared nothing. Rejected: " + joined(rejected, "; ") +
                         ". Name exact tools from kestrum_tool_index or mcp__<server> / mcp__<server>__<tool> from mcp_servers.");
  }
  if (declared.empty() && already.empty() && blocks.empty()) {
    throw CommandFailure("tool_load requires at least one non-empty tool name.");
  }
  std::vector<std::string> parts;
  if (!declared.empty()) parts.push_back("Declared now: " + joined(declared, ", "));
  if (!already.empty()) parts.push_back("Already declared: " + joined(already, ", "));
  if (!blocks.empty()) parts.push_back(joined(blocks, "\n\n"));
  return joined(parts, "\n");
}

std::string obsRecallTool(const ToolCall& call) {
  const std::string id = trimmedText(stringArgument(call.args, "id").value_or(""));
  if (id.empty()) throw CommandFailure("obs_recall requires a non-empty id.");
  const std::int64_t offset = std::max<std::int64_t>(1, integerArgument(call.args, "offset").value_or(1));
  const std::int64_t limit = clampedInteger(call.args, "limit", 200, 1, 500);
  std::optional<std::string> grep;
  if (auto g = stringArgument(call.args, "grep")) grep = trimmedText(*g);
  return NSR::recallObservation(id, offset, limit, grep, call.context.sessionFile, call.context.sessionId);
}

}  // namespace tools
}  // namespace velinto::native
