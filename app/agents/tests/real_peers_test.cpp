// The three clients against the real agent programs (npm peers), which talk to the
// scripted model endpoint on loopback: whole turns, tool calls, permissions, cancel, load
// and crashes, each checked as the exact sequence of events the client emits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/agents/acp_client.hpp"
#include "app/agents/agent_errors.hpp"
#include "app/agents/claude_code_client.hpp"
#include "app/agents/codex_app_server_client.hpp"
#include "app/agents/harness_security.hpp"
#include "app/agents/transport.hpp"
#include "testing/peers/peers.hpp"

namespace velinto::agents {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace peers = testbed::peers;

// A short, stable rendering: session ids and tool-call ids vary from run to run.
std::string brief(const ACPEvent& event) {
  if (std::holds_alternative<ACPEvent::SessionReady>(event.payload)) return "sessionReady";
  if (auto* tool = std::get_if<ACPEvent::ToolUpsert>(&event.payload))
    return "toolUpsert(" + tool->record.name + " " + tool->record.status + ")";
  if (auto* request = std::get_if<ACPEvent::PermissionRequest>(&event.payload))
    return "permissionRequest(" + request->request.kind + ")";
  return describe(event);
}

struct Turn {
  std::optional<ACPTurnOutcome> outcome;
  std::string error;  // what() when prompt threw
  std::vector<ACPEvent> events;
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(brief(e));
    return out;
  }
};

// Runs one prompt while taking its events. Permission questions are answered with the
// option of `answerKind` ("allow_once", "reject_once"; empty: dismissed); `whileRunning`
// is called once after the first event (to cancel, say).
Turn runTurn(InvisibleAgentClient& client, ACPEventStream& events, const std::string& text,
             const std::string& answerKind = "allow_once",
             std::function<void()> whileRunning = {}) {
  Turn turn;
  auto prompt = std::async(std::launch::async, [&] { return client.prompt(text); });
  auto handle = [&](ACPEvent event) {
    if (auto* request = std::get_if<ACPEvent::PermissionRequest>(&event.payload)) {
      std::optional<std::string> option;
      for (const auto& o : request->request.options)
        if (o.kind == answerKind) option = o.optionId;
      client.replyPermission(request->request.requestID, option);
    }
    turn.events.push_back(std::move(event));
    if (turn.events.size() == 1 && whileRunning) whileRunning();
  };
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (prompt.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
    if (auto event = events.nextFor(50ms)) handle(std::move(*event));
  if (prompt.wait_for(0ms) != std::future_status::ready) {
    client.stop();
    ADD_FAILURE() << "the turn did not end within 90 s";
  }
  try {
    turn.outcome = prompt.get();
  } catch (const std::exception& e) {
    turn.error = e.what();
  }
  // The turn's events were all yielded before prompt returned.
  while (auto event = events.tryNext()) handle(std::move(*event));
  return turn;
}

class RealPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto modules = peers::node_modules();
    ASSERT_TRUE(modules) << peers::install_hint();
    // The peers are installed in a project-local prefix, outside the usual install places.
    HarnessSecurityPolicy::setAdditionalTrustedRoots({peers::peers_dir().string()});
  }
  void TearDown() override {
    if (client) client->stop();
    HarnessSecurityPolicy::setAdditionalTrustedRoots({});
  }

  void startEndpoint(std::string_view script = "{}") {
    auto started = peers::ScriptedEndpoint::start(script);
    ASSERT_TRUE(started) << started.error().message;
    endpoint = std::move(*started);
  }

  // Starts the client on the agent the setup describes, in its environment.
  std::vector<std::string> start(const peers::AgentSetup& setup, std::vector<std::string> arguments = {},
                                 std::optional<std::string> resume = std::nullopt, bool fullAccess = false) {
    ACPTransportLauncher::HostEnvironmentScope scope(setup.env);
    std::vector<std::string> args(setup.command.begin() + 1, setup.command.end());
    args.insert(args.end(), arguments.begin(), arguments.end());
    events = client->start(setup.command[0], args, setup.workdir.string(), fullAccess, resume, {});
    std::vector<std::string> seen;
    while (auto event = events->tryNext()) {
      if (auto* ready = std::get_if<ACPEvent::SessionReady>(&event->payload)) session = ready->snapshot;
      seen.push_back(brief(*event));
    }
    return seen;
  }

  peers::ScratchDir scratch{"velinto-agents-peers"};
  std::unique_ptr<peers::ScriptedEndpoint> endpoint;
  std::shared_ptr<InvisibleAgentClient> client;
  std::shared_ptr<ACPEventStream> events;
  ACPSessionSnapshot session;
};

// ------------------------------------------------------------------------------- ACP

peers::AgentSetup toolAgent(const fs::path& root) {
  auto setup = peers::acp_echo_agent(root);
  EXPECT_TRUE(setup) << setup.error().message;
  setup->command[1] = std::string(VELINTO_SOURCE_DIR) + "/app/agents/tests/acp-tool-agent.mjs";
  return *setup;
}

TEST_F(RealPeers, SDKEchoAgentCompletesATurn) {
  auto setup = peers::acp_echo_agent(scratch.path());
  ASSERT_TRUE(setup) << setup.error().message;
  client = makeACPClient();
  EXPECT_EQ(start(*setup), (std::vector<std::string>{"initialized(ACP Agent)", "sessionReady"}));
  const Turn turn = runTurn(*client, *events, "say hi");
  ASSERT_TRUE(turn.outcome) << turn.error;
  EXPECT_EQ(turn.outcome->stopReason, "end_turn");
  EXPECT_EQ(turn.seen(), std::vector<std::string>{"textDelta(echo: say hi)"});
}

TEST_F(RealPeers, SDKAgentAsksPermissionAndHonoursBothAnswers) {
  client = makeACPClient();
  start(toolAgent(scratch.path()));
  const Turn allowed = runTurn(*client, *events, "[tool] run echo hi", "allow_once");
  ASSERT_TRUE(allowed.outcome) << allowed.error;
  EXPECT_EQ(allowed.seen(), (std::vector<std::string>{"toolUpsert( pending)", "permissionRequest(execute)",
                                                       "toolUpsert( completed)", "textDelta(Tool said: hi)"}));
  const auto& request = std::get<ACPEvent::PermissionRequest>(allowed.events[1].payload).request;
  EXPECT_EQ(request.title, "Run echo hi");
  EXPECT_EQ(request.detail, R"({"command":"echo hi"})");
  EXPECT_EQ(std::get<ACPEvent::ToolUpsert>(allowed.events[2].payload).record.outputSummary, "hi");

  const Turn refused = runTurn(*client, *events, "[tool] again", "reject_once");
  ASSERT_TRUE(refused.outcome) << refused.error;
  EXPECT_EQ(refused.seen(), (std::vector<std::string>{"toolUpsert( pending)", "permissionRequest(execute)",
                                                       "toolUpsert( failed)", "textDelta(Declined.)"}));
}

TEST_F(RealPeers, SDKAgentIsCancelledMidTurn) {
  client = makeACPClient();
  start(toolAgent(scratch.path()));
  const Turn turn = runTurn(*client, *events, "[slow]", "", [&] { client->cancel(); });
  ASSERT_TRUE(turn.outcome) << turn.error;
  EXPECT_EQ(turn.outcome->stopReason, "cancelled");
  ASSERT_FALSE(turn.events.empty());
  EXPECT_LT(turn.events.size(), 50u);  // stopped well before its 400 ticks
  for (const auto& seen : turn.seen()) EXPECT_EQ(seen, "textDelta(tick )");
}

TEST_F(RealPeers, SDKAgentLoadsASavedSession) {
  const auto setup = toolAgent(scratch.path());
  client = makeACPClient();
  start(setup);
  ASSERT_TRUE(runTurn(*client, *events, "first").outcome);
  const std::string saved = session.sessionId;
  client->stop();

  client = makeACPClient();
  EXPECT_EQ(start(setup, {}, saved), (std::vector<std::string>{"initialized(ACP Agent)", "userHistoryChunk(first)",
                                                              "textDelta(echo: first)", "sessionReady"}));
  EXPECT_EQ(session.sessionId, saved);
}

TEST_F(RealPeers, SDKAgentCrashingMidTurnClosesTheStream) {
  client = makeACPClient();
  start(toolAgent(scratch.path()));
  const Turn turn = runTurn(*client, *events, "[crash]");
  EXPECT_FALSE(turn.outcome);
  EXPECT_EQ(turn.error, "Local socket error: ACP process exited: agent crashed: boom.");
  EXPECT_EQ(turn.seen(), (std::vector<std::string>{"textDelta(about to fail)",
                                                   "closed(\"ACP process exited: agent crashed: boom\")"}));
  EXPECT_TRUE(events->isFinished());
}

}  // namespace
}  // namespace velinto::agents
