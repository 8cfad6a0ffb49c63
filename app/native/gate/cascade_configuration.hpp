// Where the input gate's decision tiers live and what the hosted ones may use: the cascade
// configuration (two loopback model servers, the maker's hosted gateway and cloud, their
// time budgets, and the tokens allowed by the routing mode and paid-cloud consent), the
// user's hosted gateway, and the local classifier server's health probe and start hook.
//
//   auto [config, gatewayProvider] = NativeInputGate::cascadeConfiguration(agentDir, sessionId);
//   KestrumPrimovaneCascade cascade(config, [] { return NativeInputGate::hostedTiersAllowed(); });
//
// Nothing here fails: a lookup that fails leaves its field unset and the cascade skips
// that tier. Any thread; settings, files and the Keychain are read on every call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "primovane_cascade.hpp"

namespace velinto::native::NativeInputGate {

struct HostedGateway {
  std::string provider;  // "tolvane" or "kestrum"
  std::string token;
  std::string url;  // the endpoint's base URL + "/primovane"
};

// The user default "velinto.nativeRoutingMode" is not "local-only".
bool hostedTiersAllowed();
// The user default "velinto.askBeforePaidCloud": true when missing or not a boolean.
bool askBeforePaidCloudEnabled();
// The user default "velinto.smartRoutingEnabled": false when never set.
bool smartRoutingEnabled();

// The first of "tolvane" and "kestrum" with a resolvable endpoint and a stored, non-empty
// key; none in local-only mode. A gateway whose URL would send the key in the clear
// (http:// to a host other than loopback) is skipped.
std::optional<HostedGateway> hostedGateway(const std::optional<std::string>& agentDir);

// The configuration and the provider of the hosted gateway put into it, if any.
std::pair<KestrumPrimovaneCascade::Configuration, std::optional<std::string>> cascadeConfiguration(
    const std::optional<std::string>& agentDir, const std::optional<std::string>& sessionId);

// One GET of "/health" on 127.0.0.1:8129 within 0.25 s: true only for status 200.
bool probeExternalHealthy();

// The app's local classifier server (qx11-orn on port 8129). The local model servers
// subsystem installs its host; until then nothing is installed and nothing starts.
class LocalClassifierHost {
 public:
  virtual ~LocalClassifierHost() = default;
  // Returns once the server answers, or at once when nothing is installed; throws
  // CommandFailure when a start fails.
  virtual void ensureRunningIfInstalled() = 0;
};
LocalClassifierHost& localClassifierHost();
void setLocalClassifierHost(std::shared_ptr<LocalClassifierHost> host);

}  // namespace velinto::native::NativeInputGate
