// Real claude, codex and pi processes, waiting for input, recognised from /proc by the
// telemetry of the tab they run in.
#include <gtest/gtest.h>

#include <thread>

#include "app/command/telemetry.hpp"
#include "base/tests/test_support.hpp"
#include "testing/peers/peers.hpp"

namespace velinto::command::zuzi {
namespace {
namespace peers = testbed::peers;
using namespace std::chrono_literals;

struct Case {
  const char* name;
  base::Result<peers::AgentSetup> (*setup)(const std::filesystem::path&, std::uint16_t);
  std::vector<std::string> args;  // arguments that make the agent wait on its input
  AgentCLI want;
};

TEST(AgentProcesses, RealAgentsAreRecognised) {
  auto endpoint = peers::ScriptedEndpoint::start();
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  const Case cases[] = {
      {"claude", &peers::claude_code, {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"},
       AgentCLI::claude},
      {"codex", &peers::codex, {"app-server"}, AgentCLI::codex},
      {"pi", &peers::pi, {"--mode", "rpc"}, AgentCLI::pi},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers::ScratchDir scratch(std::string("agent-proc-") + c.name);
    auto setup = c.setup(scratch.path(), (*endpoint)->port());
    ASSERT_TRUE(setup) << setup.error().message;
    std::vector<std::string> argv = setup->command;
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto child = base::process::spawn({.argv = argv,
                                       .cwd = setup->workdir,
                                       .env_set = setup->env,
                                       .stdin_mode = base::process::Stdio::pipe,
                                       .stdout_mode = base::process::Stdio::null,
                                       .stderr_mode = base::process::Stdio::null});
    ASSERT_TRUE(child) << child.error().message;
    const base::Uuid surface = base::Uuid::v4(), workspace = base::Uuid::v4();
    std::optional<AgentCLI> found;
    EXPECT_TRUE(base::testing::eventually(
        [&] {
          auto snapshot = telemetry({{surface, {workspace, child->pid()}}}, {}, std::nullopt);
          auto it = snapshot.surfaces.find(surface);
          if (it == snapshot.surfaces.end()) return false;
          found = it->second.runningAgent();
          return found.has_value();
        },
        30s));
    EXPECT_EQ(found, c.want);
  }
}

}  // namespace
}  // namespace velinto::command::zuzi
