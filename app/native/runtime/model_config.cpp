#include "model_config.hpp"

#include "agent_files.hpp"
#include "app/settings/text.hpp"
#include "journal_format.hpp"
#include "local_hosts.hpp"
#include "local_models.hpp"
#include "session_paths.hpp"
#include "session_runtime.hpp"

namespace velinto::native {
namespace {

using settings::lower;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }
bool startsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }
bool endsWith(const std::string& s, std::string_view p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

kc::Json strings(std::initializer_list<const char*> items) {
  kc::Json a = kc::Json::array();
  for (const char* i : items) a.push(kc::Json::string(i));
  return a;
}

const kc::Json* objectMember(const kc::Json& o, std::string_view key) {
  const kc::Json* v = lastMember(o, key);
  return v && v->is_object() ? v : nullptr;
}

kc::Json objectOrEmpty(const kc::Json* v) { return v && v->is_object() ? *v : kc::Json::object(); }

// The first object of `list` whose string "id" equals `id`.
kc::Json entryById(const kc::Json* list, const std::string& id) {
  if (!list || !list->is_array()) return kc::Json::object();
  for (const kc::Json& item : list->items) {
    const std::string* itemId = stringMember(item, "id");
    if (item.is_object() && itemId && *itemId == id) return item;
  }
  return kc::Json::object();
}

// Later keys replace earlier ones, whole values at a time.
void layer(kc::Json& into, const kc::Json& from) {
  for (const auto& [key, value] : from.members) into.put(key, value);
}

bool isFlatObject(const kc::Json* v) { return v && v->is_object(); }

kc::Json reasoningDefaults(const std::string& provider, const std::string& modelId) {
  const std::string m = lower(modelId);
  kc::Json d = kc::Json::object();
  auto set = [&](bool reasoning, double window, double maxTokens, bool images) {
    d.put("reasoning", kc::Json::boolean_value(reasoning));
    d.put("contextWindow", kc::Json::number_value(window));
    d.put("maxTokens", kc::Json::number_value(maxTokens));
    d.put("input", images ? strings({"text", "image"}) : strings({"text"}));
  };
  if (provider == "anthropic") {
    set(!contains(m, "haiku-3"), 200000, 32000, true);
  } else if (provider == "openai") {
    bool group = startsWith(m, "o1") || startsWith(m, "o3") || startsWith(m, "o4") || startsWith(m, "gpt-5") ||
                 startsWith(m, "gpt-6") || contains(m, "codex");
    set(group || contains(m, "reason"), 200000, 16384, true);
    if (group) {
      kc::Json compat = kc::Json::object();
      compat.put("maxTokensField", kc::Json::string("max_completion_tokens"));
      d.put("compat", compat);
    }
  } else if (provider == "google") {
    set(!(contains(m, "flash") || contains(m, "lite")), 1000000, 16384, true);
  } else if (provider == "tolvane" || provider == "kestrum" || provider == "kestrum-cloud") {
    if (modelId == "kestrum-vision") d.put("input", strings({"text", "image"}));
  } else if (provider == "tavrel" || provider == "corvantis") {
    auto served = LocalModelHosts::host(provider).servedModels();
    auto it = served.find(modelId);
    bool reasoning;
    if (provider == "tavrel") {
      reasoning = it != served.end() ? contains(it->second, "thinking") : !endsWith(m, "-direct");
    } else if (modelId == "corvantis-direct") {
      reasoning = false;
    } else if (modelId == "corvantis-thinking") {
      reasoning = true;
    } else {
      reasoning = it != served.end() && contains(it->second, "thinking");
    }
    set(reasoning, provider == "tavrel" ? 65536 : 131072, 8192, false);
    if (reasoning) {
      kc::Json map = kc::Json::object();
      map.put("off", kc::Json::string("none"));
      d.put("thinkingLevelMap", map);
    }
  }
  return d;
}

kc::Json discoveredConfig(const std::string& provider, const std::string& modelId) {
  auto record = NativeLocalModels::model(provider, modelId);
  const bool bridge = CLILocalBridges::kindForProvider(provider).has_value();
  kc::Json c = kc::Json::object();
  c.put("input", bridge ? strings({"text", "image"}) : strings({"text"}));
  if (bridge) {
    const std::string m = lower(modelId);
    bool reasoning = record ? record->supportsReasoning
                            : !(contains(m, "flash") || contains(m, "fast") || contains(m, "haiku-3"));
    c.put("reasoning", kc::Json::boolean_value(reasoning));
    c.put("maxTokens", kc::Json::number_value(16384));
  }
  if (record && record->contextWindow) {
    c.put("contextWindow", kc::Json::number_value(static_cast<double>(*record->contextWindow)));
  }
  // The price record of a bridge model comes from the model catalog, which this build
  // does not have yet: no "cost" key.
  return c;
}

}  // namespace

kc::Json NativeSessionRuntime::modelConfig(const std::string& provider, const std::string& modelId,
                                           const std::optional<std::string>& agentDir) {
  if (startsWith(lower(provider), "velinto-local-")) return discoveredConfig(provider, modelId);
  const auto root = NativeSessionStore::agentRootURL(agentDir);

  const kc::Json store = jsonObjectIfPresent(root / "models-store.json");
  const kc::Json* storeProvider = objectMember(store, provider);
  const kc::Json storeEntry = entryById(storeProvider ? lastMember(*storeProvider, "models") : nullptr, modelId);

  const kc::Json providerObject = providerConfig(provider, agentDir);
  const kc::Json modelEntry = entryById(lastMember(providerObject, "models"), modelId);
  const kc::Json* overrides = objectMember(providerObject, "modelOverrides");
  const kc::Json override = objectOrEmpty(overrides ? lastMember(*overrides, modelId) : nullptr);

  const kc::Json defaults = reasoningDefaults(provider, modelId);
  kc::Json config = kc::Json::object();
  for (const kc::Json* source : {&defaults, &storeEntry, &modelEntry, &override}) layer(config, *source);

  // The app's settings decide image input over every other source.
  const kc::Json settings = jsonObjectIfPresent(root / "velinto-settings.json");
  if (const kc::Json* models = lastMember(settings, "models"); models && models->is_array()) {
    for (const kc::Json& m : models->items) {
      const std::string* p = stringMember(m, "provider");
      const std::string* id = stringMember(m, "id");
      if (!p || !id || *p != provider || *id != modelId) continue;
      if (const kc::Json* images = lastMember(m, "supportsImages"); images && images->is_bool()) {
        config.put("input", images->is_true() ? strings({"text", "image"}) : strings({"text"}));
      }
      break;
    }
  }

  kc::Json sampling = kc::Json::object();
  for (const kc::Json* source : {&storeEntry, &modelEntry, &override}) {
    if (const kc::Json* s = objectMember(*source, "samplingParams")) layer(sampling, *s);
  }
  if (!sampling.members.empty()) config.put("samplingParams", sampling);

  kc::Json byLevel = kc::Json::object();
  for (const kc::Json* source : {&storeEntry, &modelEntry, &override}) {
    const kc::Json* levels = objectMember(*source, "samplingParamsByThinkingLevel");
    if (!levels) continue;
    for (const auto& [level, params] : levels->members) {
      if (!params.is_object()) continue;
      kc::Json merged = objectOrEmpty(byLevel.find(level));
      layer(merged, params);
      byLevel.put(level, merged);
    }
  }
  if (!byLevel.members.empty()) config.put("samplingParamsByThinkingLevel", byLevel);

  for (const char* key : {"api", "baseUrl"}) {
    for (const kc::Json* source : {&override, &modelEntry, &providerObject}) {
      if (const std::string* v = stringMember(*source, key)) {
        config.put(key, kc::Json::string_value(*v));
        break;
      }
    }
  }

  kc::Json compat = objectOrEmpty(objectMember(defaults, "compat"));
  for (const kc::Json* source : {&providerObject, &storeEntry, &modelEntry, &override}) {
    if (const kc::Json* c = objectMember(*source, "compat")) layer(compat, *c);
  }
  config.put("compat", compat);

  kc::Json headers = kc::Json::object();
  auto layerStrings = [&](const kc::Json* h) {
    if (!isFlatObject(h)) return;
    for (const auto& [name, value] : h->members) {
      if (value.is_string()) headers.put(name, value);
    }
  };
  layerStrings(objectMember(providerObject, "headers"));
  layerStrings(objectMember(config, "headers"));
  config.put("headers", headers);
  return config;
}

bool NativeSessionRuntime::declaresImageInput(const kc::Json& config) {
  const kc::Json* input = lastMember(config, "input");
  if (!input || !input->is_array()) return false;
  for (const kc::Json& item : input->items) {
    if (item.is_string() && lower(item.text) == "image") return true;
  }
  return false;
}

}  // namespace velinto::native
