// The snapshot of the user's account with the maker's LLM gateway.
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <mutex>

#include "app/cloud/account_store.hpp"
#include "app/cloud/cloud_account_host.hpp"
#include "app/cloud/http_exchange.hpp"
#include "app/native/runtime/credentials.hpp"
#include "app/settings/app_defaults.hpp"
#include "app/settings/keychain.hpp"
#include "app/settings/profile_publication.hpp"
#include "app/settings/text.hpp"
#include "base/atomic_file.hpp"

namespace velinto::cloud {
namespace json = boost::json;
using command::CommandFailure;

namespace {

constexpr const char* kDefaultGatewayOrigin = "https://gateway.kestrum.ai";
constexpr long kAccountTimeoutSeconds = 15;

std::optional<GatewayAccountSnapshot> parseObject(const json::object& o) {
  const json::value* identity = o.if_contains("identity");
  if (!identity || !identity->is_object()) return std::nullopt;
  const json::object& id = identity->get_object();
  const json::value* name = id.if_contains("name");
  if (!name || !name->is_string() || name->get_string().empty()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    const json::value* v = id.if_contains(key);
    if (v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
  };
  GatewayAccountSnapshot s;
  s.name = std::string(name->get_string());
  s.email = text("email");
  s.role = text("role");
  s.slug = text("slug");
  if (const json::value* profile = o.if_contains("profile"); profile && profile->is_object())
    if (const json::value* url = profile->get_object().if_contains("url"); url && url->is_string())
      if (boost::urls::parse_uri_reference(std::string_view(url->get_string())))
        s.profileURL = std::string(url->get_string());
  s.updatedAt = std::chrono::system_clock::now();
  return s;
}

// The stored gateway credential of the profile, read under the pairing lock like every
// reader of the gateway's key.
std::string resolveGatewayCredential(const std::string& agentDir) {
  std::lock_guard lock(settings::tolvanePairingLock());
  return native::NativeSessionRuntime::resolveStoredAPIKey("tolvane", agentDir, std::nullopt);
}

std::string gatewayOriginFrom(const std::optional<std::string>& configured) {
  std::string origin = configured.value_or(
      settings::AppDefaults::load().string("velinto.gatewayAccountOrigin").value_or(kDefaultGatewayOrigin));
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  // The gateway key goes with the request: plain http only where it never leaves the machine.
  auto url = boost::urls::parse_absolute_uri(origin);
  const std::string scheme = url ? settings::lower(std::string(url->scheme())) : "";
  const std::string host = url ? settings::lower(std::string(url->encoded_host())) : "";
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  if (scheme != "https" && !(scheme == "http" && loopback))
    throw CommandFailure("The gateway address " + origin + " is not an https address.");
  return origin;
}

GatewayAccountSnapshot fetchGatewayAccount(const std::string& origin, const std::string& credential) {
  HttpAnswer answer = exchange("POST", origin + "/auth/install/account",
                               {"Content-Type: application/json", "Authorization: Bearer " + credential}, std::string("{}"),
                               kAccountTimeoutSeconds);
  if (answer.status < 200 || answer.status > 299)
    throw KestrumServiceError(static_cast<int>(answer.status), answer.body, "Account service");
  json::value value;
  try {
    value = json::parse(answer.body);
  } catch (const std::exception&) {
    throw CommandFailure("Account service returned unreadable JSON.");
  }
  const std::string invalid = "Account service returned an invalid completion.";
  if (!value.is_object()) throw CommandFailure(invalid);
  const json::object& o = value.get_object();
  const json::value* schema = o.if_contains("schema_version");
  const json::value* state = o.if_contains("state");
  if (!schema || !schema->is_int64() || schema->get_int64() != 1 || !state || !state->is_string() ||
      state->get_string() != "completed")
    throw CommandFailure(invalid);
  auto snapshot = parseObject(o);
  if (!snapshot) throw CommandFailure(invalid);
  return *snapshot;
}

}  // namespace

std::optional<GatewayAccountSnapshot> CloudAccountHost::parseAccountSnapshot(const std::string& jsonObject) {
  boost::system::error_code ec;
  json::value value = json::parse(jsonObject, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return parseObject(value.get_object());
}

std::optional<GatewayAccountSnapshot> CloudAccountHost::loadCachedAccountSnapshot(const std::optional<std::string>& agentDir) {
  std::string dir;
  if (agentDir && !agentDir->empty()) dir = *agentDir;
  else if (const char* env = std::getenv("PI_CODING_AGENT_DIR")) dir = env;
  else dir = settings::homeDirectory() + "/.pi/agent";
  auto data = base::read_private_file(std::filesystem::path(settings::expandTilde(dir)) / "account" / "account.json", 1 << 20);
  if (!data) return std::nullopt;
  return parseAccountSnapshot(*data);
}

void CloudAccountHost::refreshAccountSnapshot(const OrganizationProfile& profile, std::function<void()> done) {
  if (!done) done = [] {};
  if (!isActive(profile)) return done();
  const int accountGeneration = ++accountGeneration_;
  const int generation = host_.profileGeneration();
  auto stillCurrent = [this, accountGeneration, generation, profile] {
    return accountGeneration_ == accountGeneration && host_.profileGeneration() == generation && isActive(profile);
  };
  auto chainCloudRefresh = [this, profile, done] {
    if (KestrumAccountStore::loadToken(KestrumAccountStore::sharedAccountKey))
      refreshCloudAccount(profile, nullptr, std::nullopt, std::nullopt, done);
    else
      done();
  };
  offMain<GatewayAccountSnapshot>(
      [root = profile.profileRoot(), configured = gatewayAccountOrigin_] {
        const std::string credential = resolveGatewayCredential(root);
        return fetchGatewayAccount(gatewayOriginFrom(configured), credential);
      },
      [this, stillCurrent, chainCloudRefresh, profile, done](std::optional<GatewayAccountSnapshot> snapshot,
                                                             std::exception_ptr error) {
        if (!stillCurrent()) return done();
        if (snapshot) {
          const bool changed = accountSnapshot_ != snapshot || connectedAccountName_ != snapshot->name;
          accountSnapshot_ = snapshot;
          connectedAccountName_ = snapshot->name;
          if (changed) changed_.emit();
          host_.setAccountError(std::nullopt);
          return chainCloudRefresh();
        }
        bool configured = true;
        try {
          (void)resolveGatewayCredential(profile.profileRoot());
        } catch (...) {
          configured = false;
        }
        std::optional<std::string> message;
        if (configured) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            message = std::string("Account refresh: ") + e.what();
          }
        }
        host_.setAccountError(message);
        chainCloudRefresh();
      });
}

}  // namespace velinto::cloud
