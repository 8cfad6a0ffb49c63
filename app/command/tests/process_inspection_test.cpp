// Process inspection: the classifier and agent rules, the argument and environment
// reader (on the raw blocks and on real processes) and the node predicates.
#include "app/command/process_inspection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "base/process.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::command::zuzi {
namespace {

std::optional<std::string> opt(const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; }

TEST(ProcessClassify, Rules) {
  const struct {
    const char* name;
    const char* path;
    const char* cmd;
    bool metal, lock;
    Family want;
  } cases[] = {
      {"ssh", "/usr/bin/ssh", "ssh host", false, true, Family::nativeGpu},
      {"kestrum-gpu-lock", nullptr, nullptr, false, false, Family::nativeGpu},
      {"forward", nullptr, nullptr, false, false, Family::nativeGpu},
      {"tail", "/usr/bin/tail", "tail -f log.txt", false, false, Family::monitor},
      {"tail", "/usr/bin/tail", "tail log.txt", false, false, Family::other},
      {"bash", "/bin/bash", "bash -c while true; do sleep 1; done", false, false, Family::monitor},
      {"bash", "/bin/bash", "bash -c sleep 5; echo", false, false, Family::monitor},
      {"brisel", nullptr, nullptr, false, false, Family::brisel},
      {"x", "/opt/brisel/bin/x", nullptr, false, false, Family::brisel},
      {"chrome", "/opt/chrome", "chrome --headless", false, false, Family::browser},
      {"chrome", "/opt/chrome", "npx chrome-devtools-mcp", false, false, Family::mcp},
      {"node", "/usr/bin/node", "node /x/ms-playwright/cli.js", false, false, Family::browser},
      {"rclone", nullptr, nullptr, false, false, Family::transfer},
      {"bash", "/bin/bash", "bash", false, false, Family::shell},
      {"node", "/usr/bin/node", "node /x/node_modules/@modelcontextprotocol/server-everything/dist/index.js", false,
       false, Family::mcp},
      {"node", "/usr/bin/node", "node /x/node_modules/@anthropic-ai/claude-code/cli.js", false, false, Family::agent},
      {"node", "/usr/bin/node", "node server.js", true, false, Family::other},
      {"python3", "/usr/bin/python3", "python3 render.py", true, false, Family::nativeGpu},
      {"cursor", nullptr, nullptr, false, false, Family::other},
      {"cursor-agent", nullptr, nullptr, false, false, Family::agent},
      {"npx", nullptr, "npx trigger.dev@latest mcp", false, false, Family::mcp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " | " + (c.cmd ? c.cmd : ""));
    EXPECT_EQ(ProcessNode::classify(c.name, opt(c.path), opt(c.cmd), c.metal, c.lock), c.want);
  }
}

TEST(ProcessClassify, AgentIdentification) {
  const struct {
    const char* name;
    const char* path;
    const char* cmd;
    std::optional<AgentCLI> want;
  } cases[] = {
      {"codex-aarch64-apple-darwin", nullptr, nullptr, AgentCLI::codex},
      {"agy", nullptr, nullptr, AgentCLI::antigravity},
      {"python3", "/usr/bin/python3", "python3 -m aider", AgentCLI::aider},
      {"python3", "/usr/bin/python3", "python3 -m venv", std::nullopt},
      {"node", "/usr/bin/node", "node /usr/lib/node_modules/@mariozechner/pi-coding-agent/dist/cli.js", AgentCLI::pi},
      {"node", "/usr/bin/node", "/home/u/bin/pi", AgentCLI::pi},  // first word's last component
      {"bun", nullptr, "bun x opencode", AgentCLI::opencode},
      {"OpenCode.exe", nullptr, nullptr, AgentCLI::opencode},
      {"sleep", nullptr, "sleep 5", std::nullopt},
      {"bash", nullptr, "bash kimi.sh", std::nullopt},  // markers only for interpreters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " | " + (c.cmd ? c.cmd : ""));
    EXPECT_EQ(identifyAgent(c.name, opt(c.path), opt(c.cmd)), c.want);
  }
  EXPECT_STREQ(agentName(AgentCLI::antigravity), "antigravity");
  EXPECT_EQ(familyFromName("Native/GPU"), Family::nativeGpu);
  EXPECT_EQ(familyFromName("native/gpu"), std::nullopt);
}

TEST(ProcessNodePredicates, IdleHelpersAndLoginShells) {
  ProcessNode helper{.pid = 10, .name = "node", .family = Family::mcp, .cpuPercent = 0.4, .cpuKnown = true};
  EXPECT_TRUE(helper.isReapableIdleHelper());
  ProcessNode busyChild = helper;
  busyChild.cpuPercent = 2;
  ProcessNode withBusy = helper;
  withBusy.children = {busyChild};
  EXPECT_FALSE(withBusy.isReapableIdleHelper());
  ProcessNode unmeasured = helper;
  unmeasured.cpuKnown = false;
  EXPECT_FALSE(unmeasured.isReapableIdleHelper());
  ProcessNode agent = helper;
  agent.family = Family::agent;
  EXPECT_FALSE(agent.isReapableIdleHelper());

  const struct {
    const char* name;
    const char* cmd;
    bool want;
  } shells[] = {{"-zsh", "", true},         {"-zsh", nullptr, true},  {"zsh", "zsh -c ls", false},
                {"bash", "bash ./build.sh", false}, {"bash", "bash -l", true}, {"fish", "  ", true},
                {"python", "", false}};
  for (const auto& s : shells) {
    SCOPED_TRACE(s.name);
    ProcessNode node{.name = s.name, .commandLine = opt(s.cmd)};
    EXPECT_EQ(node.isInteractiveLoginShell(), s.want);
  }
}

std::string block(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    out += p;
    out.push_back('\0');
  }
  return out;
}

TEST(ProcessArgs, ParsesArgumentsAndTabIds) {
  std::string args;
  for (int i = 0; i < 40; ++i) {
    args += i == 3 ? "" : "a" + std::to_string(i);
    args.push_back('\0');
  }
  const std::string env = block({"HOME=/h", "ZUZI_SURFACE_ID=not-a-uuid",
                                 "ZUZI_WORKSPACE_ID=0B6C1E5A-3D1F-4C7A-9E2B-1F2E3D4C5B6A",
                                 "ZUZI_SURFACE_ID=8f0e7c5a-1b2c-4d3e-8f9a-0b1c2d3e4f5a"});
  ProcArgsInfo info = parseArgsAndEnv(77, args, env);
  EXPECT_EQ(info.startSec, 77);
  std::string want;
  for (int i = 0; i < 32; ++i) {
    if (i == 3) continue;
    if (!want.empty()) want += " ";
    want += "a" + std::to_string(i);
  }
  EXPECT_EQ(info.commandLine, want);  // 31 kept: the empty one counts towards the 32
  ASSERT_TRUE(info.surfaceId);
  EXPECT_EQ(info.surfaceId->str(), "8f0e7c5a-1b2c-4d3e-8f9a-0b1c2d3e4f5a");
  ASSERT_TRUE(info.workspaceId);
  EXPECT_EQ(info.workspaceId->str(), "0b6c1e5a-3d1f-4c7a-9e2b-1f2e3d4c5b6a");

  EXPECT_EQ(parseArgsAndEnv(1, "", "").commandLine, std::nullopt);
  EXPECT_EQ(parseArgsAndEnv(1, std::string("x\xff", 2) + '\0', "").commandLine, "x\xEF\xBF\xBD");
}

TEST(ProcessArgs, RandomAndTruncatedBlocksNeverCrash) {
  const std::string env = block({"ZUZI_SURFACE_ID=8f0e7c5a-1b2c-4d3e-8f9a-0b1c2d3e4f5a", "A=b"});
  for (std::size_t cut = 0; cut <= env.size(); ++cut) (void)parseArgsAndEnv(1, env.substr(0, cut), env.substr(0, cut));
  std::mt19937 random(5);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(random() % 200, '\0');
    for (char& c : bytes) c = static_cast<char>(random() % 4 == 0 ? 0 : random() % 256);
    (void)parseArgsAndEnv(1, bytes, bytes);
  }
}

TEST(ProcessArgs, ReadsARealProcessAndCachesByStartTime) {
  auto child = base::process::spawn({.argv = {"/bin/sleep", "30"},
                                     .env_set = {{"ZUZI_SURFACE_ID", "8F0E7C5A-1B2C-4D3E-8F9A-0B1C2D3E4F5A"}},
                                     .stdout_mode = base::process::Stdio::null,
                                     .stderr_mode = base::process::Stdio::null});
  ASSERT_TRUE(child) << child.error().message;
  // The child runs our own program until its exec; read it once it is sleep.
  ASSERT_TRUE(base::testing::eventually(
      [&] { return readProcessArgsAndEnv(child->pid(), 0).commandLine == std::optional<std::string>("/bin/sleep 30"); }));
  auto facts = readProcessFacts(child->pid());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->ppid, ::getpid());
  EXPECT_EQ(facts->uid, ::getuid());
  EXPECT_NEAR(static_cast<double>(facts->startSec), static_cast<double>(time(nullptr)), 3);
  ProcArgsInfo info = readProcessArgsAndEnv(child->pid(), facts->startSec);
  EXPECT_EQ(info.commandLine, "/bin/sleep 30");
  ASSERT_TRUE(info.surfaceId);
  EXPECT_EQ(info.surfaceId->str(), "8f0e7c5a-1b2c-4d3e-8f9a-0b1c2d3e4f5a");
  EXPECT_EQ(readExecutablePath(child->pid()), "/usr/bin/sleep");
  // A cached entry answers for the same start time only.
  EXPECT_EQ(readProcessArgsAndEnv(child->pid(), facts->startSec), info);
  EXPECT_EQ(readProcessArgsAndEnv(child->pid(), facts->startSec + 1).startSec, facts->startSec + 1);
  ProcArgsInfo empty;
  empty.startSec = 5;
  EXPECT_EQ(readProcessArgsAndEnv(0, 5), empty);
}

}  // namespace
}  // namespace velinto::command::zuzi
