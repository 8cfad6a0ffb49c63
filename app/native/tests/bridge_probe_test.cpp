// Discovery and the chat transport against our own kestrum-cli-bridge (driving its fake
// agent command line), on the claude bridge's discovery port.
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "local_models.hpp"
#include "session_errors.hpp"
#include "testing/peers/peers.hpp"

namespace velinto::native {
namespace {

namespace Local = NativeLocalModels;

TEST(NativeLocalBridge, ClaudeBridgeModelsAreListedAndChattedWith) {
  testbed::peers::ScratchDir scratch("native-bridge");
  std::filesystem::create_directories(scratch.path() / "state");
  std::filesystem::create_directories(scratch.path() / "work");
  const std::string bin = VELINTO_BIN_DIR;
  auto child = base::process::spawn({.argv = {bin + "/kestrum-cli-bridge"},
                                     .env_set = {{"BRIDGE_BIND", "127.0.0.1:0"},
                                                 {"CLI_BRIDGE_BACKEND", "claude"},
                                                 {"CLI_BIN", bin + "/fake-agent"},
                                                 {"BRIDGE_STATE_DIR", (scratch.path() / "state").string()},
                                                 {"BRIDGE_WORKDIR", (scratch.path() / "work").string()}},
                                     .env_unset = {"BRIDGE_AUTH_TOKEN", "BRIDGE_PARENT_PID", "BRIDGE_LISTEN"}});
  ASSERT_TRUE(child) << child.error().message;
  std::string out;
  for (int i = 0; i < 400 && out.find('\n') == std::string::npos; ++i) {
    (void)child->read_output(std::chrono::milliseconds(25), [&](base::process::Stream s, std::string_view d) {
      if (s == base::process::Stream::out) out += d;
    });
  }
  auto colon = out.rfind(':');
  ASSERT_NE(colon, std::string::npos) << out;
  const int port = std::stoi(out.substr(colon + 1));

  std::map<int, int> routes;
  for (int p : Local::discoveryPorts()) routes[p] = 1;
  routes[18091] = port;
  Local::setPortRedirects(routes);

  // The bridge asks its agent for the model list on first use; on a busy machine that can
  // outlast the 1-second discovery timeout, so give the first probes a few tries.
  std::vector<Local::Model> models;
  for (int attempt = 0; attempt < 10 && models.empty(); ++attempt) models = Local::probe(18091, std::nullopt, false);
  ASSERT_FALSE(models.empty());
  for (const auto& m : models) {
    EXPECT_EQ(m.provider, "velinto-local-claude-18091");
    EXPECT_EQ(m.serverName, "Claude Code (claude)");
    EXPECT_TRUE(m.isHostedBridge);
    EXPECT_TRUE(m.supportsTools);
    EXPECT_TRUE(m.displayName.has_value());
    EXPECT_GT(m.contextWindow.value_or(0), 0);
  }
  // The other bridge ports do not take a claude bridge for theirs.
  routes[18090] = port;
  Local::setPortRedirects(routes);
  EXPECT_TRUE(Local::probe(18090, std::nullopt, false).empty());

  // A chat request through the loopback transport reaches the bridge's agent.
  const std::string model = models.front().modelId;
  Local::ChatRequest request{"http://127.0.0.1:18091/v1/chat/completions",
                             "POST",
                             {{"Content-Type", "application/json"}},
                             R"({"model":")" + model + R"(","messages":[{"role":"user","content":"say hi"}]})"};
  std::string body;
  auto response = Local::chatBytes(request, "velinto-local-claude-18091", model, [&](std::string_view d) {
    body += d;
    return true;
  });
  EXPECT_EQ(response.status, 200) << body;
  EXPECT_NE(body.find("choices"), std::string::npos) << body;

  Local::setPortRedirects({});
  child->terminate(std::chrono::seconds(2));
}

}  // namespace
}  // namespace velinto::native
