#include "app/settings/mcp_servers.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "app/command/command_failure.hpp"
#include "app/settings/json_files.hpp"

namespace velinto::settings {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::string text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// One element of another type empties the whole list or map.
std::vector<std::string> strings(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& element : v->get_array()) {
    if (!element.is_string()) return {};
    out.emplace_back(element.get_string());
  }
  return out;
}

std::map<std::string, std::string> stringMap(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_object()) return {};
  std::map<std::string, std::string> out;
  for (const auto& member : v->get_object()) {
    if (!member.value().is_string()) return {};
    out.emplace(std::string(member.key()), std::string(member.value().get_string()));
  }
  return out;
}

json::object mapObject(const std::map<std::string, std::string>& values) {
  json::object out;
  for (const auto& [k, v] : values) out[k] = v;
  return out;
}

// mcp.json's object and its "mcpServers" member; throws as the file's readers do.
std::pair<json::object, json::object> readServers(const fs::path& file) {
  json::object root = readJsonObject(file);
  json::object servers;
  if (const auto* member = root.if_contains("mcpServers")) {
    if (!member->is_object())
      throw command::CommandFailure("Expected an object for mcpServers in " + file.string() + ".");
    servers = member->get_object();
  }
  return {std::move(root), std::move(servers)};
}

void writeServers(json::object root, json::object servers, const fs::path& file) {
  root["mcpServers"] = std::move(servers);
  writePrivatePiImport(root, file);
}

}  // namespace

std::vector<MCPServerEntry> readMCPServerEntries(const json::object& servers) {
  std::vector<std::string> names;
  for (const auto& member : servers) names.emplace_back(member.key());
  std::sort(names.begin(), names.end());
  std::vector<MCPServerEntry> out;
  for (const auto& name : names) {
    const auto& value = servers.at(name);
    if (!value.is_object()) continue;
    const auto& o = value.get_object();
    out.push_back({name, text(o, "command"), strings(o, "args"), text(o, "url"), text(o, "description"),
                   stringMap(o, "headers"), stringMap(o, "env")});
  }
  return out;
}

std::vector<MCPServerEntry> loadMCPServers(const fs::path& agentDir) {
  try {
    json::object root = readJsonObject(agentDir / "mcp.json");
    const auto* servers = root.if_contains("mcpServers");
    if (!servers || !servers->is_object()) return {};
    return readMCPServerEntries(servers->get_object());
  } catch (const std::exception&) {
    return {};
  }
}

void addMCPServer(const MCPServerEntry& entry, const fs::path& agentDir) {
  const fs::path file = agentDir / "mcp.json";
  auto [root, servers] = readServers(file);
  json::object server;
  if (!entry.url.empty()) {
    server["url"] = entry.url;
    if (!entry.headers.empty()) server["headers"] = mapObject(entry.headers);
  } else {
    server["command"] = entry.command;
    if (!entry.args.empty()) {
      json::array args;
      for (const auto& a : entry.args) args.emplace_back(a);
      server["args"] = std::move(args);
    }
    if (!entry.env.empty()) server["env"] = mapObject(entry.env);
  }
  if (!entry.description.empty()) server["description"] = entry.description;
  servers[entry.name] = std::move(server);
  fs::create_directories(agentDir);
  writeServers(std::move(root), std::move(servers), file);
}

void removeMCPServer(const std::string& name, const fs::path& agentDir) {
  const fs::path file = agentDir / "mcp.json";
  auto [root, servers] = readServers(file);
  servers.erase(name);
  writeServers(std::move(root), std::move(servers), file);
}

}  // namespace velinto::settings
