#include "ready_model.hpp"

#include <set>

#include "agent_files.hpp"
#include "anthropic_messages.hpp"
#include "app/settings/app_defaults.hpp"
#include "app/settings/text.hpp"
#include "credentials.hpp"
#include "journal_format.hpp"
#include "local_hosts.hpp"
#include "local_models.hpp"
#include "model_call.hpp"
#include "provider_endpoints.hpp"
#include "session_paths.hpp"
#include "session_runtime.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
using command::CommandFailure;
using settings::lower;
using Destination = ReadyModel::Destination;

// Anthropic's published prefix of OAuth access tokens.
constexpr const char* kAnthropicOAuthPrefix = "sk-ant-oat";

bool isDiscovered(const std::string& provider) { return lower(provider).rfind("velinto-local-", 0) == 0; }

bool smartRoutingEnabled() {
  auto v = settings::AppDefaults::load().boolean("velinto.smartRoutingEnabled");
  return v && *v;
}

// "velinto.modelRole.balanced" holding "provider/model".
std::optional<ModelSelection> balancedRolePreference() {
  auto value = settings::AppDefaults::load().string("velinto.modelRole.balanced");
  if (!value) return std::nullopt;
  auto slash = value->find('/');
  if (slash == std::string::npos) return std::nullopt;
  return modelSelection(value->substr(0, slash), value->substr(slash + 1));
}

std::optional<ReadyModel> resolveOther(const ModelSelection& s, const std::optional<std::string>& agentDir) {
  const std::string& p = s.provider;
  const std::string& m = s.modelId;
  if (p == "tolvane-gateway" || p.rfind("tolvane-org-", 0) == 0) {
    const kc::Json config = NSR::providerConfig(p, agentDir);
    if (const kc::Json* models = lastMember(config, "models"); models && models->is_array()) {
      bool allObjects = true, listed = false;
      for (const kc::Json& item : models->items) {
        allObjects = allObjects && item.is_object();
        const std::string* id = stringMember(item, "id");
        listed = listed || (id && *id == m);
      }
      if (allObjects && !listed) return std::nullopt;
    }
  }
  const ProviderEndpoint endpoint = NSR::resolveProviderEndpoint(p, m, agentDir);

  bool onDevice = false;
  auto& host = LocalModelHosts::host(p == "corvantis-companion" ? "corvantis" : p);
  if (p == "tavrel" && LocalModelHosts::serves(endpoint.baseURL, LocalModelHosts::kTavrelPort)) {
    if (!host.servedModels().count(m)) return std::nullopt;
    onDevice = true;
  } else if (p == "corvantis" && LocalModelHosts::serves(endpoint.baseURL, LocalModelHosts::kCorvantisPort)) {
    auto installed = host.installedModels();
    if (std::find(installed.begin(), installed.end(), m) == installed.end()) return std::nullopt;
    onDevice = true;
  } else if (p == "corvantis-companion" && LocalModelHosts::serves(endpoint.baseURL, LocalModelHosts::kCorvantisCompanionPort)) {
    if (host.installedModels().empty() || !host.companionAdapterPath() || m != "corvantis-companion") return std::nullopt;
    onDevice = true;
  }

  const std::string key = NSR::chatCredential(p, agentDir, endpoint.apiKeyEnv, endpoint.baseURL, m);
  if (endpoint.apiFormat == "anthropic-messages" && key.find(kAnthropicOAuthPrefix) != std::string::npos) {
    throw NativeTransportUnavailable("Anthropic OAuth requires the Pi authentication transport.");
  }
  Destination d = onDevice                                         ? Destination::onDevice
                  : NativeLocalModels::isLoopbackURL(endpoint.baseURL) ? Destination::localServer
                                                                       : Destination::hosted;
  return ReadyModel{s, d};
}

template <typename F>
std::optional<ReadyModel> notReadyOnConfigurationErrors(const F& resolve) {
  try {
    return resolve();
  } catch (const MissingCredential&) {
  } catch (const MissingProvider&) {
  } catch (const NativeTransportUnavailable&) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<ReadyModel> NSR::resolveReadyModel(const ModelSelection& s, const std::optional<std::string>& agentDir,
                                                 bool allowJournaledAutomatic) {
  if (s.provider == "kestrum-auto") {
    if (s.modelId != "kestrum-auto") return std::nullopt;
    if (!smartRoutingEnabled() && !allowJournaledAutomatic) return std::nullopt;
    bool somewhere = firstLocalModel(agentDir, std::nullopt, true).has_value();
    if (!somewhere && currentNativeRoutingMode() == NativeRoutingMode::localAndHosted) {
      somewhere = availableHostedModel(agentDir).has_value();
    }
    if (!somewhere) return std::nullopt;
    return ReadyModel{s, Destination::automatic};
  }
  if (isDiscovered(s.provider)) {
    if (!NativeLocalModels::model(s.provider, s.modelId)) return std::nullopt;
    return ReadyModel{s, CLILocalBridges::kindForProvider(s.provider) ? Destination::hosted : Destination::localServer};
  }
  return resolveOther(s, agentDir);
}

std::optional<ReadyModel> NSR::checkedReadyModel(const ModelSelection& s, const std::optional<std::string>& agentDir,
                                                 bool allowJournaledAutomatic) {
  return notReadyOnConfigurationErrors([&] { return resolveReadyModel(s, agentDir, allowJournaledAutomatic); });
}

std::optional<ReadyModel> NSR::availableHostedModel(const std::optional<std::string>& agentDir) {
  std::vector<ModelSelection> candidates;
  if (auto role = balancedRolePreference()) candidates.push_back(*role);
  if (auto configured = configuredDefault(agentDir)) candidates.push_back(*configured);
  const auto root = NativeSessionStore::agentRootURL(agentDir);
  const kc::Json settingsDoc = jsonObjectIfPresent(root / "velinto-settings.json");
  profileProviderSettings(root);  // a malformed provider list is a read error here too
  if (const kc::Json* models = lastMember(settingsDoc, "models"); models && models->is_array()) {
    for (const kc::Json& m : models->items) {
      const std::string* p = stringMember(m, "provider");
      const std::string* id = stringMember(m, "id");
      if (auto s = modelSelection(p ? std::optional<std::string>(*p) : std::nullopt,
                                  id ? std::optional<std::string>(*id) : std::nullopt)) {
        candidates.push_back(*s);
      }
    }
  }
  auto addModelLists = [&](const kc::Json& providers) {
    std::vector<const kc::Json::Member*> sorted;
    for (const auto& member : providers.members) sorted.push_back(&member);
    std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* member : sorted) {
      const kc::Json* list = member->second.is_object() ? lastMember(member->second, "models") : nullptr;
      if (!list || !list->is_array()) continue;
      for (const kc::Json& m : list->items) {
        const std::string* id = stringMember(m, "id");
        if (!id) continue;
        if (auto s = modelSelection(member->first, *id)) candidates.push_back(*s);
      }
    }
  };
  addModelLists(modelFileProviders(root));
  addModelLists(jsonObjectIfPresent(root / "models-store.json"));
  for (const auto& [p, m] : std::vector<std::pair<const char*, const char*>>{
           {"kestrum-cloud", "kestrum-max"}, {"tolvane", "kestrum-max"}, {"kestrum", "kestrum-max"}}) {
    candidates.push_back({p, m});
  }
  // (The provider catalog's balanced models would come here; this build has no catalog.)
  for (const auto& [p, m] : std::vector<std::pair<const char*, const char*>>{
           {"openai", "gpt-4.1"}, {"anthropic", "claude-sonnet-4-20250514"}, {"openrouter", "openrouter/auto"}}) {
    candidates.push_back({p, m});
  }

  std::set<std::pair<std::string, std::string>> tried;
  for (const auto& c : candidates) {
    if (c.provider == "kestrum-auto" || c.provider == "tavrel" || c.provider == "corvantis" || isDiscovered(c.provider)) continue;
    if (!tried.insert({c.provider, c.modelId}).second) continue;
    auto ready = checkedReadyModel(c, agentDir, false);
    if (ready && ready->destination == Destination::hosted) return ready;
  }
  return std::nullopt;
}

std::optional<ReadyModel> NSR::firstLocalModel(const std::optional<std::string>& agentDir,
                                               const std::optional<ModelSelection>& preferred, bool automaticOnly) {
  std::vector<ModelSelection> candidates;
  if (preferred) candidates.push_back(*preferred);
  if (auto first = NativeLocalModels::firstAvailable()) candidates.push_back({first->first, first->second});
  for (const auto& [id, description] : LocalModelHosts::host("tavrel").servedModels()) candidates.push_back({"tavrel", id});
  for (const auto& id : LocalModelHosts::host("corvantis").installedModels()) candidates.push_back({"corvantis", id});
  for (const auto& c : candidates) {
    if (c.provider == "kestrum-auto") continue;
    auto ready = notReadyOnConfigurationErrors([&] { return resolveReadyModel(c, agentDir, false); });
    if (!ready) continue;
    if (ready->destination == Destination::onDevice) return ready;
    if (ready->destination == Destination::localServer) {
      auto record = NativeLocalModels::model(c.provider, c.modelId);
      if (record && record->isAutomaticCandidate) return ready;
    }
  }
  if (automaticOnly) return std::nullopt;
  for (const auto& m : NativeLocalModels::cachedModels()) {
    if (!CLILocalBridges::kindForProvider(m.provider)) return ReadyModel{{m.provider, m.modelId}, Destination::localServer};
  }
  return std::nullopt;
}

std::optional<ReadyModel> NSR::implicitLocalModel(const std::optional<std::string>& agentDir) {
  return firstLocalModel(agentDir, configuredDefault(agentDir), true);
}

std::optional<ModelSelection> NSR::configuredDefault(const std::optional<std::string>& agentDir) {
  return configuredDefault(jsonObjectIfPresent(NativeSessionStore::agentRootURL(agentDir) / "settings.json"));
}

void NSR::startLocalModelHost(const std::string& provider, const std::string& baseURL) {
  if (provider == "tavrel" && LocalModelHosts::serves(baseURL, LocalModelHosts::kTavrelPort)) {
    LocalModelHosts::host("tavrel").ensureRunning();
  } else if (provider == "corvantis" && LocalModelHosts::serves(baseURL, LocalModelHosts::kCorvantisPort)) {
    LocalModelHosts::host("corvantis").ensureRunning();
  } else if (provider == "corvantis-companion" && LocalModelHosts::serves(baseURL, LocalModelHosts::kCorvantisCompanionPort)) {
    LocalModelHosts::host("corvantis-companion").ensureRunning();
  }
}

ModelSelection NSR::normalizeModel(const std::optional<ModelSelection>& selection) {
  if (!selection) throw CommandFailure("This session has no selected model.");
  ModelSelection s{trimmed(selection->provider), trimmed(selection->modelId)};
  if (s.provider.empty() || s.modelId.empty()) throw CommandFailure("This session has an incomplete model selection.");
  return s;
}

std::optional<std::string> NSR::lastUserPrompt(const SessionContext& context) {
  for (auto it = context.messages.rbegin(); it != context.messages.rend(); ++it) {
    const std::string* role = stringMember(*it, "role");
    if (!role || *role != "user") continue;
    std::string text = trimmed(extractText(lastMember(*it, "content")));
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<std::string> NSR::promptBranch(const IndexedSession& session) {
  std::optional<std::string> id = session.leafId;
  while (id) {
    const EntryIndex* entry = session.find(*id);
    if (!entry || (entry->type != "model_change" && entry->type != "thinking_level_change")) return id;
    id = entry->parentId;
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ the store's view

std::optional<ModelSelection> NativeModelServices::checkedReadyModel(const ModelSelection& model,
                                                                     const std::optional<std::string>& agentDir,
                                                                     bool allowJournaledAutomatic) {
  auto ready = NSR::checkedReadyModel(model, agentDir, allowJournaledAutomatic);
  return ready ? std::optional<ModelSelection>(ready->selection) : std::nullopt;
}

std::optional<ModelSelection> NativeModelServices::configuredDefault(const kc::Json& settings) {
  return NSR::configuredDefault(settings);
}

std::optional<ModelSelection> NativeModelServices::firstLocalModel(const std::optional<std::string>& agentDir,
                                                                   const std::optional<ModelSelection>& preferred,
                                                                   bool automaticOnly) {
  auto ready = NSR::firstLocalModel(agentDir, preferred, automaticOnly);
  return ready ? std::optional<ModelSelection>(ready->selection) : std::nullopt;
}

std::optional<ModelSelection> NativeModelServices::availableHostedModel(const std::optional<std::string>& agentDir) {
  auto ready = NSR::availableHostedModel(agentDir);
  return ready ? std::optional<ModelSelection>(ready->selection) : std::nullopt;
}

}  // namespace velinto::native
