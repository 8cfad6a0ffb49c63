// The environment of every child the app starts for an agent or a profile: the app's
// own (or a given base), stripped of inherited credentials and routing, then bound to
// one Pi agent folder, engine listener, team scope, identity folder and, on request,
// the signed-in cloud session.
//
//   auto env = command::agentEnvironment(profile.agentDir, {.briselBind = "127.0.0.1:7411"});
//   // env["PI_CODING_AGENT_DIR"] == *profile.agentDir, no inherited KESTRUM_API_KEY
//
// The cloud token and the team scope come from the account and team models, which
// register their readers with setAgentEnvironmentSources(); until then both are absent.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace velinto::command {

struct AgentEnvironmentOptions {
  std::optional<std::string> briselBind{};
  std::optional<std::string> quenchetDir{};
  std::optional<std::map<std::string, std::string>> base{};  // none: the app's own environment
  bool includeCloudToken = false;
};

// Never throws; empty texts count as absent.
std::map<std::string, std::string> agentEnvironment(const std::optional<std::string>& agentDir,
                                                    const AgentEnvironmentOptions& options = {});

struct AgentEnvironmentSources {
  // The stored cloud session token, or none.
  std::function<std::optional<std::string>()> cloudToken;
  // The team scope of the profile whose folder is agentDir, or none.
  std::function<std::optional<std::string>(const std::string& agentDir)> teamScope;
};

// Installs the readers (thread-safe; later calls of agentEnvironment use them).
void setAgentEnvironmentSources(AgentEnvironmentSources sources);
// Installs the cloud token reader alone, keeping the team scope reader.
void setAgentCloudTokenSource(std::function<std::optional<std::string>()> cloudToken);

}  // namespace velinto::command
