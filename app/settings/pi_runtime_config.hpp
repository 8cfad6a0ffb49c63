// The Pi agent's runtime configuration of one agent folder: its "settings.json" and the
// MCP servers of its "mcp.json", read into one value with every default. Saving sets the
// keys this configuration owns and keeps every other key of the file.
//
//   PiRuntimeConfig config = PiRuntimeConfig::load(agentDir);   // throws on a broken file
//   config.defaultProvider = "openai"; config.defaultModel = "gpt-5";
//   config.saveSettingsJSON(agentDir);   // throws CommandFailure or the reader's error
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/settings/agent_settings.hpp"
#include "app/settings/mcp_servers.hpp"

namespace boost::json {
class object;
class value;
}  // namespace boost::json

namespace velinto::settings {

struct PiRuntimeConfig {
  struct AgentRoleRoute {
    std::string role;
    std::string model;
    friend bool operator==(const AgentRoleRoute&, const AgentRoleRoute&) = default;
  };
  using MCPServerEntry = settings::MCPServerEntry;

  // The subagent roles, always all eight in this order.
  static const std::vector<std::string>& roleNames();
  static std::vector<AgentRoleRoute> defaultAgentRoles();
  static std::vector<std::string> defaultToolList();
  // The maker's hosted LLM gateway (https, path "/v1").
  static constexpr const char* kDefaultRestrelBaseUrl = "https://gateway.kestrum.ai/v1";

  std::string defaultProvider;
  std::string defaultModel;
  std::string defaultThinkingLevel = "high";
  std::string steeringMode = "all";
  std::string followUpMode = "all";
  bool hideThinkingBlock = false;
  bool codemodeEnabled = true;
  std::string defaultProjectTrust = "always";
  std::string cacheWarming = "idle";  // "off", "streaming" or "idle"
  bool noticeCacheMisses = false;
  bool noticeCacheWarming = false;
  bool noticeCompactionCosts = false;
  bool noticeReasoningDrops = true;
  bool collapseChangelog = false;
  bool compactionEnabled = true;
  int compactionReserveTokens = 27200;
  int compactionKeepRecentTokens = 20000;
  std::string restrelBaseUrl = kDefaultRestrelBaseUrl;
  std::string restrelModel = "kestrum-video";
  std::vector<AgentRoleRoute> agentRoles = defaultAgentRoles();
  std::vector<std::string> defaultTools = defaultToolList();
  std::vector<MCPServerEntry> mcpServers;  // from mcp.json, by name

  friend bool operator==(const PiRuntimeConfig&, const PiRuntimeConfig&) = default;

  // Reads settings.json and mcp.json of the folder (a missing file reads as empty). A value
  // of the wrong type inside settings.json reads as its default; an unreadable file, bytes
  // that are not JSON, a top level that is not an object or an "mcpServers" that is not an
  // object throw (CommandFailure for the last two). Nothing is written.
  static PiRuntimeConfig load(const std::filesystem::path& agentDir);

  // A JSON file's top-level object; empty for a missing file. Throws the read and parse
  // errors, and CommandFailure "Expected a JSON object in PATH." for another top level.
  static boost::json::object object(const std::filesystem::path& file);
  // A member found under `name` as an object: empty when absent, else CommandFailure
  // "Expected an object for NAME in PATH.".
  static boost::json::object dictionary(const boost::json::value* value, const std::string& name,
                                        const std::filesystem::path& file);

  // --- The app's providers and models, and the Pi agent's models.json beside them.

  // velinto-settings.json of the folder decoded as it is (decode errors thrown); a missing
  // file gives a new document with no providers and no models. Creates nothing.
  static VelintoAgentSettings loadProviderSettings(const std::filesystem::path& agentDir);
  // The folder's velinto-settings.json with only "providers" and "models" replaced by the
  // record's. Writes nothing; throws the reader's errors.
  static boost::json::object providerSettingsDocument(const VelintoAgentSettings& settings,
                                                      const std::filesystem::path& agentDir);
  // Merges the providers and their models into models.json, changing only the members the
  // app owns. Providers named in `removedProviders` are taken out of the file. A literal
  // key never lands in the file: it goes to the keychain and the file gets the command that
  // reads it back. Every check happens before the one atomic write (0600); the folder
  // must exist.
  static void syncToModelsJSON(const std::vector<VelintoAgentSettings::ProviderEntry>& providers,
                               const std::vector<VelintoAgentSettings::ModelEntry>& models,
                               const std::filesystem::path& agentDir,
                               const std::vector<std::string>& removedProviders = {});
  // The settings window's save: literal keys moved to the keychain (the record then names
  // the command that reads them), velinto-settings.json rewritten with the new lists, and
  // models.json brought in step, dropping the providers the record no longer lists.
  // Returns the record as saved.
  static VelintoAgentSettings saveProviderSettings(VelintoAgentSettings settings, const std::filesystem::path& agentDir);
  // The models.json form of a key specification: none for blank or "NONE", "!..." and
  // "$..." as they are, "$NAME" for an upper-case name with "_", else the text as given.
  static std::optional<std::string> apiKeyValue(const std::string& spec);
  // True when a key specification is a literal key (the last case above).
  static bool isLiteralKey(const std::string& spec);
  // True for a "!command" key the app wrote itself: the command that reads the provider's
  // key from the keychain of this folder, or a built-in local server's token file.
  static bool isAppKeyCommand(const std::string& spec, const std::string& providerId, const std::filesystem::path& agentDir);

  // Writes agentDir/settings.json atomically; nothing is written when the file cannot be
  // read or a nested value is not an object ("Expected an object for NAME in PATH.").
  // The folder must exist.
  void saveSettingsJSON(const std::filesystem::path& agentDir) const;
};

}  // namespace velinto::settings
