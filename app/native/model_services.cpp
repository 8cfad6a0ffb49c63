#include "model_services.hpp"

#include "journal_format.hpp"
#include "local_models.hpp"
#include "session_paths.hpp"
#include "session_runtime.hpp"

namespace velinto::native {

std::optional<ModelSelection> modelSelection(const std::optional<std::string>& provider,
                                             const std::optional<std::string>& modelId) {
  if (!provider || !modelId) return std::nullopt;
  std::string p = trimmed(*provider), m = trimmed(*modelId);
  if (p.empty() || m.empty()) return std::nullopt;
  return ModelSelection{p, m};
}

std::optional<ModelSelection> BasicModelServices::checkedReadyModel(const ModelSelection& model,
                                                                    const std::optional<std::string>& agentDir,
                                                                    bool allowJournaledAutomatic) {
  (void)allowJournaledAutomatic;
  if (model.provider == "kestrum-auto") return std::nullopt;
  if (model.provider.rfind("velinto-local-", 0) == 0) {
    if (NativeLocalModels::model(model.provider, model.modelId)) return model;
    return std::nullopt;
  }
  kc::Json models =
      NativeSessionRuntime::jsonObjectIfPresent(NativeSessionStore::agentRootURL(agentDir) / "models.json");
  const kc::Json* providers = lastMember(models, "providers");
  const kc::Json* entry = providers ? lastMember(*providers, model.provider) : nullptr;
  const kc::Json* list = entry ? lastMember(*entry, "models") : nullptr;
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& m : list->items) {
    if (const std::string* id = stringMember(m, "id"); id && *id == model.modelId) return model;
  }
  return std::nullopt;
}

std::optional<ModelSelection> BasicModelServices::configuredDefault(const kc::Json& settings) {
  const std::string* provider = stringMember(settings, "defaultProvider");
  const std::string* model = stringMember(settings, "defaultModel");
  auto selection = modelSelection(provider ? std::optional<std::string>(*provider) : std::nullopt,
                                  model ? std::optional<std::string>(*model) : std::nullopt);
  // The automatic model needs smart routing, which no setting turns on yet.
  if (selection && selection->provider == "kestrum-auto") return std::nullopt;
  return selection;
}

std::optional<ModelSelection> BasicModelServices::firstLocalModel(const std::optional<std::string>& agentDir,
                                                                  const std::optional<ModelSelection>& preferred,
                                                                  bool automaticOnly) {
  if (preferred && checkedReadyModel(*preferred, agentDir, false)) return preferred;
  (void)automaticOnly;  // the discovered list's automatic candidates are the only local models offered
  if (auto first = NativeLocalModels::firstAvailable()) return ModelSelection{first->first, first->second};
  return std::nullopt;
}

std::optional<ModelSelection> BasicModelServices::availableHostedModel(const std::optional<std::string>& agentDir) {
  (void)agentDir;
  return std::nullopt;  // hosted providers need credentials, which no service resolves yet
}

}  // namespace velinto::native
