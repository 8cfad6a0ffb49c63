// The organisations' gateways as providers of the profile's Pi agent.
#include <boost/json.hpp>
#include <filesystem>

#include "app/cloud/cloud_account_host.hpp"
#include "app/cloud/cloud_client.hpp"
#include "app/cloud/http_exchange.hpp"
#include "app/settings/json_files.hpp"
#include "app/settings/keychain.hpp"
#include "app/settings/text.hpp"

namespace velinto::cloud {
namespace fs = std::filesystem;
namespace json = boost::json;
using settings::VelintoKeychain;

namespace {

constexpr const char* kProviderPrefix = "tolvane-org-";
const std::vector<std::string> kFallbackModels = {"balanced", "fast", "deep"};
const std::vector<std::string> kPreferredDefaults = {"kestrum-max", "balanced", "kestrum-chat", "kestrum-fast"};

// A JSON object file: {} when missing; none when it exists but is not a readable object
// (such a file is never written over).
bool isTransient(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TransportFailure&) {
    return true;
  } catch (const KestrumServiceError& e) {
    return e.status >= 500;
  } catch (...) {
    return false;
  }
}

std::optional<json::object> readObjectFile(const fs::path& path) {
  try {
    return settings::readJsonObject(path);
  } catch (...) {
    return std::nullopt;
  }
}

void writeQuietly(const json::object& object, const fs::path& path) {
  try {
    settings::writePrivatePiImport(object, path);
  } catch (...) {
    // A later sync writes again: the entry still differs.
  }
}

json::object providersOf(const json::object& models) {
  if (const json::value* p = models.if_contains("providers"); p && p->is_object()) return p->get_object();
  return {};
}

// One organisation of a sync, as its steps go.
struct SyncState {
  std::string token;
  std::vector<KestrumCloudOrganization> organizations;
  OrganizationProfile profile;
  std::size_t next = 0;
  std::set<std::string> keep;
  std::optional<std::pair<std::string, std::string>> defaultChoice;  // provider, model
  bool changed = false;
  std::function<void()> done;
};

}  // namespace

std::string CloudAccountHost::organizationProviderId(const std::string& slug, const std::string& orgId) {
  std::string suffix;
  bool inRun = false;
  for (char c : settings::lower(slug)) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (kept) {
      suffix.push_back(c);
      inRun = false;
    } else if (!inRun) {
      suffix.push_back('-');
      inRun = true;
    }
  }
  while (!suffix.empty() && suffix.front() == '-') suffix.erase(suffix.begin());
  while (!suffix.empty() && suffix.back() == '-') suffix.pop_back();
  if (suffix.empty()) suffix = settings::lower(orgId.substr(0, std::min<std::size_t>(8, orgId.size())));
  return kProviderPrefix + suffix;
}

bool CloudAccountHost::pruneOrganizationTolvaneGateways(const std::set<std::string>& keeping, const std::string& agentDir) {
  const fs::path dir(agentDir);
  std::error_code ec;
  if (!fs::exists(dir / "models.json", ec)) return false;
  std::optional<json::object> models = readObjectFile(dir / "models.json");
  if (!models) return false;
  json::value* providersValue = models->if_contains("providers");
  if (!providersValue || !providersValue->is_object()) return false;
  json::object& providers = providersValue->get_object();
  std::vector<std::string> stale;
  for (const auto& entry : providers) {
    const std::string id(entry.key());
    if (id.rfind(kProviderPrefix, 0) == 0 && !keeping.count(id)) stale.push_back(id);
  }
  if (stale.empty()) return false;
  for (const auto& id : stale) {
    providers.erase(id);
    if (auto account = VelintoKeychain::account(id, agentDir)) (void)VelintoKeychain::deleteItem(*account);
  }
  writeQuietly(*models, dir / "models.json");
  if (std::optional<json::object> settings = readObjectFile(dir / "settings.json")) {
    const json::value* current = settings->if_contains("defaultProvider");
    if (current && current->is_string() &&
        std::find(stale.begin(), stale.end(), std::string(current->get_string())) != stale.end()) {
      settings->erase("defaultProvider");
      settings->erase("defaultModel");
      writeQuietly(*settings, dir / "settings.json");
    }
  }
  return true;
}

void CloudAccountHost::syncOrganizationTolvaneGateways(const std::string& token,
                                                       const std::vector<KestrumCloudOrganization>& organizations,
                                                       const OrganizationProfile& profile, std::function<void()> done) {
  if (!done) done = [] {};
  if (!isActive(profile)) return done();
  settings::AccountHost::ensureEcosystemSeeded(profile);
  auto state = std::make_shared<SyncState>();
  state->token = token;
  state->organizations = organizations;
  state->profile = profile;
  state->done = std::move(done);

  // Walks the organisations one after the other; each waits on the cloud and the gateway.
  auto step = std::make_shared<std::function<void()>>();
  *step = [this, state, weak = std::weak_ptr<std::function<void()>>(step)] {
    const auto step = weak.lock();  // each continuation below keeps the walk alive
    const std::string root = state->profile.profileRoot();
    const fs::path dir(root);
    while (state->next < state->organizations.size()) {
      const KestrumCloudOrganization& org = state->organizations[state->next++];
      if (!org.tolvane || !org.tolvane->configured || !org.tolvane->hasMemberAccess) continue;
      offMain<KestrumOrgTolvaneCredentials>(
          [token = state->token, id = org.id] { return KestrumCloudClient::shared().connectOrganizationTolvane(token, id); },
          [this, state, step, root, dir, org](std::optional<KestrumOrgTolvaneCredentials> credentials,
                                              std::exception_ptr error) {
            if (error) {
              // Only the cloud's own answer takes a gateway away; an unreachable cloud or
              // a failing server keeps what the profile has.
              if (isTransient(error)) state->keep.insert(organizationProviderId(org.slug, org.id));
              return (*step)();
            }
            const std::string provider = organizationProviderId(credentials->orgSlug, credentials->orgId);
            state->keep.insert(provider);
            const auto account = VelintoKeychain::account(provider, root);
            const bool sameKey = account && VelintoKeychain::loadAccount(*account) == credentials->apiKey;
            if (!sameKey && !VelintoKeychain::saveKey(provider, credentials->apiKey, root)) return (*step)();
            offMain<std::vector<std::string>>(
                [base = credentials->apiBase, key = credentials->apiKey] {
                  return KestrumCloudClient::shared().probeOpenAICompatibleModels(base, key);
                },
                [this, state, step, dir, provider, credentials](std::optional<std::vector<std::string>> listed,
                                                                std::exception_ptr) {
                  const std::vector<std::string> ids = listed && !listed->empty() ? *listed : kFallbackModels;
                  if (std::optional<json::object> models = readObjectFile(dir / "models.json")) {
                    json::object providers = providersOf(*models);
                    json::object old;
                    if (const json::value* e = providers.if_contains(provider); e && e->is_object()) old = e->get_object();
                    json::object entry = old;
                    entry["baseUrl"] = credentials->apiBase;
                    entry["api"] = "openai-completions";
                    entry["displayName"] = credentials->displayName;
                    entry["orgName"] = credentials->orgName;
                    entry["orgId"] = credentials->orgId;
                    json::array list;
                    for (const auto& id : ids) list.push_back(json::object{{"id", id}, {"name", id}, {"reasoning", true}});
                    entry["models"] = std::move(list);
                    if (entry != old) {
                      providers[provider] = std::move(entry);
                      (*models)["providers"] = std::move(providers);
                      writeQuietly(*models, dir / "models.json");
                      state->changed = true;
                    }
                  }
                  if (!state->defaultChoice) {
                    std::string model = ids.front();
                    for (const auto& preferred : kPreferredDefaults)
                      if (std::find(ids.begin(), ids.end(), preferred) != ids.end()) {
                        model = preferred;
                        break;
                      }
                    state->defaultChoice = std::make_pair(provider, model);
                  }
                  (*step)();
                });
          });
      return;
    }

    // Every organisation is through: prune, then make sure the default is usable.
    const bool pruned = pruneOrganizationTolvaneGateways(state->keep, root);
    bool wroteDefault = false;
    if (state->defaultChoice) {
      std::error_code ec;
      const bool exists = fs::exists(dir / "settings.json", ec);
      std::optional<json::object> settingsObject = exists ? readObjectFile(dir / "settings.json") : json::object{};
      if (settingsObject) {
        auto text = [&](const char* key) {
          const json::value* v = settingsObject->if_contains(key);
          return v && v->is_string() ? settings::trimmed(v->get_string()) : std::string();
        };
        const std::string provider = text("defaultProvider");
        const std::string model = text("defaultModel");
        bool usable = false;
        if (!provider.empty() && !model.empty()) {
          const json::object providers = providersOf(readObjectFile(dir / "models.json").value_or(json::object{}));
          const auto account = VelintoKeychain::account(provider, root);
          usable = provider == "kestrum-cloud" || providers.contains(provider) ||
                   (account && VelintoKeychain::loadAccount(*account));
        }
        if (!usable) {
          (*settingsObject)["defaultProvider"] = state->defaultChoice->first;
          (*settingsObject)["defaultModel"] = state->defaultChoice->second;
          writeQuietly(*settingsObject, dir / "settings.json");
          wroteDefault = true;
        }
      }
    }
    if (pruned || state->changed || wroteDefault) {
      host_.reprobeEcosystem(state->profile);
      if (host_.ecosystemReady()) host_.setSetupPhase({settings::SetupPhaseKind::done, ""});
    }
    state->done();
  };
  (*step)();
}

}  // namespace velinto::cloud
