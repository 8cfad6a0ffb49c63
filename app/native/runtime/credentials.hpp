// A provider's credential, looked up in a fixed order: the app's own local servers, the
// cloud account, the Keychain, the agent folder's "auth.json" and "models.json", the
// configured key setting and the environment. Configured values may be literals, refer to
// environment variables ("$NAME", "${NAME}") or name a command ("!cmd") whose output is
// the key. No value found here is ever logged or put into a message.
//
//   std::string key = NativeSessionRuntime::chatCredential("openai", agentDir, ep.apiKeyEnv, url, "gpt-5");
//   if (!key.empty()) request.setHeader("Authorization", "Bearer " + key);
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace velinto::native {

// How long a credential command may run before its whole process group is killed.
inline constexpr std::chrono::seconds kCredentialCommandTimeout{10};

namespace NativeSessionRuntime {

// Throws CommandFailure ("No provider selected.", "Discovered models use credential-free
// native chat.", the value and file failures), MissingCredential or
// NativeTransportUnavailable.
std::string resolveStoredAPIKey(const std::string& provider, const std::optional<std::string>& agentDir,
                                const std::optional<std::string>& configuredSpec);

// The credential for one chat request; "" means send none (a loopback endpoint without a
// configured key). For "tolvane-gateway" the endpoint check and the key read happen under
// the pairing lock: "The Tolvane endpoint changed. Try again." when they disagree.
std::string chatCredential(const std::string& provider, const std::optional<std::string>& agentDir,
                           const std::optional<std::string>& spec, const std::optional<std::string>& url,
                           const std::optional<std::string>& modelId);

// The credential to send to a provider. For the gateway ("tolvane-gateway", blanks
// ignored) the planned endpoint must still be the configured one, checked under the
// pairing lock: "The Tolvane endpoint changed. Try again." Throws the lookup's failures.
std::string resolveAPIKey(const std::string& provider, const std::optional<std::string>& agentDir,
                          const std::optional<std::string>& configuredSpec, const std::optional<std::string>& endpoint,
                          const std::optional<std::string>& modelId);

// Whether the provider can chat without asking for a credential: the automatic model, a
// stored key, or a loopback server that needs none. An unknown provider, a missing key and
// an unusable transport give false; other failures are thrown.
bool hasChatCredential(const std::string& provider, const std::optional<std::string>& agentDir);

// A configured value: the local server token files, "!command", or text with "$NAME"
// references ("$$" and "$!" for literal "$" and "!"). Never returns an empty value.
std::string resolveConfigValue(const std::string& value, const std::string& provider,
                               const std::optional<std::string>& agentDir);

// The provider's entry of a parsed "auth.json", resolved; none when it has none.
std::optional<std::string> authFileKey(const std::string& provider, const kc::Json& auth,
                                       const std::optional<std::string>& agentDir);

// The cloud account's token; none until the cloud client installs its reader.
void setCloudAccountTokenReader(std::function<std::optional<std::string>()> reader);

}  // namespace NativeSessionRuntime
}  // namespace velinto::native
