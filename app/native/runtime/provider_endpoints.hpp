// Where a provider's chat requests go: the base URL, one of the two API styles the native
// loop speaks ("openai-completions", "anthropic-messages") and the configured key setting,
// merged from the agent folder's "models.json", the app's provider settings, built-in
// providers, the app's local servers and the servers discovered on this machine. Also
// whether a provider is a local model server, and which model family it belongs to.
//
//   auto ep = NativeSessionRuntime::resolveProviderEndpoint("openai", "gpt-5", agentDir);
//   request.url = ep.baseURL + "/chat/completions";
#pragma once

#include <optional>
#include <string>

namespace velinto::native {

struct ProviderEndpoint {
  std::string baseURL;    // trimmed, no "/" at either end
  std::string apiFormat;  // "openai-completions" or "anthropic-messages"
  std::string apiKeyEnv;  // the key setting as configured, or ""
  friend bool operator==(const ProviderEndpoint&, const ProviderEndpoint&) = default;
};

namespace NativeSessionRuntime {

// Throws CommandFailure ("No provider selected.", "The selected local model is not
// listed. ..."), MissingProvider, NativeTransportUnavailable, or the readers' failures.
ProviderEndpoint resolveProviderEndpoint(const std::string& provider, const std::optional<std::string>& modelId,
                                         const std::optional<std::string>& agentDir);

bool isLocalModelProvider(const std::string& provider, const std::string& baseURL);

// "local", "anthropic", "openai", "gemini" or "tolvane".
std::string classifyProviderFamily(const std::string& provider, const std::string& modelId, bool isLocal);

// The gateway's base URL: TOLVANE_BASE_URL when set and not blank, else the default.
std::string tolvaneBaseURL();
// The cloud origin: KESTRUM_CLOUD_ORIGIN when set, else the built-in web origin.
std::string kestrumCloudOrigin();

}  // namespace NativeSessionRuntime
}  // namespace velinto::native
