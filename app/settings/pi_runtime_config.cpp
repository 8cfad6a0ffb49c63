#include "app/settings/pi_runtime_config.hpp"

#include <algorithm>
#include <boost/json.hpp>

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

}  // namespace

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
