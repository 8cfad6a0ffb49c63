#include "app/settings/gateway_connect.hpp"
#include "app/settings/text.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <set>

#include "app/settings/agent_settings.hpp"
#include "app/settings/json_files.hpp"
#include "app/settings/keychain.hpp"
#include "app/settings/profile_publication.hpp"
#include "base/atomic_file.hpp"

namespace velinto::settings {
namespace fs = std::filesystem;
namespace json = boost::json;
using command::CommandFailure;

namespace {

constexpr const char* kProvider = "tolvane-gateway";

// scheme://host[:port], lower-cased, the scheme's default port left out; none when the
// text is not an absolute http(s) URL.
std::optional<std::string> canonicalOrigin(const std::string& text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return std::nullopt;
  const std::string scheme = lower(std::string(url->scheme()));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string origin = scheme + "://" + lower(std::string(url->encoded_host()));
  if (url->has_port()) {
    const std::string port(url->port());
    if (!(scheme == "http" && port == "80") && !(scheme == "https" && port == "443")) origin += ":" + port;
  }
  return origin;
}

struct LoadedProfile {
  json::object auth, models, providers, settings, velinto;
};

LoadedProfile loadTolvaneProfile(const fs::path& agentDir) {
  LoadedProfile loaded;
  loaded.models = readJsonObject(agentDir / "models.json");
  if (auto* providers = loaded.models.if_contains("providers")) {
    if (!providers->is_object()) throw CommandFailure("Expected provider objects in models.json.");
    for (const auto& entry : providers->get_object())
      if (!entry.value().is_object()) throw CommandFailure("Expected provider objects in models.json.");
    loaded.providers = providers->get_object();
  }
  loaded.auth = readJsonObject(agentDir / "auth.json");
  loaded.settings = readJsonObject(agentDir / "settings.json");
  // velinto-settings.json: a file that cannot be read or decoded fails the load.
  const fs::path velintoPath = agentDir / "velinto-settings.json";
  loaded.velinto = readJsonObject(velintoPath);
  if (!loaded.velinto.empty()) (void)VelintoAgentSettings::decode(json::serialize(loaded.velinto));
  return loaded;
}

json::object initialSettings(const OrganizationProfile& profile) {
  return json::parse(AccountHost::seedSettingsJson(profile)).as_object();
}

json::array withoutMatching(const json::value* list, const char* key) {
  json::array kept;
  if (!list || !list->is_array()) return kept;
  for (const auto& entry : list->get_array()) {
    const json::value* id = entry.is_object() ? entry.get_object().if_contains(key) : nullptr;
    if (id && id->is_string() && lower(std::string(id->get_string())) == kProvider) continue;
    kept.push_back(entry);
  }
  return kept;
}

}  // namespace

TolvaneConnectError TolvaneConnectError::expiredOrInvalid() {
  return {Case::expiredOrInvalid, "This connect link expired or was already used. Generate a fresh link in Tolvane."};
}

TolvaneConnectError TolvaneConnectError::inconsistentGateway() {
  return {Case::inconsistentGateway, "Tolvane returned an address that does not match the connect link."};
}

std::string verifiedAPIBase(const TolvaneClaimRedeemResponse& response, const TolvaneConnectRequest& request) {
  if (!response.ok || trimmed(response.apiKey).empty()) throw TolvaneConnectError::expiredOrInvalid();
  auto expected = canonicalOrigin(request.origin);
  if (!expected || canonicalOrigin(response.origin) != expected || canonicalOrigin(response.baseUrl) != expected)
    throw TolvaneConnectError::inconsistentGateway();
  std::string base = request.origin;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1";
}

void AccountHost::verifyTolvaneProfileWritable(const OrganizationProfile& profile) const {
  if (activeProfile_ != profile) throw CommandFailure("Organization changed. Open sign-in again.");
  const fs::path agentDir = VelintoKeychain::canonicalAgentDir(profile.profileRoot());
  fs::create_directories(agentDir);
  (void)loadTolvaneProfile(agentDir);
  const fs::path check = agentDir / (".velinto-write-check-" + base::Uuid::v4().str_upper());
  if (auto written = base::write_file_atomic(check, "", 0600); !written) throw CommandFailure(written.error().message);
  std::error_code ec;
  fs::remove(check, ec);
}

void AccountHost::applyTolvaneConnectResult(const TolvaneClaimRedeemResponse& response,
                                            const TolvaneConnectRequest& request, const OrganizationProfile& profile) {
  if (activeProfile_ != profile) throw CommandFailure("Organization changed. Open sign-in again.");
  const std::string base = verifiedAPIBase(response, request);
  const std::string key = trimmed(response.apiKey);
  const fs::path agentDir = VelintoKeychain::canonicalAgentDir(profile.profileRoot());
  LoadedProfile loaded = loadTolvaneProfile(agentDir);
  std::error_code ec;
  if (!fs::exists(agentDir / "settings.json", ec)) loaded.settings = initialSettings(profile);

  std::vector<std::string> routes;
  std::set<std::string> seen;
  for (const auto& id : response.routes)
    if (!trimmed(id).empty() && seen.insert(id).second) routes.push_back(id);

  json::array modelObjects;
  for (const auto& id : routes)
    modelObjects.push_back(json::object{{"id", id},
                                        {"name", id},
                                        {"reasoning", true},
                                        {"input", json::array{"text", "image"}},
                                        {"contextWindow", 200000},
                                        {"maxTokens", 32000}});
  loaded.providers[kProvider] = json::object{
      {"baseUrl", base}, {"api", "openai-completions"}, {"apiKey", key}, {"models", std::move(modelObjects)}};
  loaded.models["providers"] = loaded.providers;
  loaded.auth[kProvider] = json::object{{"type", "api_key"}, {"key", key}};

  json::array providers = withoutMatching(loaded.velinto.if_contains("providers"), "id");
  providers.push_back(json::object{{"id", kProvider},
                                   {"name", "Tolvane"},
                                   {"baseURL", base},
                                   {"apiKeyEnv", ""},
                                   {"apiFormat", "openai-completions"}});
  json::array models = withoutMatching(loaded.velinto.if_contains("models"), "provider");
  for (const auto& id : routes)
    models.push_back(json::object{{"id", id},
                                  {"provider", kProvider},
                                  {"reasoning", true},
                                  {"defaultThinking", "medium"},
                                  {"contextWindow", 200000},
                                  {"maxTokens", 32000},
                                  {"supportsImages", true}});
  loaded.velinto["providers"] = std::move(providers);
  loaded.velinto["models"] = std::move(models);

  const auto& balanced = response.defaultRoles.balanced;
  if (balanced && seen.count(*balanced) && std::find(routes.begin(), routes.end(), *balanced) != routes.end()) {
    loaded.settings["defaultProvider"] = kProvider;
    loaded.settings["defaultModel"] = *balanced;
  } else if (!routes.empty()) {
    loaded.settings["defaultProvider"] = kProvider;
    loaded.settings["defaultModel"] = routes.front();
  } else if (auto* current = loaded.settings.if_contains("defaultProvider");
             current && current->is_string() && current->get_string() == kProvider) {
    loaded.settings.erase("defaultProvider");
    loaded.settings.erase("defaultModel");
  }

  publishGatewayProfile({{"auth.json", &loaded.auth},
                         {"models.json", &loaded.models},
                         {"velinto-settings.json", &loaded.velinto},
                         {"settings.json", &loaded.settings}},
                        agentDir, kProvider, key, profile.name);
  reprobeEcosystem(profile);
  if (ecosystemReady_) setSetupPhase({SetupPhaseKind::done, ""});
}

}  // namespace velinto::settings
