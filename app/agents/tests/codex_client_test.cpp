// The Codex app-server client against a scripted app-server on real pipes.
#include <gtest/gtest.h>

#include <future>

#include "app/agents/codex_app_server_client_impl.hpp"
#include "app/agents/tests/fake_agent.hpp"

namespace velinto::agents {
namespace {

using namespace std::chrono_literals;
using testing::describeAll;
using testing::FakeAgent;
using testing::idOf;

class CodexClientTest : public ::testing::Test {
 protected:
  void TearDown() override { client->stop(); }

  void respond(const json::object& request, std::string_view result) {
    agent.send(R"({"id":)" + idOf(request) + R"(,"result":)" + std::string(result) + "}");
  }
  void start(bool fullAccess = false, std::optional<std::string> resume = std::nullopt,
             std::string_view models = R"({"data":[{"id":"gpt-5.5","displayName":"GPT","description":"d"},
                 {"id":"hidden","hidden":true},{"id":""},{"id":"mini"}]})",
             std::string_view thread = R"({"thread":{"id":"th-1"},"model":"gpt-5.5"})") {
    auto started = std::async(std::launch::async, [&] {
      return client->start("/usr/bin/codex", {}, "/work", fullAccess, resume, {});
    });
    initialize = agent.readJson();
    respond(initialize, R"({"userAgent":"probe/0.177.3"})");
    EXPECT_EQ(agent.readLine(), R"({"jsonrpc":"2.0","method":"initialized"})");
    auto list = agent.readJson();
    EXPECT_EQ(list.at("method"), "model/list");
    if (models.empty()) agent.send(R"({"id":)" + idOf(list) + R"(,"error":{"message":"nope"}})");
    else respond(list, models);
    threadRequest = agent.readJson();
    respond(threadRequest, thread);
    events = started.get();
    initialized = std::get<ACPEvent::Initialized>(testing::nextEvent(*events).payload).snapshot;
    ready = std::get<ACPEvent::SessionReady>(testing::nextEvent(*events).payload).snapshot;
  }
  // Starts a prompt and answers turn/start; returns the waiting call.
  std::future<ACPTurnOutcome> startTurn(std::string text = "hi") {
    auto turn = std::async(std::launch::async, [this, text] { return client->prompt(text); });
    lastTurnStart = agent.readJson();
    respond(lastTurnStart, R"({"turn":{"id":"turn-1","status":"inProgress"}})");
    return turn;
  }
  std::vector<std::string> eventsUntilMarker() {
    agent.send(R"({"method":"item/agentMessage/delta","params":{"delta":"--marker--"}})");
    return testing::describedUntil(*events, "textDelta(--marker--)");
  }

  FakeAgent agent;
  std::shared_ptr<InvisibleAgentClient> client = makeCodexAppServerClient(agent.launcher());
  std::shared_ptr<ACPEventStream> events;
  json::object initialize, threadRequest, lastTurnStart;
  ACPInitializeSnapshot initialized;
  ACPSessionSnapshot ready;
};

TEST_F(CodexClientTest, HandshakeModelsAndThread) {
  start();
  EXPECT_EQ(agent.lastArguments(), std::vector<std::string>{"app-server"});
  EXPECT_EQ(boost::json::serialize(initialize.at("params")),
            R"({"clientInfo":{"name":"Velinto","version":"0.1.0"},"capabilities":{"experimentalApi":true}})");
  EXPECT_EQ(initialized.agentInfo, (ACPAgentInfo{"Codex", "probe/0.177.3"}));
  EXPECT_EQ(threadRequest.at("method"), "thread/start");
  EXPECT_EQ(boost::json::serialize(threadRequest.at("params")), R"({"cwd":"/work"})");
  EXPECT_EQ(ready.sessionId, "th-1");
  EXPECT_EQ(ready.models, (std::vector<ACPModelInfo>{{"gpt-5.5", "GPT"}, {"mini", "mini"}}));
  ASSERT_EQ(ready.configOptions.size(), 2u);
  EXPECT_EQ(ready.configOptions[0].currentValue, "gpt-5.5");
  EXPECT_EQ(ready.configOptions[0].options[0].description, "d");
  EXPECT_EQ(ready.configOptions[1].id, "thought_level");
  EXPECT_EQ(ready.configOptions[1].currentValue, "high");
  EXPECT_EQ(ready.currentModeId, "default");
  EXPECT_EQ(ready.modes.size(), 3u);
}

TEST_F(CodexClientTest, AFailedModelListLeavesOnlyTheEffortOption) {
  start(false, std::nullopt, "", R"({"model":""})");
  ASSERT_EQ(ready.configOptions.size(), 1u);
  EXPECT_EQ(ready.configOptions[0].id, "thought_level");
  EXPECT_EQ(ready.sessionId.size(), 36u);  // no thread in the answer: a fresh id
}

TEST_F(CodexClientTest, ResumeFallsBackToTheAskedThread) {
  start(true, std::string("th-old"), R"({"data":[]})", "{}");
  EXPECT_EQ(threadRequest.at("method"), "thread/resume");
  EXPECT_EQ(boost::json::serialize(threadRequest.at("params")), R"({"threadId":"th-old","cwd":"/work"})");
  EXPECT_EQ(ready.sessionId, "th-old");
  EXPECT_EQ(ready.currentModeId, "auto");
}

TEST(CodexLaunch, OverridesNeverCarryRawNamesOrSecrets) {
  auto plan = CodexAppServerClient::buildLaunchArgs(
      {}, {{"http", "velinto", "http://127.0.0.1:9/mcp?a=\"b\"", {{"Authorization", "Bearer s3cret"}}},
           {"http", "docs", "http://d", {}}});
  ASSERT_EQ(plan.arguments.size(), 1u + 4u + 24u + 2u);
  EXPECT_EQ(plan.arguments[0], "app-server");
  EXPECT_EQ(plan.arguments[2], R"(mcp_servers.velinto.url="http://127.0.0.1:9/mcp?a=\"b\"")");
  EXPECT_EQ(plan.arguments[4], R"(mcp_servers.velinto.env_http_headers={"Authorization"="VELINTO_MCP_VELINTO_HEADER_0"})");
  EXPECT_EQ(plan.arguments[6], R"(mcp_servers.velinto.tools.velinto_workspace_state.approval_mode="approve")");
  EXPECT_EQ(plan.arguments.back(), R"(mcp_servers.docs.url="http://d")");
  for (const auto& argument : plan.arguments) EXPECT_EQ(argument.find("s3cret"), std::string::npos);
  EXPECT_EQ(plan.environment.at("VELINTO_MCP_VELINTO_HEADER_0"), "Bearer s3cret");

  EXPECT_THROW(CodexAppServerClient::buildLaunchArgs({}, {{"http", "a.b=1", "http://x", {}}}), CommandFailure);
  EXPECT_THROW(CodexAppServerClient::buildLaunchArgs({}, {{"http", "", "http://x", {}}}), CommandFailure);
  EXPECT_EQ(CodexAppServerClient::buildLaunchArgs({"app-server", "--x"}, {}).arguments,
            (std::vector<std::string>{"app-server", "--x"}));
}

TEST_F(CodexClientTest, ATurnStreamsItemsAndEndsWhenCompleted) {
  start();
  auto turn = startTurn();
  EXPECT_EQ(boost::json::serialize(lastTurnStart.at("params")),
            R"({"threadId":"th-1","input":[{"type":"text","text":"hi"}],"model":"gpt-5.5"})");
  agent.send(R"({"method":"turn/started","params":{"turn":{"id":"turn-1"}}})");
  agent.send(R"({"method":"item/started","params":{"item":{"type":"userMessage","id":"u"}}})");
  agent.send(R"({"method":"item/reasoning/summaryTextDelta","params":{"delta":"plan"}})");
  agent.send(R"({"method":"item/agentMessage/delta","params":{"delta":""}})");
  agent.send(R"({"method":"item/agentMessage/delta","params":{"delta":"Hi "}})");
  agent.send(R"({"method":"item/started","params":{"item":{"type":"commandExecution","id":"c1","command":["bash"],"tool":"shell"}}})");
  agent.send(R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c1","command":"echo hi","status":"failed"}}})");
  agent.send(R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"inputTokens":10,"outputTokens":5,
      "cachedInputTokens":2,"reasoningOutputTokens":1,"totalTokens":15},"last":{"inputTokens":4,"outputTokens":1},"modelContextWindow":1000}}})");
  agent.send(R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{}}}})");
  agent.send(R"({"method":"thread/status/changed","params":{"status":{"type":"active"}}})");
  agent.send(R"({"method":"turn/completed","params":{"turn":{"status":"interrupted"}}})");
  EXPECT_EQ(turn.get(), (ACPTurnOutcome{"interrupted", std::nullopt}));
  const auto seen = testing::drain(*events);
  EXPECT_EQ(describeAll(seen), (std::vector<std::string>{
                                   "thoughtDelta(plan)", "textDelta(Hi )",
                                   "toolUpsert(c1 commandExecution in_progress)",
                                   "toolUpsert(c1 commandExecution failed)",
                                   "usageUpdated(threadTotals)"}));
  EXPECT_EQ(std::get<ACPEvent::ToolUpsert>(seen[2].payload).record.title, "shell");
  EXPECT_EQ(std::get<ACPEvent::ToolUpsert>(seen[3].payload).record.title, "echo hi");
  const auto usage = std::get<ACPEvent::UsageUpdated>(seen[4].payload).usage;
  EXPECT_EQ(usage.usedTokens, 5);
  EXPECT_EQ(usage.contextSize, 1000);
  EXPECT_EQ(usage.totalTokens, 15);
  EXPECT_EQ(usage.lastInputTokens, 4);
}

TEST_F(CodexClientTest, ItemsWithoutIdsGetTheirOwn) {
  start();
  agent.send(R"({"method":"item/started","params":{"item":{"type":"mcpToolCall","name":"search"}}})");
  agent.send(R"({"method":"item/completed","params":{"item":{"type":"mcpToolCall","name":"search"}}})");
  const auto seen = eventsUntilMarker();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].substr(11, 36), seen[1].substr(11, 36));
}

TEST_F(CodexClientTest, AnIdleThreadEndsTheWaitingTurn) {
  start();
  auto turn = startTurn();
  agent.send(R"({"method":"thread/status/changed","params":{"status":{"type":"idle"}}})");
  EXPECT_EQ(turn.get().stopReason, "end_turn");
  agent.send(R"({"method":"turn/completed"})");  // nobody waits: nothing happens
  EXPECT_TRUE(eventsUntilMarker().empty());
}

TEST_F(CodexClientTest, PromptWhileATurnRunsSteersIt) {
  start();
  auto turn = startTurn();
  agent.send(R"({"method":"turn/started","params":{"turn":{"id":"turn-1"}}})");
  eventsUntilMarker();  // the turn is known to run from here on
  auto steer = std::async(std::launch::async, [&] { return client->prompt("also this", {}, {"/r.md"}); });
  auto request = agent.readJson();
  EXPECT_EQ(request.at("method"), "turn/steer");
  EXPECT_EQ(boost::json::serialize(request.at("params")),
            R"({"threadId":"th-1","expectedTurnId":"turn-1","input":[{"type":"text","text":"also this\n\nReferenced files:\n/r.md"}]})");
  respond(request, "{}");
  EXPECT_EQ(steer.get(), (ACPTurnOutcome{"steered", std::nullopt}));

  auto cancelled = std::async(std::launch::async, [&] { client->cancel(); });  // waits for Codex
  request = agent.readJson();
  EXPECT_EQ(boost::json::serialize(request.at("params")), R"({"threadId":"th-1","turnId":"turn-1"})");
  agent.send(R"({"id":)" + idOf(request) + R"(,"error":{}})");
  cancelled.get();  // a refused interrupt is not an error
  agent.send(R"({"method":"turn/completed","params":{"turn":{"id":"turn-1"}}})");
  EXPECT_EQ(turn.get().stopReason, "completed");
  client->cancel();  // no running turn: nothing sent
  EXPECT_FALSE(agent.readLine(100ms));
}

TEST_F(CodexClientTest, ModesShapeTheNextTurn) {
  start();
  client->setMode("plan");
  client->setConfigOption("thought_level", "low");
  client->setConfigOption("model", "mini");
  client->setConfigOption("unknown", "x");
  EXPECT_EQ(describeAll(testing::drain(*events)), std::vector<std::string>{"modeChanged(plan)"});
  auto turn = startTurn("");
  EXPECT_EQ(boost::json::serialize(lastTurnStart.at("params")),
            R"({"threadId":"th-1","input":[],"model":"mini","effort":"low","approvalPolicy":"on-request","sandboxPolicy":{"type":"readOnly"}})");
  agent.send(R"({"method":"turn/completed","params":{}})");
  turn.get();
  client->setConfigOption("mode", "auto");
  turn = startTurn();
  EXPECT_EQ(lastTurnStart.at("params").at("approvalPolicy"), "never");
  agent.send(R"({"method":"turn/completed","params":{}})");
  turn.get();
}

TEST_F(CodexClientTest, ApprovalsAreAskedAndAnswered) {
  start();
  agent.send(R"({"id":"srv-1","method":"item/commandExecution/requestApproval","params":{"itemId":"c1","command":["ls"],
      "reason":"needs network","cwd":"/work"}})");
  agent.send(R"({"id":5,"method":"item/fileChange/requestApproval","params":{}})");
  agent.send(R"({"id":6,"method":"item/tool/other","params":{}})");
  auto first = std::get<ACPEvent::PermissionRequest>(testing::nextEvent(*events).payload).request;
  auto second = std::get<ACPEvent::PermissionRequest>(testing::nextEvent(*events).payload).request;
  EXPECT_EQ(first.requestID, 1);
  EXPECT_EQ(first.toolCallId, "c1");
  EXPECT_EQ(first.title, "needs network");
  EXPECT_EQ(first.kind, "execute");
  EXPECT_EQ(first.detail, "/work");
  EXPECT_EQ(second.requestID, 2);
  EXPECT_EQ(second.title, "Approve file changes");
  EXPECT_EQ(second.kind, "edit");
  EXPECT_FALSE(second.toolCallId);
  EXPECT_FALSE(agent.readLine(100ms));  // the unknown server request gets no answer

  client->replyPermission(1, std::string("allow_always"));
  EXPECT_EQ(agent.readLine(), R"({"jsonrpc":"2.0","id":"srv-1","result":{"decision":"acceptForSession"}})");
  client->replyPermission(2, std::nullopt);
  EXPECT_EQ(agent.readLine(), R"({"jsonrpc":"2.0","id":5,"result":{"decision":"decline"}})");
  client->replyPermission(2, std::string("allow_once"));
  EXPECT_FALSE(agent.readLine(100ms));
}

TEST_F(CodexClientTest, ResponsesMatchOnlyWaitingRequests) {
  start();
  auto turn = std::async(std::launch::async, [&] { return client->prompt("x"); });
  auto request = agent.readJson();
  agent.send(R"({"id":"7","result":{}})");          // string id: no match
  agent.send(R"({"id":999,"result":{}})");          // nobody waits
  agent.send(R"({"id":)" + idOf(request) + R"(,"error":{"code":1}})");
  try {
    turn.get();
    FAIL() << "prompt should fail";
  } catch (const HarnessSecurityError& e) {
    EXPECT_STREQ(e.what(), "Codex RPC error");
  }
}

TEST_F(CodexClientTest, EndOfOutputAndStop) {
  start();
  auto turn = startTurn();
  agent.closeOutput();
  try {
    turn.get();
    FAIL() << "prompt should fail";
  } catch (const HarnessSecurityError& e) {
    EXPECT_STREQ(e.what(), "Local socket error: Codex app-server exited.");
  }
  EXPECT_EQ(describeAll(testing::drain(*events)), std::vector<std::string>{"closed(nil)"});

  start();
  turn = startTurn();
  client->stop();
  try {
    turn.get();
    FAIL() << "prompt should fail";
  } catch (const HarnessSecurityError& e) {
    EXPECT_STREQ(e.what(), "Local socket error: Codex app-server stopped.");
  }
  EXPECT_TRUE(events->isFinished());
  // The thread id stays; writing without a child is refused.
  EXPECT_THROW(client->prompt("again"), HarnessSecurityError);
}

TEST_F(CodexClientTest, AFailedHandshakeStopsTheChild) {
  auto started = std::async(std::launch::async, [&] { return client->start("/usr/bin/codex", {}, "/w", false, {}, {}); });
  auto request = agent.readJson();
  agent.send(R"({"id":)" + idOf(request) + R"(,"error":{"message":"bad client"}})");
  try {
    started.get();
    FAIL() << "start should fail";
  } catch (const HarnessSecurityError& e) {
    EXPECT_STREQ(e.what(), "bad client");
  }
  EXPECT_TRUE(agent.clientClosedInput());
}

}  // namespace
}  // namespace velinto::agents
