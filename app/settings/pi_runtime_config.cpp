#include "app/settings/pi_runtime_config.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cstdint>

#include "app/command/command_failure.hpp"
#include "app/settings/json_files.hpp"
#include "base/atomic_file.hpp"

namespace velinto::settings {
namespace fs = std::filesystem;
namespace json = boost::json;
using command::CommandFailure;

namespace {

// The object under `key`, created when absent; any other value is refused.
json::object& nestedObject(json::object& parent, const std::string& key, const std::string& name, const fs::path& path) {
  if (!parent.contains(key)) parent[key] = json::object();
  json::value& slot = parent[key];
  if (!slot.is_object()) throw CommandFailure("Expected an object for " + name + " in " + path.string() + ".");
  return slot.get_object();
}

const json::object* objectMember(const json::object& parent, const char* key) {
  const json::value* v = parent.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

void readText(const json::object* o, const char* key, std::string& out) {
  if (!o) return;
  if (const json::value* v = o->if_contains(key); v && v->is_string()) out = std::string(v->get_string());
}

// true and false, and the numbers 0 and 1.
void readFlag(const json::object* o, const char* key, bool& out) {
  if (!o) return;
  const json::value* v = o->if_contains(key);
  if (!v) return;
  if (v->is_bool()) out = v->get_bool();
  else if (v->is_int64() && (v->get_int64() == 0 || v->get_int64() == 1)) out = v->get_int64() == 1;
  else if (v->is_uint64() && v->get_uint64() <= 1) out = v->get_uint64() == 1;
  else if (v->is_double() && (v->get_double() == 0.0 || v->get_double() == 1.0)) out = v->get_double() == 1.0;
}

void readCount(const json::object* o, const char* key, int& out) {
  if (!o) return;
  const json::value* v = o->if_contains(key);
  if (!v) return;
  if (v->is_int64() && v->get_int64() >= INT32_MIN && v->get_int64() <= INT32_MAX) out = static_cast<int>(v->get_int64());
  else if (v->is_uint64() && v->get_uint64() <= INT32_MAX) out = static_cast<int>(v->get_uint64());
  else if (v->is_double() && std::trunc(v->get_double()) == v->get_double() && std::fabs(v->get_double()) <= INT32_MAX)
    out = static_cast<int>(v->get_double());
}

}  // namespace

const std::vector<std::string>& PiRuntimeConfig::roleNames() {
  static const std::vector<std::string> names{"quick",      "scout",  "planner",  "researcher",
                                              "builder",    "critic", "operator", "astra-debugger"};
  return names;
}

std::vector<PiRuntimeConfig::AgentRoleRoute> PiRuntimeConfig::defaultAgentRoles() {
  std::vector<AgentRoleRoute> routes;
  for (const auto& role : roleNames()) routes.push_back({role, "tolvane/kestrum-max"});
  return routes;
}

std::vector<std::string> PiRuntimeConfig::defaultToolList() {
  return {"+read", "+bash", "+edit", "+write", "+grep", "+find", "+ls", "+codemode", "+tool_search"};
}

json::object PiRuntimeConfig::object(const fs::path& file) { return readJsonObject(file); }

json::object PiRuntimeConfig::dictionary(const json::value* value, const std::string& name, const fs::path& file) {
  if (!value) return {};
  if (!value->is_object()) throw CommandFailure("Expected an object for " + name + " in " + file.string() + ".");
  return value->get_object();
}

PiRuntimeConfig PiRuntimeConfig::load(const fs::path& agentDir) {
  PiRuntimeConfig c;
  const json::object root = object(agentDir / "settings.json");
  readText(&root, "defaultProvider", c.defaultProvider);
  readText(&root, "defaultModel", c.defaultModel);
  readText(&root, "defaultThinkingLevel", c.defaultThinkingLevel);
  readText(&root, "steeringMode", c.steeringMode);
  readText(&root, "followUpMode", c.followUpMode);
  readFlag(&root, "hideThinkingBlock", c.hideThinkingBlock);
  readText(&root, "defaultProjectTrust", c.defaultProjectTrust);
  std::string warming;
  readText(&root, "cacheWarming", warming);
  if (warming == "off" || warming == "streaming" || warming == "idle") c.cacheWarming = warming;

  const json::object* notices = objectMember(root, "notices");
  readFlag(notices, "cacheMisses", c.noticeCacheMisses);
  readFlag(notices, "cacheWarming", c.noticeCacheWarming);
  readFlag(notices, "compactionCosts", c.noticeCompactionCosts);
  readFlag(notices, "reasoningDrops", c.noticeReasoningDrops);
  readFlag(&root, "collapseChangelog", c.collapseChangelog);

  if (const json::object* codemode = objectMember(root, "codemode")) {
    if (const json::value* mode = codemode->if_contains("mode"); mode && mode->is_string())
      c.codemodeEnabled = mode->get_string() != "off";
  }
  const json::object* compaction = objectMember(root, "compaction");
  readFlag(compaction, "enabled", c.compactionEnabled);
  readCount(compaction, "reserveTokens", c.compactionReserveTokens);
  readCount(compaction, "keepRecentTokens", c.compactionKeepRecentTokens);
  const json::object* restrel = objectMember(root, "restrel");
  readText(restrel, "baseUrl", c.restrelBaseUrl);
  readText(restrel, "model", c.restrelModel);

  const json::object* agents = objectMember(root, "agents");
  for (auto& route : c.agentRoles) {
    if (!agents) break;
    readText(objectMember(*agents, route.role.c_str()), "model", route.model);
  }

  if (const json::value* tools = root.if_contains("defaultTools"); tools && tools->is_array()) {
    std::vector<std::string> list;
    bool allText = true;
    for (const auto& tool : tools->get_array()) {
      if (!tool.is_string()) {
        allText = false;
        break;
      }
      list.emplace_back(tool.get_string());
    }
    if (allText) c.defaultTools = std::move(list);
  }

  const fs::path mcpFile = agentDir / "mcp.json";
  const json::object mcp = object(mcpFile);
  c.mcpServers = readMCPServerEntries(dictionary(mcp.if_contains("mcpServers"), "mcpServers", mcpFile));
  return c;
}

void PiRuntimeConfig::saveSettingsJSON(const fs::path& agentDir) const {
  const fs::path path = agentDir / "settings.json";
  json::object root = readJsonObject(path);

  auto setOrRemove = [&](const char* key, const std::string& value) {
    if (value.empty()) root.erase(key);
    else root[key] = value;
  };
  setOrRemove("defaultProvider", defaultProvider);
  setOrRemove("defaultModel", defaultModel);
  root["defaultThinkingLevel"] = defaultThinkingLevel;
  root["steeringMode"] = steeringMode;
  root["followUpMode"] = followUpMode;
  root["hideThinkingBlock"] = hideThinkingBlock;
  root["defaultProjectTrust"] = defaultProjectTrust;
  root["cacheWarming"] = cacheWarming;

  json::object& notices = nestedObject(root, "notices", "notices", path);
  notices["cacheMisses"] = noticeCacheMisses;
  notices["cacheWarming"] = noticeCacheWarming;
  notices["compactionCosts"] = noticeCompactionCosts;
  notices["reasoningDrops"] = noticeReasoningDrops;
  root["collapseChangelog"] = collapseChangelog;

  nestedObject(root, "codemode", "codemode", path)["mode"] = codemodeEnabled ? "on" : "off";

  json::object& compaction = nestedObject(root, "compaction", "compaction", path);
  compaction["enabled"] = compactionEnabled;
  compaction["reserveTokens"] = std::clamp(compactionReserveTokens, 4096, 200000);
  compaction["keepRecentTokens"] = std::clamp(compactionKeepRecentTokens, 2000, 120000);

  json::object& restrel = nestedObject(root, "restrel", "restrel", path);
  restrel["baseUrl"] = restrelBaseUrl;
  restrel["model"] = restrelModel;

  json::object& agents = nestedObject(root, "agents", "agents", path);
  for (const auto& route : agentRoles) nestedObject(agents, route.role, "agents." + route.role, path)["model"] = route.model;

  json::array tools;
  for (const auto& tool : defaultTools) tools.emplace_back(tool);
  root["defaultTools"] = std::move(tools);

  if (auto written = base::write_file_atomic(path, prettySortedJson(root), 0644); !written)
    throw CommandFailure("Could not save " + path.string() + ": " + written.error().message);
}

}  // namespace velinto::settings
