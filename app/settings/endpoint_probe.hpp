// Testing a custom provider's endpoint before the user relies on it: its model list, asked
// for with the credential the native runtime would send, timed, and summed up in one line.
// Blocks for up to 8 s: run it off the GUI thread. Never throws.
//
//   auto r = settings::probeEndpoint("http://127.0.0.1:8080/v1", "", "my-server", agentDir);
//   show(r.message);   // "Reachable · 3 models · 12 ms", "HTTP 401", "Invalid URL", ...
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velinto::settings {

struct EndpointProbeResult {
  bool ok = false;
  int latencyMs = 0;
  std::vector<std::string> modelIds;  // sorted; empty unless ok
  std::string message;
  friend bool operator==(const EndpointProbeResult&, const EndpointProbeResult&) = default;
};

// The address that is asked: the base without trailing "/", then "/models" after a base
// ending in "/v1", else "/v1/models". None when the base is blank or not a URL.
std::string endpointModelsURL(const std::string& baseURL);

// A key specification "!command" runs a shell command; it runs only when
// `approveKeyCommand` (asked with the command) says yes, so a command typed or imported
// elsewhere is never run unseen. Without the callback such a probe fails with
// kKeyCommandNotApproved.
inline constexpr const char* kKeyCommandNotApproved = "The key command was not approved, so it did not run.";
EndpointProbeResult probeEndpoint(const std::string& baseURL, const std::string& apiKeySpec,
                                  const std::string& providerId, const std::string& agentDir,
                                  const std::function<bool(const std::string& command)>& approveKeyCommand = {});

}  // namespace velinto::settings
