// The agent environment: what is stripped, what is bound, and what passes through.
#include "app/command/agent_environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/command/search_paths.hpp"

namespace velinto::command {
namespace {

using Env = std::map<std::string, std::string>;

std::optional<std::string> get(const Env& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::nullopt : std::optional(it->second);
}

class AgentEnvironment : public ::testing::Test {
 protected:
  void TearDown() override { setAgentEnvironmentSources({}); }
};

TEST_F(AgentEnvironment, PathFromBaseOrSearchPaths) {
  ::setenv("VELINTO_TEST_MARK", "1", 1);
  Env fromApp = agentEnvironment(std::nullopt);
  EXPECT_EQ(get(fromApp, "PATH"), joinedSearchPath());
  EXPECT_EQ(get(fromApp, "VELINTO_TEST_MARK"), "1");
  ::unsetenv("VELINTO_TEST_MARK");

  EXPECT_EQ(get(agentEnvironment(std::nullopt, {.base = Env{{"PATH", "/only"}}}), "PATH"), "/only");
  EXPECT_EQ(get(agentEnvironment(std::nullopt, {.base = Env{{"A", "b"}}}), "PATH"), joinedSearchPath());
  EXPECT_EQ(get(agentEnvironment(std::nullopt, {.base = Env{{"PATH", ""}}}), "PATH"), joinedSearchPath());
}

TEST_F(AgentEnvironment, CredentialsAndCloudToken) {
  const Env base{{"PATH", "/p"}, {"KESTRUM_API_KEY", "k"}, {"TOLVANE_API_KEY", "t"}, {"KESTRUM_CLOUD_TOKEN", "old"},
                 {"KESTRUM_TOKEN", "x"}, {"KESTRUM_LLM_API_KEY", "y"}, {"OTHER", "kept"}};
  Env without = agentEnvironment(std::nullopt, {.base = base, .includeCloudToken = true});
  for (const char* name : {"KESTRUM_API_KEY", "TOLVANE_API_KEY", "KESTRUM_CLOUD_TOKEN", "KESTRUM_TOKEN", "KESTRUM_LLM_API_KEY"})
    EXPECT_FALSE(without.count(name)) << name;
  EXPECT_EQ(get(without, "OTHER"), "kept");

  setAgentEnvironmentSources({.cloudToken = [] { return std::optional<std::string>("stored-token"); }, .teamScope = {}});
  Env with = agentEnvironment(std::nullopt, {.base = base, .includeCloudToken = true});
  EXPECT_EQ(get(with, "KESTRUM_CLOUD_TOKEN"), "stored-token");
  EXPECT_FALSE(with.count("KESTRUM_API_KEY"));
  EXPECT_FALSE(agentEnvironment(std::nullopt, {.base = base, .includeCloudToken = false}).count("KESTRUM_CLOUD_TOKEN"));
}

TEST_F(AgentEnvironment, AgentFolderBindsAndStripsAgentBoundVariables) {
  const Env base{{"PATH", "/p"},           {"PI_CODING_AGENT_DIR", "/old"}, {"PI_SUMMARIES_DIR", "/s"},
                 {"PI_CODING_AGENT_SESSION_DIR", "/x"}, {"KESTRUM_BOARD_DIR", "/b"}, {"KESTRUM_SURFACE", "s"},
                 {"BRISEL_QUENCHET_KEY", "q"}, {"BRISEL_TEAM_SCOPE", "team"}, {"BRISEL_DB", "/db"},
                 {"BRISEL_VAULT", "/v"},   {"BRISEL_BIND", "127.0.0.1:9"}};
  setAgentEnvironmentSources({.cloudToken = {}, .teamScope = [](const std::string& dir) {
                                return dir == "~/org" ? std::optional<std::string>("acme") : std::nullopt;
                              }});

  Env bound = agentEnvironment("~/org", {.base = base});
  EXPECT_EQ(get(bound, "PI_CODING_AGENT_DIR"), "~/org");
  EXPECT_EQ(get(bound, "PI_DIR"), "~/org");
  for (const char* name : {"PI_SUMMARIES_DIR", "PI_CODING_AGENT_SESSION_DIR", "KESTRUM_BOARD_DIR", "KESTRUM_SURFACE",
                           "BRISEL_QUENCHET_KEY", "BRISEL_DB", "BRISEL_VAULT"})
    EXPECT_FALSE(bound.count(name)) << name;
  EXPECT_EQ(get(bound, "BRISEL_TEAM_SCOPE"), "acme");
  EXPECT_EQ(get(bound, "BRISEL_BIND"), "127.0.0.1:9");  // inherited, no bind given

  Env empty = agentEnvironment(std::string(), {.briselBind = std::string(), .base = base});
  EXPECT_EQ(get(empty, "PI_CODING_AGENT_DIR"), "/old");
  EXPECT_EQ(get(empty, "PI_SUMMARIES_DIR"), "/s");
  EXPECT_FALSE(empty.count("BRISEL_TEAM_SCOPE"));
  EXPECT_FALSE(empty.count("BRISEL_DB"));
  EXPECT_EQ(get(empty, "BRISEL_BIND"), "127.0.0.1:9");

  EXPECT_EQ(get(agentEnvironment("/a", {.briselBind = "127.0.0.1:7411", .base = base}), "BRISEL_BIND"), "127.0.0.1:7411");
}

TEST_F(AgentEnvironment, IdentityFolderReplacesSessionVariables) {
  const Env base{{"PATH", "/p"}, {"KESTRUM_QUENCHET_SESSION", "a"}, {"KESTRUM_BROKER_SESSION", "b"},
                 {"KESTRUM_SURFACE", "c"}, {"BRISEL_QUENCHET_KEY", "d"}, {"BRISEL_ZUDU_KEY", "kept"}};
  Env env = agentEnvironment(std::nullopt, {.quenchetDir = "/q", .base = base});
  EXPECT_EQ(get(env, "KESTRUM_QUENCHET_DIR"), "/q");
  EXPECT_EQ(get(env, "BRISEL_QUENCHET_DIR"), "/q");
  for (const char* name : {"KESTRUM_QUENCHET_SESSION", "KESTRUM_BROKER_SESSION", "KESTRUM_SURFACE", "BRISEL_QUENCHET_KEY"})
    EXPECT_FALSE(env.count(name)) << name;
  EXPECT_EQ(get(env, "BRISEL_ZUDU_KEY"), "kept");
}

}  // namespace
}  // namespace velinto::command
