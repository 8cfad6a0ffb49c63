#include "agent_files.hpp"

#include "app/settings/app_defaults.hpp"
#include "journal_format.hpp"
#include "session_paths.hpp"
#include "session_runtime.hpp"

namespace velinto::native {

using command::CommandFailure;

kc::Json NativeSessionRuntime::modelFileProviders(const std::filesystem::path& directory) {
  const auto path = directory / "models.json";
  kc::Json doc = jsonObjectIfPresent(path);
  const kc::Json* providers = lastMember(doc, "providers");
  if (!providers) return kc::Json::object();
  bool valid = providers->is_object();
  if (valid) {
    for (const auto& [id, value] : providers->members) valid = valid && value.is_object();
  }
  if (!valid) throw CommandFailure("Invalid providers in " + path.string() + ".");
  return *providers;
}

kc::Json NativeSessionRuntime::providerConfig(const std::string& provider, const std::optional<std::string>& agentDir) {
  kc::Json providers = modelFileProviders(NativeSessionStore::agentRootURL(agentDir));
  if (const kc::Json* entry = lastMember(providers, provider)) return *entry;
  return kc::Json::object();
}

std::vector<ProviderSettingsEntry> NativeSessionRuntime::profileProviderSettings(const std::filesystem::path& directory) {
  const auto path = directory / "velinto-settings.json";
  const kc::Json doc = jsonObjectIfPresent(path);  // its failures already read "Cannot read <path>: ..."
  std::vector<ProviderSettingsEntry> entries;
  const kc::Json* providers = lastMember(doc, "providers");
  if (!providers || providers->is_null()) return entries;
  if (!providers->is_array()) throw CommandFailure("Cannot read " + path.string() + ": \"providers\" is not a list.");
  for (const kc::Json& p : providers->items) {
    if (!p.is_object()) throw CommandFailure("Cannot read " + path.string() + ": a provider entry is not an object.");
    auto field = [&](std::string_view key) {
      const kc::Json* v = lastMember(p, key);
      if (v && !v->is_string() && !v->is_null()) {
        throw CommandFailure("Cannot read " + path.string() + ": provider field \"" + std::string(key) + "\" is not text.");
      }
      return v && v->is_string() ? v->text : std::string();
    };
    entries.push_back({field("id"), field("name"), field("baseURL"), field("apiKeyEnv"), field("apiFormat")});
  }
  return entries;
}

std::optional<ModelSelection> NativeSessionRuntime::configuredDefault(const kc::Json& settings) {
  const std::string* provider = stringMember(settings, "defaultProvider");
  const std::string* model = stringMember(settings, "defaultModel");
  auto selection = modelSelection(provider ? std::optional<std::string>(*provider) : std::nullopt,
                                  model ? std::optional<std::string>(*model) : std::nullopt);
  if (selection && selection->provider == "kestrum-auto") {
    auto smart = settings::AppDefaults::load().boolean("velinto.smartRoutingEnabled");
    if (!smart || !*smart) return std::nullopt;
  }
  return selection;
}

}  // namespace velinto::native
