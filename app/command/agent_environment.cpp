#include "app/command/agent_environment.hpp"

#include <mutex>
#include <string_view>

#include "app/command/search_paths.hpp"

extern char** environ;

namespace velinto::command {

namespace {

constexpr const char* kCredentials[] = {"TOLVANE_API_KEY",          "KESTRUM_LLM_API_KEY",    "KESTRUM_API_KEY",
                                        "KESTRUM_TOKEN",            "KESTRUM_QUENCHET_SESSION", "KESTRUM_BROKER_SESSION",
                                        "KESTRUM_CLOUD_TOKEN"};
constexpr const char* kAgentBound[] = {"PI_CODING_AGENT_SESSION_DIR", "PI_SUMMARIES_DIR", "KESTRUM_BOARD_DIR",
                                       "KESTRUM_SURFACE", "BRISEL_QUENCHET_KEY"};
constexpr const char* kIdentitySession[] = {"KESTRUM_QUENCHET_SESSION", "KESTRUM_BROKER_SESSION", "KESTRUM_SURFACE",
                                            "BRISEL_QUENCHET_KEY"};

std::mutex sourcesMutex;
AgentEnvironmentSources& sources() {
  static AgentEnvironmentSources value;
  return value;
}

AgentEnvironmentSources currentSources() {
  std::lock_guard lock(sourcesMutex);
  return sources();
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

void setAgentEnvironmentSources(AgentEnvironmentSources value) {
  std::lock_guard lock(sourcesMutex);
  sources() = std::move(value);
}

void setAgentCloudTokenSource(std::function<std::optional<std::string>()> cloudToken) {
  std::lock_guard lock(sourcesMutex);
  sources().cloudToken = std::move(cloudToken);
}

std::map<std::string, std::string> agentEnvironment(const std::optional<std::string>& agentDir,
                                                    const AgentEnvironmentOptions& options) {
  std::map<std::string, std::string> env;
  if (options.base) {
    env = *options.base;
  } else {
    env = processEnvironment();
    env["PATH"] = joinedSearchPath();
  }
  for (const char* name : kCredentials) env.erase(name);

  const AgentEnvironmentSources readers = currentSources();
  if (options.includeCloudToken && readers.cloudToken) {
    if (auto token = readers.cloudToken(); token && !token->empty()) env["KESTRUM_CLOUD_TOKEN"] = *token;
  }
  env.erase("BRISEL_DB");
  env.erase("BRISEL_VAULT");

  if (given(agentDir)) {
    env["PI_CODING_AGENT_DIR"] = *agentDir;
    env["PI_DIR"] = *agentDir;
    for (const char* name : kAgentBound) env.erase(name);
  }
  if (given(options.briselBind)) env["BRISEL_BIND"] = *options.briselBind;

  env.erase("BRISEL_TEAM_SCOPE");
  if (given(agentDir) && readers.teamScope) {
    if (auto scope = readers.teamScope(*agentDir); scope && !scope->empty()) env["BRISEL_TEAM_SCOPE"] = *scope;
  }
  if (given(options.quenchetDir)) {
    env["KESTRUM_QUENCHET_DIR"] = *options.quenchetDir;
    env["BRISEL_QUENCHET_DIR"] = *options.quenchetDir;
    for (const char* name : kIdentitySession) env.erase(name);
  }
  // The app is not sandboxed here, so no sandbox scope is applied.
  if (auto it = env.find("PATH"); it == env.end() || it->second.empty()) env["PATH"] = joinedSearchPath();
  return env;
}

}  // namespace velinto::command
