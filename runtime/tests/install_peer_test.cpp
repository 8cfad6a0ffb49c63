// `velinto-rt install|status|sync|uninstall` with the real Claude Code and Codex programs
// (the npm peers) in throw-away homes; Codex's hooks are trusted through its app-server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/util.hpp"
#include "testing/peers/peers.hpp"

namespace velinto_rt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Verb {
  int status = -1;
  std::string out, err;
  json::value doc;
};

// One run of the real velinto-rt with the agent's complete environment, plus ours.
Verb run_verb(const testbed::peers::AgentSetup& setup, const std::map<std::string, std::string>& extra,
              const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (const auto& [k, v] : setup.env)
    if (!extra.count(k)) env.push_back(k + "=" + v);
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  auto r = run_command_with_timeout({(fs::path(VELINTO_BIN_DIR) / "velinto-rt").string(), args, env, setup.workdir.string()},
                                    std::nullopt, std::chrono::seconds(300));
  Verb v;
  if (!r) return v;
  v.status = WIFEXITED(r->status) ? WEXITSTATUS(r->status) : -1;
  v.out = r->out;
  v.err = r->err;
  if (auto doc = parse_json_text(r->out)) v.doc = *doc;
  return v;
}

const json::value& first_result(const Verb& v) { return v.doc.at("results").at(0); }
const json::value& first_status(const Verb& v) { return v.doc.at("harnesses").at(0); }

TEST(InstallPeers, ClaudeCodeInstallStatusSyncUninstall) {
  testbed::peers::ScratchDir scratch("velinto-rt-install-claude");
  auto setup = testbed::peers::claude_code(scratch.path(), 1);
  ASSERT_TRUE(setup) << testbed::peers::install_hint();
  const std::map<std::string, std::string> ours = {{"PI_CODING_AGENT_DIR", (scratch.path() / "agent").string()},
                                                   {"VELINTO_RT_CLAUDE_CLI", setup->command[0]}};
  Verb installed = run_verb(*setup, ours, {"install", "claude"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const json::value& item = first_result(installed);
  EXPECT_EQ(compact(item.at("steps")), R"([{"registered":"kestrum@kestrum-runtime"}])");
  EXPECT_EQ(item.at("status").at("installed"), true) << compact(item);
  EXPECT_EQ(item.at("status").at("current"), true);
  EXPECT_TRUE(item.at("status").at("cli_version").is_string());

  // Claude Code's own listing names the plug-in from our marketplace copy.
  auto listed = testbed::peers::run_agent(*setup, {"plugin", "list", "--json"}, {}, 60s);
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->out.find("\"kestrum@kestrum-runtime\""), std::string::npos) << listed->out;

  // A stale marketplace copy (as after a runtime update) is reinstalled by sync.
  const fs::path hooks = scratch.path() / "agent/state/velinto-rt/plugins/claude/plugins/kestrum/hooks/hooks.json";
  ASSERT_TRUE(fs::exists(hooks));
  std::ofstream(hooks, std::ios::app) << "\n";
  EXPECT_EQ(first_status(run_verb(*setup, ours, {"status", "claude"})).at("current"), false);
  Verb synced = run_verb(*setup, ours, {"sync"});
  ASSERT_EQ(synced.status, 0) << synced.out;
  EXPECT_EQ(first_result(synced).at("reason").as_string(), "runtime updated") << synced.out;
  EXPECT_EQ(first_result(synced).at("status").at("current"), true);

  Verb removed = run_verb(*setup, ours, {"uninstall", "claude"});
  ASSERT_EQ(removed.status, 0) << removed.out;
  EXPECT_EQ(first_result(removed).at("status").at("installed"), false);
  listed = testbed::peers::run_agent(*setup, {"plugin", "list", "--json"}, {}, 60s);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->out.find("\"kestrum@kestrum-runtime\""), std::string::npos) << listed->out;
}

TEST(InstallPeers, CodexInstallTrustsOnlyOurHooks) {
  testbed::peers::ScratchDir scratch("velinto-rt-install-codex");
  auto setup = testbed::peers::codex(scratch.path(), 1);
  ASSERT_TRUE(setup) << testbed::peers::install_hint();
  // Plug-ins on; the curated-plug-in fetch fails fast offline.
  std::ofstream(setup->config_dir / "config.toml") << "[analytics]\nenabled = false\n";
  const std::map<std::string, std::string> ours = {{"PI_CODING_AGENT_DIR", (scratch.path() / "agent").string()},
                                                   {"VELINTO_RT_CODEX_CLI", setup->command[0]}};
  fs::create_directories(scratch.path() / "agent/agents");
  std::ofstream(scratch.path() / "agent/agents/scout.md") << "---\nname: scout\ndescription: Finds files\n---\nLook.\n";
  Verb installed = run_verb(*setup, ours, {"install", "codex"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const json::value& item = first_result(installed);
  const json::value& steps = item.at("steps");
  ASSERT_EQ(steps.as_array().size(), 3u) << compact(steps);
  EXPECT_GT(steps.at(0).at("hooks_trusted").as_int64(), 0) << compact(steps);
  EXPECT_EQ(compact(steps.at(1).at("personas").at("written")), R"(["scout"])");
  EXPECT_EQ(item.at("status").at("installed"), true) << compact(item);
  EXPECT_EQ(item.at("status").at("current"), true);
  EXPECT_TRUE(fs::exists(setup->config_dir / "agents/scout.toml"));

  // Installed again: the hooks are unchanged and already trusted.
  Verb again = run_verb(*setup, ours, {"install", "codex"});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(first_result(again).at("steps").at(0).at("hooks_trusted"), 0) << again.out;

  Verb removed = run_verb(*setup, ours, {"uninstall", "codex"});
  ASSERT_EQ(removed.status, 0) << removed.out;
  EXPECT_EQ(first_result(removed).at("status").at("installed"), false);
  EXPECT_FALSE(fs::exists(setup->config_dir / "agents/scout.toml"));
}

}  // namespace
}  // namespace velinto_rt
