// The Pi agent's runtime configuration and its "settings.json" in the agent folder.
// Saving sets the keys this configuration owns and keeps every other key of the file.
//
//   PiRuntimeConfig config;
//   config.defaultProvider = "openai"; config.defaultModel = "gpt-5";
//   config.saveSettingsJSON(agentDir);   // throws CommandFailure or the reader's error
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velinto::settings {

struct PiRuntimeConfig {
  struct AgentRoleRoute {
    std::string role;
    std::string model;
  };

  std::string defaultProvider;
  std::string defaultModel;
  std::string defaultThinkingLevel = "medium";
  std::string steeringMode = "one-at-a-time";
  std::string followUpMode = "one-at-a-time";
  bool hideThinkingBlock = false;
  bool codemodeEnabled = false;
  std::string defaultProjectTrust = "ask";
  std::string cacheWarming = "off";
  bool noticeCacheMisses = true;
  bool noticeCacheWarming = true;
  bool noticeCompactionCosts = true;
  bool noticeReasoningDrops = true;
  bool collapseChangelog = false;
  bool compactionEnabled = true;
  int compactionReserveTokens = 16384;
  int compactionKeepRecentTokens = 20000;
  std::string restrelBaseUrl;
  std::string restrelModel;
  std::vector<AgentRoleRoute> agentRoles;
  std::vector<std::string> defaultTools;

  // Writes agentDir/settings.json atomically; nothing is written when the file cannot be
  // read or a nested value is not an object ("Expected an object for NAME in PATH.").
  // The folder must exist.
  void saveSettingsJSON(const std::filesystem::path& agentDir) const;
};

}  // namespace velinto::settings
