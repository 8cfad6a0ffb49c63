#include "app/settings/account_host.hpp"
#include "app/settings/text.hpp"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/command/command_failure.hpp"
#include "app/settings/app_defaults.hpp"
#include "app/settings/json_files.hpp"
#include "app/settings/keychain.hpp"
#include "base/atomic_file.hpp"

namespace velinto::settings {
namespace fs = std::filesystem;
namespace json = boost::json;
using command::CommandFailure;

namespace {

std::string stripSlashes(std::string text) {
  while (!text.empty() && text.front() == '/') text.erase(text.begin());
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// A JSON object file of a profile: none when missing; "NAME must contain a JSON object."
// when it is not one; other read errors as they are.
std::optional<json::object> readWhenPresent(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  try {
    return readJsonObject(path);
  } catch (const std::system_error&) {
    throw;
  } catch (const std::exception&) {
    throw CommandFailure(path.filename().string() + " must contain a JSON object.");
  }
}

bool isServerProvider(const ProviderDescriptor& provider) {
  return provider.id == "tolvane-gateway" || provider.group == ProviderGroup::local ||
         provider.group == ProviderGroup::custom;
}

bool isValidServerURL(const std::string& text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return false;
  const std::string scheme = lower(std::string(url->scheme()));
  return (scheme == "http" || scheme == "https") && url->has_authority() && !url->encoded_host().empty();
}

}  // namespace

std::string OrganizationProfile::profileRoot() const {
  if (agentDir && !agentDir->empty()) return expandTilde(*agentDir);
  if (const char* env = std::getenv("PI_CODING_AGENT_DIR"); env && *env) return expandTilde(env);
  return homeDirectory() + "/.pi/agent";
}

base::Uuid OrganizationProfile::defaultPersonalId() {
  static const base::Uuid id = *base::Uuid::parse("00000000-0000-4000-8000-000000000001");
  return id;
}

const std::string& builtInOrganizationId() {
  static const std::string id = "6b1d2c3e-0a4f-4b5c-9d8e-7f6a5b4c3d2e";
  return id;
}

std::optional<std::string> ProviderDescriptor::model(ModelRole role) const {
  for (const auto& spec : models)
    if (spec.role == role) return spec.id;
  if (!models.empty()) return models.front().id;
  return std::nullopt;
}

void AccountHost::reprobeEcosystem(const OrganizationProfile& profile) {
  bool changed = false;
  const bool switched = activeProfile_ != profile;
  if (switched) {
    activeProfile_ = profile;
    ++profileGeneration_;
    if (setupPhase_.kind != SetupPhaseKind::running) setupPhase_ = {};
    accountError_.reset();
    changed = true;
  }
  std::error_code ec;
  const bool ready = fs::is_directory(VelintoKeychain::canonicalAgentDir(profile.profileRoot()), ec);
  if (ready != ecosystemReady_) {
    ecosystemReady_ = ready;
    changed = true;
  }
  if (changed) changed_.emit();
  reprobed_.emit(switched);
}

void AccountHost::prepareBrisel(const OrganizationProfile& profile, std::function<void()> finished) {
  if (!briselPreparer_ || activeProfile_ != profile) {
    if (finished) finished();
    return;
  }
  const int generation = profileGeneration_;
  briselPreparer_(profile, [this, alive = alive_, generation, finished = std::move(finished)](std::optional<std::string> error) {
    if (!*alive) return;
    // An outcome for a profile that is no longer active would describe the wrong engine.
    if (generation == profileGeneration_) {
      std::optional<std::string> text;
      if (error) text = "Brisel: " + *error;
      if (text != briselError_) {
        briselError_ = std::move(text);
        changed_.emit();
      }
    }
    if (finished) finished();
  });
}

void AccountHost::setAccountError(std::optional<std::string> error) {
  if (error == accountError_) return;
  accountError_ = std::move(error);
  changed_.emit();
}

void AccountHost::setSetupPhase(SetupPhase phase) {
  if (phase == setupPhase_) return;
  setupPhase_ = std::move(phase);
  changed_.emit();
}

std::string AccountHost::seedSettingsJson(const OrganizationProfile& profile) {
  const bool personal = profile.id == OrganizationProfile::defaultPersonalId();
  const bool builtIn = profile.cloudOrgId && lower(*profile.cloudOrgId) == builtInOrganizationId();
  if (personal || builtIn) return R"({"defaultThinkingLevel":"high"})";
  return R"({"skills":["!~/.agents/skills/**"]})";
}

void AccountHost::ensureEcosystemSeeded(const OrganizationProfile& profile) {
  try {
    const fs::path dir = fs::path(profile.profileRoot());
    if (!base::create_private_dir(dir)) return;
    for (const char* sub : {"sessions", "skills", "guides", "agents", "brisel", "state"}) {
      std::error_code ec;
      fs::create_directories(dir / sub, ec);
    }
    std::error_code ec;
    if (!fs::exists(dir / "settings.json", ec))
      writePrivatePiImport(json::parse(seedSettingsJson(profile)).as_object(), dir / "settings.json");
    if (!fs::exists(dir / "models.json", ec))
      writePrivatePiImport(json::object{{"providers", json::object{}}}, dir / "models.json");
  } catch (...) {
  }
}

void AccountHost::saveProviderSetup(const ProviderDescriptor& provider, const std::string& apiKeyText,
                                    const std::optional<std::string>& customBaseURLText,
                                    const std::optional<std::string>& customModelIdText,
                                    const std::vector<std::string>& discoveredModels,
                                    std::optional<ModelRole> selectedRole, bool useAuto,
                                    const OrganizationProfile& profile) {
  if (activeProfile_ != profile) throw CommandFailure("Organization changed. Open setup again.");
  const std::string apiKey = trimmed(apiKeyText);
  const std::string customBaseURL = trimmed(customBaseURLText.value_or(""));
  const std::string customModelId = trimmed(customModelIdText.value_or(""));
  if (provider.requiresAPIKey && apiKey.empty()) throw CommandFailure("Enter an API key for " + provider.name + ".");
  std::string baseURL = customBaseURL.empty() ? provider.defaultBaseURL : customBaseURL;
  if (provider.id == "tolvane-gateway") {
    baseURL = stripSlashes(baseURL);
    if (baseURL.size() < 3 || baseURL.compare(baseURL.size() - 3, 3, "/v1") != 0) baseURL += "/v1";
  }
  const bool server = isServerProvider(provider);
  if (server && !isValidServerURL(baseURL)) throw CommandFailure("Enter a valid server URL.");

  ensureEcosystemSeeded(profile);
  const std::string providerKey = provider.group == ProviderGroup::custom ? "custom" : provider.id;
  if (!apiKey.empty() && !VelintoKeychain::saveKey(providerKey, apiKey, profile.profileRoot()))
    throw CommandFailure("Could not save the key to Keychain for " + profile.name + ".");

  const fs::path agentDir(profile.profileRoot());
  if (server || !customBaseURL.empty() || !customModelId.empty() || !discoveredModels.empty() || provider.id == "google") {
    json::object models = readWhenPresent(agentDir / "models.json").value_or(json::object{});
    json::object providers;
    if (auto* p = models.if_contains("providers"); p && p->is_object()) providers = p->get_object();
    json::object entry;
    if (auto* e = providers.if_contains(providerKey); e && e->is_object()) entry = e->get_object();
    entry["baseUrl"] = stripSlashes(baseURL);
    entry["api"] = provider.apiFormat;
    if (apiKey.empty()) entry["apiKey"] = "NONE";
    json::array list;
    if (!discoveredModels.empty()) {
      for (const auto& id : discoveredModels) list.push_back(json::object{{"id", id}, {"name", id}, {"reasoning", true}});
    } else {
      if (!customModelId.empty())
        list.push_back(json::object{{"id", customModelId}, {"name", customModelId}, {"reasoning", false}});
      for (const auto& spec : provider.models)
        if (spec.id != customModelId)
          list.push_back(json::object{{"id", spec.id}, {"name", spec.label}, {"reasoning", spec.role == ModelRole::deep}});
    }
    if (!list.empty()) entry["models"] = std::move(list);
    providers[providerKey] = std::move(entry);
    models["providers"] = std::move(providers);
    writePrivatePiImport(models, agentDir / "models.json");
  }

  std::string defaultModel = customModelId;
  if (defaultModel.empty() && !discoveredModels.empty()) defaultModel = discoveredModels.front();
  if (defaultModel.empty()) defaultModel = provider.model(selectedRole.value_or(ModelRole::balanced)).value_or("local-model");

  json::object settings = readWhenPresent(agentDir / "settings.json").value_or(json::object{});
  if (useAuto && provider.group != ProviderGroup::local && provider.group != ProviderGroup::custom) {
    AppDefaults defaults = AppDefaults::load();
    defaults.setBoolean("velinto.smartRoutingEnabled", true);
    (void)defaults.save();
    settings["defaultProvider"] = "kestrum-auto";
    settings["defaultModel"] = "kestrum-auto";
  } else {
    settings["defaultProvider"] = providerKey;
    settings["defaultModel"] = defaultModel;
  }
  writePrivatePiImport(settings, agentDir / "settings.json");
  reprobeEcosystem(profile);
  if (ecosystemReady_) setSetupPhase({SetupPhaseKind::done, ""});
}

void AccountHost::importExternalPiSetup(const fs::path& folder, const OrganizationProfile& profile) {
  if (activeProfile_ != profile) throw CommandFailure("Organization changed. Open sign-in again.");
  std::optional<fs::path> source;
  for (const fs::path& candidate : {folder, folder / "agent", folder / ".pi" / "agent"}) {
    std::error_code ec;
    if (fs::exists(candidate / "auth.json", ec)) {
      source = candidate;
      break;
    }
  }
  if (!source) throw CommandFailure("No auth.json found in the selected folder. Choose ~/.pi/agent.");
  json::object sourceAuth = readWhenPresent(*source / "auth.json").value_or(json::object{});
  const fs::path destination = VelintoKeychain::canonicalAgentDir(profile.profileRoot());

  if (VelintoKeychain::canonicalAgentDir(source->string()) == destination) {
    ensureEcosystemSeeded(profile);
    writePrivatePiImport(sourceAuth, destination / "auth.json");
  } else {
    json::object auth = readWhenPresent(destination / "auth.json").value_or(json::object{});
    for (const auto& entry : sourceAuth)
      if (!auth.contains(entry.key())) auth[entry.key()] = entry.value();

    std::optional<json::object> sourceModels = readWhenPresent(*source / "models.json");
    if (sourceModels)
      if (auto* p = sourceModels->if_contains("providers"); p && !p->is_object())
        throw CommandFailure("Invalid providers in the selected models.json.");

    const json::object seed = json::parse(seedSettingsJson(profile)).as_object();
    const json::object destinationSettings = readWhenPresent(destination / "settings.json").value_or(json::object{});
    std::optional<json::object> sourceSettings;
    if (destinationSettings.empty() || destinationSettings == seed) sourceSettings = readWhenPresent(*source / "settings.json");

    ensureEcosystemSeeded(profile);
    if (sourceModels) {
      json::object models = readWhenPresent(destination / "models.json").value_or(json::object{});
      for (const auto& entry : *sourceModels)
        if (!models.contains(entry.key())) models[entry.key()] = entry.value();
      if (auto* p = sourceModels->if_contains("providers"); p && p->is_object()) {
        json::object providers;
        if (auto* mine = models.if_contains("providers")) {
          if (!mine->is_object()) throw CommandFailure("Invalid providers in the profile's models.json.");
          providers = mine->get_object();
        }
        for (const auto& entry : p->get_object())
          if (!providers.contains(entry.key())) providers[entry.key()] = entry.value();
        models["providers"] = std::move(providers);
      }
      writePrivatePiImport(models, destination / "models.json");
    }
    if (sourceSettings) {
      json::object settings = seed;
      for (const auto& entry : *sourceSettings) settings[entry.key()] = entry.value();
      writePrivatePiImport(settings, destination / "settings.json");
    }
    writePrivatePiImport(auth, destination / "auth.json");
  }
  reprobeEcosystem(profile);
  if (ecosystemReady_) {
    setSetupPhase({SetupPhaseKind::done, ""});
    // The imported setup may hold a gateway account: show it, as a task of its own.
    if (accountSnapshotRefresher_ && main_)
      main_->post([refresh = accountSnapshotRefresher_, alive = alive_, profile] {
        if (*alive) refresh(profile);
      });
  }
}

}  // namespace velinto::settings
