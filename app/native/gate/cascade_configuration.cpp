#include "cascade_configuration.hpp"

#include <boost/url/parse.hpp>

#include <mutex>

#include "app/cloud/account_store.hpp"
#include "app/settings/app_defaults.hpp"
#include "credentials.hpp"
#include "gate_text.hpp"
#include "http_stream.hpp"
#include "input_gate_vocabulary.hpp"
#include "provider_endpoints.hpp"
#include "turn_request.hpp"

namespace velinto::native::NativeInputGate {
namespace {

// A key may travel to an https endpoint, or over plain http to this machine only.
bool keepsKeyPrivate(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const std::string scheme(parsed->scheme());
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const std::string host(parsed->host());
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

class NothingInstalled final : public LocalClassifierHost {
 public:
  void ensureRunningIfInstalled() override {}
};

std::mutex& hostLock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<LocalClassifierHost>& hostSlot() {
  static std::shared_ptr<LocalClassifierHost> host = std::make_shared<NothingInstalled>();
  return host;
}

}  // namespace

bool hostedTiersAllowed() {
  auto mode = settings::AppDefaults::load().string("velinto.nativeRoutingMode");
  return !(mode && *mode == "local-only");
}

bool askBeforePaidCloudEnabled() {
  return settings::AppDefaults::load().boolean("velinto.askBeforePaidCloud").value_or(true);
}

bool smartRoutingEnabled() { return settings::AppDefaults::load().boolean("velinto.smartRoutingEnabled").value_or(false); }

std::optional<HostedGateway> hostedGateway(const std::optional<std::string>& agentDir) {
  if (!hostedTiersAllowed()) return std::nullopt;
  for (const std::string provider : {"tolvane", "kestrum"}) {
    try {
      ProviderEndpoint endpoint = NativeSessionRuntime::resolveProviderEndpoint(provider, std::nullopt, agentDir);
      const std::string url = endpoint.baseURL + "/primovane";
      if (!boost::urls::parse_uri(url) || !keepsKeyPrivate(url)) continue;
      std::optional<std::string> spec;
      if (!endpoint.apiKeyEnv.empty()) spec = endpoint.apiKeyEnv;
      std::string key = NativeSessionRuntime::resolveStoredAPIKey(gate::trimmed(provider), agentDir, spec);
      if (key.empty()) continue;
      return HostedGateway{provider, key, url};
    } catch (const std::exception&) {
      continue;
    }
  }
  return std::nullopt;
}

std::pair<KestrumPrimovaneCascade::Configuration, std::optional<std::string>> cascadeConfiguration(
    const std::optional<std::string>& agentDir, const std::optional<std::string>& sessionId) {
  KestrumPrimovaneCascade::Configuration c;
  c.corvantisURL = "http://127.0.0.1:8129/v1/primovane";
  c.corvantisFallbackURL = std::nullopt;
  c.tavrelURL = "http://127.0.0.1:8123/v1/primovane";
  c.tolvaneURL = NativeSessionRuntime::tolvaneBaseURL() + "/primovane";
  c.cloudURL = NativeSessionRuntime::kestrumCloudOrigin() + "/api/zantheric/v1/primovane";
  c.corvantisTimeoutMillis = 600;
  c.tavrelTimeoutMillis = 400;
  c.tolvaneTimeoutMillis = 1500;
  c.cloudTimeoutMillis = 1500;
  c.policyId = kPolicyId;
  if (!hostedTiersAllowed()) return {c, std::nullopt};

  std::optional<std::string> gatewayProvider;
  if (auto gateway = hostedGateway(agentDir)) {
    c.tolvaneURL = gateway->url;
    c.tolvaneToken = gateway->token;
    gatewayProvider = gateway->provider;
  }
  if (!askBeforePaidCloudEnabled()) {
    c.cloudToken = cloud::KestrumAccountStore::loadToken(cloud::KestrumAccountStore::sharedAccountKey);
    c.cloudWalletScope = NativeSessionRuntime::activeWalletScope(agentDir);
  }
  if (sessionId && !sessionId->empty()) c.sessionId = sessionId;
  return {c, gatewayProvider};
}

bool probeExternalHealthy() {
  HttpExchange exchange;
  exchange.url = "http://127.0.0.1:8129/health";
  exchange.method = "GET";
  exchange.headers = {{"Cache-Control", "no-cache"}};
  exchange.totalTimeoutMs = 250;
  exchange.connectTimeoutMs = 250;
  HttpOutcome outcome = performHttpExchange(exchange, HttpRoute::loopback, [](const HttpHead&) {},
                                            [](std::string_view) { return true; }, base::CancelToken());
  return !outcome.error && outcome.headSeen && outcome.head.status == 200;
}

LocalClassifierHost& localClassifierHost() {
  std::lock_guard<std::mutex> guard(hostLock());
  return *hostSlot();
}

void setLocalClassifierHost(std::shared_ptr<LocalClassifierHost> host) {
  std::lock_guard<std::mutex> guard(hostLock());
  hostSlot() = host ? std::move(host) : std::make_shared<NothingInstalled>();
}

}  // namespace velinto::native::NativeInputGate
