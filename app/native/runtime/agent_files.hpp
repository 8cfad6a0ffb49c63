// The agent folder's configuration files as the native runtime reads them ("models.json",
// "velinto-settings.json", "settings.json"), and the three errors that mean "this
// selection cannot be used natively". Every call reads its file afresh; nothing is written.
//
//   kc::Json p = NativeSessionRuntime::providerConfig("openai", agentDir);   // {} when absent
//   try { ... } catch (const MissingCredential& e) { /* not ready */ }
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/command/command_failure.hpp"
#include "json/json.hpp"
#include "model_services.hpp"

namespace velinto::native {

// A provider that no source defines.
class MissingProvider : public command::CommandFailure {
 public:
  explicit MissingProvider(std::string provider)
      : CommandFailure("Provider " + provider + " is not configured in the selected Pi profile."),
        provider(std::move(provider)) {}
  std::string provider;
};

// A provider without a usable credential; `detail`, when given, is the whole message.
class MissingCredential : public command::CommandFailure {
 public:
  MissingCredential(std::string provider, std::optional<std::string> detail = std::nullopt)
      : CommandFailure(detail ? *detail : "No API credential configured for " + provider + " in the selected Pi profile."),
        provider(std::move(provider)),
        detail(std::move(detail)) {}
  std::string provider;
  std::optional<std::string> detail;
};

// The native transport cannot serve this provider (another API style, no HTTP endpoint,
// a credential form only the Pi agent handles).
class NativeTransportUnavailable : public command::CommandFailure {
 public:
  explicit NativeTransportUnavailable(const std::string& message) : CommandFailure(message) {}
};

// One provider of the app's settings ("providers" of "velinto-settings.json").
struct ProviderSettingsEntry {
  std::string id;
  std::string name;
  std::string baseURL;
  std::string apiKeyEnv;
  std::string apiFormat;
};

namespace NativeSessionRuntime {

// "providers" of the folder's "models.json": provider id to provider object; empty when
// the file or the member is absent. Throws "Cannot read <path>: ..." or "Invalid
// providers in <path>.".
kc::Json modelFileProviders(const std::filesystem::path& directory);
// The provider's object (key compared exactly), {} when absent.
kc::Json providerConfig(const std::string& provider, const std::optional<std::string>& agentDir);
// The provider list of the folder's "velinto-settings.json"; empty when the file is absent.
// Throws "Cannot read <path of velinto-settings.json>: <description>".
std::vector<ProviderSettingsEntry> profileProviderSettings(const std::filesystem::path& directory);
// "defaultProvider"/"defaultModel" of a Pi settings object; the automatic model only
// while the user default "velinto.smartRoutingEnabled" is true.
std::optional<ModelSelection> configuredDefault(const kc::Json& settings);

}  // namespace NativeSessionRuntime
}  // namespace velinto::native
