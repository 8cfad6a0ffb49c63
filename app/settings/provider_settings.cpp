// The app's providers and models in velinto-settings.json, and the Pi agent's models.json
// kept in step with them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <set>
#include <system_error>

#include "app/command/command_failure.hpp"
#include "app/settings/json_files.hpp"
#include "app/settings/keychain.hpp"
#include "app/settings/pi_runtime_config.hpp"
#include "app/settings/text.hpp"
#include "base/atomic_file.hpp"

namespace velinto::settings {
namespace fs = std::filesystem;
namespace json = boost::json;
using command::CommandFailure;
using ProviderEntry = VelintoAgentSettings::ProviderEntry;
using ModelEntry = VelintoAgentSettings::ModelEntry;

namespace {

// The members of a model object that the app writes; an element holding only these is
// the app's own.
const std::set<std::string, std::less<>> kAppModelKeys{"id", "name", "reasoning", "contextWindow", "maxTokens", "input"};

json::array inputKinds(const ModelEntry& m) {
  return m.supportsImages ? json::array{"text", "image"} : json::array{"text"};
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Stores a literal key in the keychain and answers the "!command" that prints it again.
std::string keepInKeychain(const ProviderEntry& provider, const std::string& key, const fs::path& agentDir) {
  const std::string id = trimmed(provider.id);
  const auto account = VelintoKeychain::account(id, agentDir.string());
  const std::string who = provider.name.empty() ? id : provider.name;
  if (!account) throw CommandFailure("A provider needs an id before its key can be saved.");
  auto command = VelintoKeychain::store().readCommand(*account);
  if (!command) throw CommandFailure("The key store in use cannot hand the key of " + who + " to the Pi agent.");
  if (!VelintoKeychain::saveKey(id, key, agentDir.string()))
    throw CommandFailure("Could not save the key of " + who + " to the keychain.");
  return "!" + *command;
}

}  // namespace

bool PiRuntimeConfig::isLiteralKey(const std::string& spec) {
  const std::string t = trimmed(spec);
  if (t.empty() || upper(t) == "NONE" || t[0] == '!' || t[0] == '$') return false;
  return !(t.find('_') != std::string::npos && upper(t) == t);
}

bool PiRuntimeConfig::isAppKeyCommand(const std::string& spec, const std::string& providerId, const fs::path& agentDir) {
  const std::string t = trimmed(spec);
  if (t.empty() || t[0] != '!') return false;
  for (const auto& builtIn : VelintoAgentSettings::builtInProviders())
    if (builtIn.apiKeyEnv == t) return true;
  const auto account = VelintoKeychain::account(trimmed(providerId), agentDir.string());
  if (!account) return false;
  const auto command = VelintoKeychain::store().readCommand(*account);
  return command && t == "!" + *command;
}

std::optional<std::string> PiRuntimeConfig::apiKeyValue(const std::string& spec) {
  const std::string t = trimmed(spec);
  if (t.empty() || upper(t) == "NONE") return std::nullopt;
  if (t[0] == '!' || t[0] == '$') return t;
  if (t.find('_') != std::string::npos && upper(t) == t) return "$" + t;
  return t;
}

VelintoAgentSettings PiRuntimeConfig::loadProviderSettings(const fs::path& agentDir) {
  auto bytes = readFileIfPresent(agentDir / "velinto-settings.json");
  if (!bytes) {
    VelintoAgentSettings empty;
    empty.providers.clear();
    empty.models.clear();
    return empty;
  }
  return VelintoAgentSettings::decode(*bytes);
}

json::object PiRuntimeConfig::providerSettingsDocument(const VelintoAgentSettings& settings, const fs::path& agentDir) {
  const fs::path path = agentDir / "velinto-settings.json";
  json::object document = object(path);
  json::value encoded = json::parse(settings.encode());
  const json::object* fresh = encoded.if_object();
  if (!fresh || !fresh->contains("providers") || !fresh->contains("models"))
    throw CommandFailure("Cannot encode provider settings for " + path.string() + ".");
  document["providers"] = fresh->at("providers");
  document["models"] = fresh->at("models");
  return document;
}

void PiRuntimeConfig::syncToModelsJSON(const std::vector<ProviderEntry>& providers, const std::vector<ModelEntry>& models,
                                       const fs::path& agentDir, const std::vector<std::string>& removedProviders) {
  const fs::path path = agentDir / "models.json";
  json::object root = object(path);
  json::object all = dictionary(root.if_contains("providers"), "providers", path);

  std::set<std::string> listed;
  for (const auto& p : providers) listed.insert(p.id);
  for (const auto& id : removedProviders)
    if (!listed.count(id)) all.erase(id);

  // Literal keys are stored only once every check has passed.
  std::vector<std::pair<std::size_t, std::string>> literalKeys;
  for (std::size_t index = 0; index < providers.size(); ++index) {
    const ProviderEntry& provider = providers[index];
    const std::string& id = provider.id;
    json::object entry = dictionary(all.if_contains(id), "providers." + id, path);
    entry["baseUrl"] = provider.baseURL;
    entry["api"] = provider.apiFormat.empty() ? "openai-completions" : provider.apiFormat;
    if (isLiteralKey(provider.apiKeyEnv)) {
      literalKeys.emplace_back(index, trimmed(provider.apiKeyEnv));
      entry.erase("apiKey");  // set below, to the command that reads the stored key
    } else if (auto key = apiKeyValue(provider.apiKeyEnv)) {
      entry["apiKey"] = *key;
    } else {
      entry.erase("apiKey");
    }

    json::array list;
    if (const json::value* present = entry.if_contains("models")) {
      const json::array* array = present->if_array();
      bool objects = array && std::all_of(array->begin(), array->end(), [](const json::value& v) { return v.is_object(); });
      if (!objects) throw CommandFailure("Expected a models array for " + id + " in " + path.string() + ".");
      list = *array;
    }
    for (const auto& model : models) {
      if (model.provider != id) continue;
      auto found = std::find_if(list.begin(), list.end(), [&](const json::value& v) {
        const json::value* mid = v.get_object().if_contains("id");
        return mid && mid->is_string() && mid->get_string() == model.id;
      });
      const bool limits = model.contextWindow && model.maxTokens;
      if (limits && found == list.end()) {
        list.push_back(json::object{{"id", model.id},
                                    {"name", model.id},
                                    {"reasoning", model.reasoning},
                                    {"contextWindow", *model.contextWindow},
                                    {"maxTokens", *model.maxTokens},
                                    {"input", inputKinds(model)}});
      } else if (limits) {
        json::object& o = found->get_object();
        o["reasoning"] = model.reasoning;
        o["contextWindow"] = *model.contextWindow;
        o["maxTokens"] = *model.maxTokens;
        o["input"] = inputKinds(model);
      } else if (found != list.end()) {
        const json::object& o = found->get_object();
        const bool appOwned =
            std::all_of(o.begin(), o.end(), [](const json::key_value_pair& m) { return kAppModelKeys.count(m.key()) > 0; });
        if (appOwned) list.erase(found);
      }
    }
    entry["models"] = std::move(list);
    all[id] = std::move(entry);
  }

  for (const auto& [index, key] : literalKeys)
    all[providers[index].id].as_object()["apiKey"] = keepInKeychain(providers[index], key, agentDir);

  root["providers"] = std::move(all);
  writePrivatePiImport(root, path);
}

VelintoAgentSettings PiRuntimeConfig::saveProviderSettings(VelintoAgentSettings settings, const fs::path& agentDir) {
  const VelintoAgentSettings before = loadProviderSettings(agentDir);
  for (auto& provider : settings.providers)
    if (isLiteralKey(provider.apiKeyEnv)) provider.apiKeyEnv = keepInKeychain(provider, trimmed(provider.apiKeyEnv), agentDir);

  const fs::path path = agentDir / "velinto-settings.json";
  const json::object document = providerSettingsDocument(settings, agentDir);
  if (auto written = base::write_file_atomic(path, prettySortedJson(document), 0644); !written)
    throw CommandFailure("Could not save " + path.string() + ": " + written.error().message);

  std::vector<std::string> removed;
  for (const auto& old : before.providers) {
    const bool kept = std::any_of(settings.providers.begin(), settings.providers.end(),
                                  [&](const ProviderEntry& p) { return p.id == old.id; });
    if (!kept) removed.push_back(old.id);
  }
  syncToModelsJSON(settings.providers, settings.models, agentDir, removed);
  return settings;
}

}  // namespace velinto::settings
