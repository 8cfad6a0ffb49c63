// The ACP client against a scripted agent on real pipes: handshake, sessions, updates,
// tool records, requests from the agent, prompts, end of output and stop.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/agents/acp_client_impl.hpp"
#include "app/agents/agent_errors.hpp"
#include "app/agents/tests/fake_agent.hpp"

namespace velinto::agents {
namespace {

using namespace std::chrono_literals;
using testing::describeAll;
using testing::FakeAgent;
using testing::idOf;

class ACPClientTest : public ::testing::Test {
 protected:
  void TearDown() override { client->stop(); }

  void respond(const json::object& request, std::string_view result) {
    agent.send(R"({"jsonrpc":"2.0","id":)" + idOf(request) + R"(,"result":)" + std::string(result) + "}");
  }
  void update(std::string_view updateJson) {
    agent.send(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)" +
               std::string(updateJson) + "}}");
  }
  // Starts the client and plays the agent's side of initialize and session/new.
  void startSession(std::string_view initResult = R"({"protocolVersion":1})",
                    std::string_view sessionResult = R"({"sessionId":"s1"})",
                    std::optional<std::string> resume = std::nullopt) {
    auto started = std::async(std::launch::async, [&] {
      return client->start("/usr/bin/agent", {"--acp"}, "/tmp", false, resume, servers);
    });
    respond(lastInitialize = agent.readJson(), initResult);
    respond(lastSession = agent.readJson(), sessionResult);
    events = started.get();
    startEvents = describeAll(testing::drain(*events, 100ms));
  }
  // The events that the lines sent so far produce, up to a marker update.
  std::vector<std::string> eventsUntilMarker() {
    update(R"({"sessionUpdate":"session_info_update","title":"--marker--"})");
    return testing::describedUntil(*events, "titleUpdated(--marker--)");
  }

  FakeAgent agent;
  std::shared_ptr<InvisibleAgentClient> client = makeACPClient(agent.launcher());
  std::vector<ACPMCPServerConfig> servers;
  std::shared_ptr<ACPEventStream> events;
  std::vector<std::string> startEvents;
  json::object lastInitialize, lastSession;
};

TEST_F(ACPClientTest, HandshakeAndNewSessionSendWhatTheProtocolAsks) {
  servers = {{"http", "velinto", "http://127.0.0.1:9/mcp", {{"Authorization", "Bearer t"}}},
             {"http", "plain", "http://127.0.0.1:8/mcp", {}}};
  startSession(R"({"protocolVersion":1,"agentInfo":{"name":"Echo","version":"2"}})",
               R"({"sessionId":"s1","modes":{"currentModeId":"ask","availableModes":[{"id":"ask"},{"id":"accept-edits","name":"Edits"}]}})");
  EXPECT_EQ(startEvents, (std::vector<std::string>{"initialized(Echo)", "sessionReady(s1)"}));
  EXPECT_EQ(agent.lastArguments(), std::vector<std::string>{"--acp"});
  EXPECT_EQ(boost::json::serialize(lastInitialize.at("params")),
            R"({"protocolVersion":1,"clientCapabilities":{},"clientInfo":{"name":"Velinto","version":"0.1.0"}})");
  EXPECT_EQ(lastSession.at("method"), "session/new");
  EXPECT_EQ(boost::json::serialize(lastSession.at("params")),
            R"({"cwd":"/tmp","mcpServers":[{"type":"http","name":"velinto","url":"http://127.0.0.1:9/mcp",)"
            R"("headers":[{"name":"Authorization","value":"Bearer t"}]},{"type":"http","name":"plain",)"
            R"("url":"http://127.0.0.1:8/mcp","headers":[]}]})");
}

TEST_F(ACPClientTest, FullAccessAddsTheSwitchOnce) {
  EXPECT_EQ(ACPClient::buildEffectiveArgs({"a"}, true),
            (std::vector<std::string>{"a", "--dangerously-skip-permissions"}));
  EXPECT_EQ(ACPClient::buildEffectiveArgs({"--dangerously-skip-permissions"}, true),
            std::vector<std::string>{"--dangerously-skip-permissions"});
  EXPECT_EQ(ACPClient::buildEffectiveArgs({"a"}, false), std::vector<std::string>{"a"});
}

TEST(ACPHandshake, ParsesCapabilitiesLeniently) {
  auto parse = [](std::string_view text) {
    return ACPClient::parseInitializeResult(boost::json::parse(text).as_object());
  };
  const auto empty = parse("{}");
  EXPECT_EQ(empty.protocolVersion, 1);
  EXPECT_EQ(empty.agentInfo, (ACPAgentInfo{"ACP Agent", ""}));
  EXPECT_EQ(empty.capabilities, ACPAgentCapabilities{});
  EXPECT_TRUE(empty.authMethods.empty());

  const auto resume = parse(R"({"agentCapabilities":{"sessionCapabilities":{"resume":{},"list":null}}})");
  EXPECT_TRUE(resume.capabilities.resumeSession);
  EXPECT_TRUE(resume.capabilities.listSessions);
  EXPECT_FALSE(resume.capabilities.closeSession);

  const auto full = parse(R"({"protocolVersion":"x","agentCapabilities":{"load_session":true,
      "promptCapabilities":{"image":true,"embeddedContext":1},
      "_meta":{"antigravity":{"systemPrompt":{"append":true}}}},
      "authMethods":[{"id":"login","description":"d"},{"name":"no id"},5]})");
  EXPECT_EQ(full.protocolVersion, 1);
  EXPECT_TRUE(full.capabilities.loadSession);
  EXPECT_TRUE(full.capabilities.supportsImages);
  EXPECT_FALSE(full.capabilities.supportsEmbeddedContext);
  EXPECT_TRUE(full.capabilities.supportsSystemPromptAppend);
  EXPECT_EQ(full.authMethods, (std::vector<ACPAuthMethod>{{"login", "login", "d"}}));
}

TEST(ACPSessionResult, FallsBackToIdentifiersAndModesFromConfiguration) {
  auto parse = [](std::string_view text, std::optional<std::string> fallback) {
    return ACPClient::parseSessionResponse(boost::json::parse(text).as_object(), fallback);
  };
  EXPECT_EQ(parse("{}", std::nullopt).sessionId.size(), 36u);
  EXPECT_EQ(parse("{}", "asked").sessionId, "asked");

  const auto fromConfig = parse(R"({"sessionId":"s","configOptions":[{"id":"mode","currentValue":"plan",
      "options":[{"value":"plan","name":"Plan"},{"value":"ask"}]},{"name":"no id"}],
      "_meta":{"antigravity":{"tier":{"name":"Pro"}}}})", std::nullopt);
  EXPECT_EQ(fromConfig.modes, (std::vector<ACPModeOption>{{"plan", "Plan", ""}, {"ask", "ask", ""}}));
  EXPECT_EQ(fromConfig.currentModeId, "plan");
  EXPECT_EQ(fromConfig.configOptions.size(), 1u);
  EXPECT_EQ(fromConfig.configOptions[0].category, "mode");
  EXPECT_EQ(fromConfig.tierName, "Pro");

  const auto named = parse(R"({"modes":{"availableModes":[{"id":"accept-edits"}]},
      "models":{"currentModelId":"m1","availableModels":[{"modelId":"m1"},{"modelId":""}]}})", std::nullopt);
  EXPECT_EQ(named.modes[0].name, "Accept-Edits");
  EXPECT_EQ(named.models, (std::vector<ACPModelInfo>{{"m1", "m1"}}));
  EXPECT_EQ(named.currentModelId, "m1");
}

const struct UpdateCase {
  const char* name;
  const char* update;
  std::vector<std::string> want;
} kUpdateCases[] = {
    {"text object", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})", {"textDelta(hi)"}},
    {"empty text", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}})", {}},
    {"text list joins", R"({"sessionUpdate":"agent_message_chunk","content":[{"text":"a"},{"text":"b"}]})", {"textDelta(ab)"}},
    {"content string", R"({"sessionUpdate":"agent_thought_chunk","content":"think"})", {"thoughtDelta(think)"}},
    {"nested content", R"({"sessionUpdate":"user_message_chunk","content":{"content":"old"}})", {"userHistoryChunk(old)"}},
    {"plan without entries", R"({"sessionUpdate":"plan"})", {"planUpdated()"}},
    {"plan positions", R"({"sessionUpdate":"plan","entries":[{"content":"A","status":"Done"},{"content":"  "},
        {"title":"C","status":"active"},{"description":"D"}]})",
     {"planUpdated(A:completed,C:in_progress,D:pending)"}},
    {"mode empty wins over modeId", R"({"sessionUpdate":"current_mode_update","currentModeId":"","modeId":"x"})", {}},
    {"mode from modeId", R"({"sessionUpdate":"current_mode_update","modeId":"plan"})", {"modeChanged(plan)"}},
    {"config empty list", R"({"sessionUpdate":"config_option_update","configOptions":[]})", {}},
    {"config options", R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"model","currentValue":"m"}]})",
     {"configOptionsUpdated(1)"}},
    {"commands without names", R"({"sessionUpdate":"available_commands_update","availableCommands":[{"description":"x"}]})",
     {"commandsUpdated(0)"}},
    {"blank title", R"({"sessionUpdate":"session_info_update","title":"   "})", {}},
    {"usage lower-case usd", R"({"sessionUpdate":"usage_update","used":10.7,"size":100,"cost":{"amount":0.5,"currency":"usd"}})",
     {"usageUpdated(context)"}},
    {"subagent", R"({"sessionUpdate":"subagent_update","id":"w1","state":"done","task":"t"})", {"subagentUpdated(w1:done)"}},
    {"unknown kind", R"({"sessionUpdate":"mystery"})", {}},
    {"wrong case", R"({"sessionUpdate":"Plan"})", {}},
    {"no kind", R"({"content":"x"})", {}},
};

TEST_F(ACPClientTest, SessionUpdatesBecomeEvents) {
  startSession();
  for (const auto& c : kUpdateCases) {
    SCOPED_TRACE(c.name);
    update(c.update);
    EXPECT_EQ(eventsUntilMarker(), c.want);
  }
}

TEST_F(ACPClientTest, UsageAndPlanEventsCarryTheirFields) {
  startSession();
  update(R"({"sessionUpdate":"usage_update","used":10.7,"size":100,"cost":{"amount":0.5,"currency":"usd"}})");
  auto usage = std::get<ACPEvent::UsageUpdated>(testing::nextEvent(*events).payload).usage;
  EXPECT_EQ(usage.usedTokens, 10);
  EXPECT_EQ(usage.contextSize, 100);
  EXPECT_EQ(usage.costUSD, 0.5);
  update(R"({"sessionUpdate":"usage_update","used":1,"cost":{"amount":2,"currency":"EUR"}})");
  EXPECT_FALSE(std::get<ACPEvent::UsageUpdated>(testing::nextEvent(*events).payload).usage.costUSD);

  update(R"({"sessionUpdate":"plan","entries":[{"content":" "},{"content":"B"},{"content":"C","id":"c","priority":"high"}]})");
  auto steps = std::get<ACPEvent::PlanUpdated>(testing::nextEvent(*events).payload).steps;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].id, "step-1");
  EXPECT_EQ(steps[1], (ACPPlanStep{"c", "C", ACPPlanStepStatus::pending, "high"}));
}

TEST_F(ACPClientTest, ToolUpdatesMergeIntoWholeRecords) {
  startSession();
  update(R"({"sessionUpdate":"tool_call","toolCallId":"t1"})");
  auto record = std::get<ACPEvent::ToolUpsert>(testing::nextEvent(*events).payload).record;
  EXPECT_EQ(record, (ACPToolRecord{"t1", "", "Tool", "other", "in_progress", "", "", {}, {}}));

  update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","title":"Edit a.txt","kind":"edit",
      "rawInput":{"z":1,"a":"x"},"locations":[{"path":"/a.txt"},{"line":3}],
      "content":[{"type":"diff","path":"/a.txt","newText":"new"},{"type":"content","content":{"text":"note"}},
                 {"type":"diff","path":"/b.txt","oldText":"o","newText":"n"}]})");
  record = std::get<ACPEvent::ToolUpsert>(testing::nextEvent(*events).payload).record;
  EXPECT_EQ(record.title, "Edit a.txt");
  EXPECT_EQ(record.inputSummary, R"({"a":"x","z":1})");
  EXPECT_EQ(record.locations, std::vector<std::string>{"/a.txt"});
  ASSERT_EQ(record.diffs.size(), 2u);
  EXPECT_EQ(record.diffs[0], (ACPToolDiff{"t1-diff-0-/a.txt", "/a.txt", "", "new"}));
  EXPECT_EQ(record.diffs[1].id, "t1-diff-2-/b.txt");
  EXPECT_EQ(record.outputSummary, "note");

  update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","title":"",
      "rawInput":{},"rawOutput":"  done  ","content":[{"type":"diff","path":"/c.txt"},{"type":"diff","text":"no path"}]})");
  record = std::get<ACPEvent::ToolUpsert>(testing::nextEvent(*events).payload).record;
  EXPECT_EQ(record.status, "completed");
  EXPECT_TRUE(record.isCompleted());
  EXPECT_EQ(record.title, "Edit a.txt");
  EXPECT_EQ(record.inputSummary, R"({"a":"x","z":1})");
  EXPECT_EQ(record.outputSummary, "done");
  ASSERT_EQ(record.diffs.size(), 1u);
  EXPECT_EQ(record.diffs[0].path, "/c.txt");

  update(R"({"sessionUpdate":"tool_call","title":"no id"})");
  update(R"({"sessionUpdate":"tool_call","title":"no id"})");
  const auto a = std::get<ACPEvent::ToolUpsert>(testing::nextEvent(*events).payload).record;
  const auto b = std::get<ACPEvent::ToolUpsert>(testing::nextEvent(*events).payload).record;
  EXPECT_NE(a.toolCallId, b.toolCallId);
}

const struct SignalCase {
  const char* name;
  const char* update;
  std::vector<std::string> want;
} kSignalCases[] = {
    {"steps", R"({"toolCallId":"p","name":"update_steps","rawInput":{"steps":[{"content":"One","status":"done"}]}})",
     {"toolUpsert(p update_steps in_progress)", "planUpdated(One:completed)"}},
    {"blank steps", R"({"toolCallId":"p2","name":"update_steps","rawInput":{"steps":[{"content":" "}]}})",
     {"toolUpsert(p2 update_steps in_progress)"}},
    {"subagent by title", R"({"toolCallId":"s","title":"invoke_subagent now","status":"running","args":{"Prompt":"go"}})",
     {"toolUpsert(s  running)", "subagentUpdated(s:running)"}},
    {"goal through mcp wrapper", R"({"toolCallId":"g","name":"call_mcp_tool","rawInput":{"ToolName":"update_goal","Arguments":{"summary":"Ship it"}}})",
     {"toolUpsert(g call_mcp_tool in_progress)", "workGoalUpdated(\"Ship it\",nil)"}},
    {"prefixed todo", R"({"toolCallId":"t","name":"mcp__velinto__todo_update","rawInput":{"action":"done","text":"Write tests"}})",
     {"toolUpsert(t mcp__velinto__todo_update in_progress)", "workTodoUpdated(t:Write tests:done)"}},
    {"plain tool", R"({"toolCallId":"x","name":"Bash","rawInput":{"command":"ls"}})", {"toolUpsert(x Bash in_progress)"}},
};

TEST_F(ACPClientTest, ToolCallsDeclareWork) {
  startSession();
  for (const auto& c : kSignalCases) {
    SCOPED_TRACE(c.name);
    std::string u = c.update;
    u.insert(1, R"("sessionUpdate":"tool_call",)");
    update(u);
    EXPECT_EQ(eventsUntilMarker(), c.want);
  }
  update(R"({"sessionUpdate":"tool_call","toolCallId":"s2","name":"invoke_subagent","rawInput":{"prompt":")" +
         std::string(500, 'p') + R"("}})");
  testing::nextEvent(*events);
  auto sub = std::get<ACPEvent::SubagentUpdated>(testing::nextEvent(*events).payload).subagent;
  EXPECT_EQ(sub.summary.size(), 140u);
  EXPECT_EQ(sub.role, "Subagent");
  EXPECT_EQ(sub.typeName, "worker");
}

TEST_F(ACPClientTest, PermissionRequestsAreAskedAndAnswered) {
  startSession();
  agent.send(R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"sessionId":"s1",
      "toolCall":{"toolCallId":"t9","title":"Run ls","kind":"execute","rawInput":{"command":"ls","cwd":"/"}},
      "options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},{"optionId":"no","kind":"reject_once"},{"name":"x"}]}})");
  auto request = std::get<ACPEvent::PermissionRequest>(testing::nextEvent(*events).payload).request;
  EXPECT_EQ(request.requestID, 7);
  EXPECT_EQ(request.toolCallId, "t9");
  EXPECT_EQ(request.title, "Run ls");
  EXPECT_EQ(request.detail, R"({"command":"ls","cwd":"/"})");
  ASSERT_EQ(request.options.size(), 2u);
  EXPECT_EQ(request.options[1], (ACPPermissionOption{"no", "no", "reject_once"}));
  EXPECT_TRUE(request.options[1].isDestructiveOrReject());

  client->replyPermission(7, std::string("allow"));
  EXPECT_EQ(agent.readLine(), R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})");
  client->replyPermission(8, std::nullopt);
  EXPECT_EQ(agent.readLine(), R"({"jsonrpc":"2.0","id":8,"result":{"outcome":{"outcome":"cancelled"}}})");

  agent.send(R"({"jsonrpc":"2.0","id":9,"method":"session/request_permission","params":{}})");
  request = std::get<ACPEvent::PermissionRequest>(testing::nextEvent(*events).payload).request;
  EXPECT_EQ(request.title, "External agent requests permission");
  EXPECT_EQ(request.kind, "other");
  EXPECT_FALSE(request.toolCallId);
  EXPECT_EQ(request.detail, "");
}

TEST(ACPPermissionDetail, RendersInputOrLocations) {
  auto detail = [](std::string_view params) {
    return ACPClient::parsePermissionRequest(1, boost::json::parse(params).as_object()).detail;
  };
  EXPECT_EQ(detail(R"({"toolCall":{"rawInput":"  spaced  "}})"), "spaced");
  EXPECT_EQ(detail(R"({"toolCall":{"locations":[{"path":"/x"}]}})"), R"([{"path":"/x"}])");
  EXPECT_EQ(detail(R"({"toolCall":{"rawInput":{"k":")" + std::string(400, 'v') + R"("}}})").size(), 280u);
}

TEST_F(ACPClientTest, ElicitationFormsAreAskedAndAnswered) {
  startSession();
  agent.send(R"({"jsonrpc":"2.0","id":3,"method":"elicitation/create","params":{"requestedSchema":{
      "required":["b"],"properties":{"b":{"title":"Bee","enum":["x","y"]},"a":{"description":"first","default":"d"}}}}})");
  auto form = std::get<ACPEvent::ElicitationRequest>(testing::nextEvent(*events).payload).request;
  EXPECT_EQ(form.title, "Input Requested");
  EXPECT_EQ(form.message, "The agent needs your input.");
  ASSERT_EQ(form.fields.size(), 2u);
  EXPECT_EQ(form.fields[0], (ACPElicitationField{"a", "a", "first", false, {}, "d"}));
  EXPECT_EQ(form.fields[1], (ACPElicitationField{"b", "Bee", "", true, {"x", "y"}, "x"}));

  client->replyElicitation(3, true, {{"a", "1"}, {"b", "y"}});
  EXPECT_EQ(agent.readLine(), R"({"jsonrpc":"2.0","id":3,"result":{"action":"accept","content":{"a":"1","b":"y"}}})");
  client->replyElicitation(4, false, {{"a", "1"}});
  EXPECT_EQ(agent.readLine(), R"({"jsonrpc":"2.0","id":4,"result":{"action":"decline"}})");

  agent.send(R"({"jsonrpc":"2.0","id":5,"method":"elicitation/create","params":{"requestedSchema":{"properties":{"a":{},"b":1}}}})");
  EXPECT_TRUE(std::get<ACPEvent::ElicitationRequest>(testing::nextEvent(*events).payload).request.fields.empty());
}

TEST_F(ACPClientTest, OtherAgentRequestsAreRefused) {
  startSession();
  agent.send(R"({"jsonrpc":"2.0","id":11,"method":"fs/read_text_file","params":{"path":"/etc/passwd"}})");
  EXPECT_EQ(agent.readLine(),
            R"({"jsonrpc":"2.0","id":11,"error":{"code":-32601,"message":"Method not supported by Velinto ACP client"}})");
  agent.send(R"({"jsonrpc":"2.0","id":"str","method":"fs/read_text_file"})");  // no integer id: no answer
  EXPECT_FALSE(agent.readLine(200ms));
}

TEST_F(ACPClientTest, PromptSendsBlocksAndReturnsTheOutcome) {
  startSession(R"({"agentCapabilities":{"promptCapabilities":{"image":true}}})");
  auto turn = std::async(std::launch::async, [&] {
    return client->prompt("look", {{"i1", "a.png", "image/png", "QUJD"}}, {"/work/notes.md"});
  });
  auto request = agent.readJson();
  EXPECT_EQ(boost::json::serialize(request.at("params")),
            R"({"sessionId":"s1","prompt":[{"type":"image","mimeType":"image/png","data":"QUJD"},)"
            R"({"type":"resource_link","uri":"file:///work/notes.md","name":"notes.md"},{"type":"text","text":"look"}]})");
  update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"seen"}})");
  respond(request, R"({"stopReason":"max_tokens","usage":{"inputTokens":5,"outputTokens":2.9,"cachedWriteTokens":1}})");
  const auto outcome = turn.get();
  EXPECT_EQ(outcome.stopReason, "max_tokens");
  ASSERT_TRUE(outcome.usage);
  EXPECT_EQ(outcome.usage->outputTokens, 2);
  EXPECT_EQ(outcome.usage->cacheWriteTokens, 1);
  EXPECT_EQ(describeAll(testing::drain(*events)), (std::vector<std::string>{"textDelta(seen)", "usageUpdated(turn)"}));
}

TEST_F(ACPClientTest, ImagesBecomeTextForAgentsWithoutImageSupport) {
  startSession("{}");
  auto turn = std::async(std::launch::async, [&] { return client->prompt("  what is this  ", {{"i", "cat.png", "image/png", "QQ=="}}); });
  auto request = agent.readJson();
  const auto& blocks = request.at("params").at("prompt").as_array();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].at("type"), "text");
  EXPECT_TRUE(std::string(blocks[0].at("text").as_string()).starts_with("what is this\n\n[1 image attached (cat.png)"));
  agent.send(R"({"jsonrpc":"2.0","id":)" + idOf(request) + R"(,"result":null})");
  EXPECT_EQ(turn.get(), (ACPTurnOutcome{"end_turn", std::nullopt}));
}

TEST_F(ACPClientTest, AnErrorAnswerFailsTheRequestAndAsksForSignIn) {
  startSession(R"({"authMethods":[{"id":"login","name":"Log in"}]})");
  auto turn = std::async(std::launch::async, [&] { return client->prompt("hi"); });
  auto request = agent.readJson();
  agent.send(R"({"jsonrpc":"2.0","id":)" + idOf(request) + R"(,"error":{"code":-32000}})");
  try {
    turn.get();
    FAIL() << "prompt should fail";
  } catch (const HarnessSecurityError& e) {
    EXPECT_EQ(e.errorCase(), HarnessSecurityError::Case::rpcFailed);
    EXPECT_STREQ(e.what(), "ACP RPC error");
  }
  auto event = std::get<ACPEvent::AuthenticationRequired>(testing::nextEvent(*events).payload);
  EXPECT_EQ(event.message, "ACP RPC error");
  EXPECT_EQ(event.methods, (std::vector<ACPAuthMethod>{{"login", "Log in", ""}}));
}

TEST_F(ACPClientTest, ModeAndConfigurationChanges) {
  startSession("{}", R"({"sessionId":"s1","configOptions":[{"id":"mode","currentValue":"ask"},{"id":"model","category":"model","currentValue":"a"}]})");
  auto set = std::async(std::launch::async, [&] { client->setMode("plan"); });
  auto request = agent.readJson();
  EXPECT_EQ(boost::json::serialize(request.at("params")), R"({"sessionId":"s1","modeId":"plan"})");
  respond(request, "{}");
  set.get();
  EXPECT_EQ(describeAll(testing::drain(*events)), (std::vector<std::string>{"configOptionsUpdated(2)", "modeChanged(plan)"}));

  auto option = std::async(std::launch::async, [&] { client->setConfigOption("model", "b"); });
  request = agent.readJson();
  EXPECT_EQ(boost::json::serialize(request.at("params")), R"({"sessionId":"s1","configId":"model","value":"b"})");
  respond(request, "{}");
  option.get();
  auto updated = std::get<ACPEvent::ConfigOptionsUpdated>(testing::nextEvent(*events).payload).options;
  EXPECT_EQ(updated[1].currentValue, "b");

  auto unknown = std::async(std::launch::async, [&] { client->setConfigOption("nope", "x"); });
  respond(agent.readJson(), "{}");
  unknown.get();
  EXPECT_TRUE(testing::drain(*events).empty());
}

TEST_F(ACPClientTest, EndOfOutputClosesWithTheLastErrorLines) {
  // Each run quotes its own process's last three error lines, whichever pipe ends first.
  const struct {
    bool errorsLast;
    const char* before;
    const char* after;
    const char* want;
  } cases[] = {{false, "a\nb\nc\nd\n", "", "ACP process exited: b c d"},
               {true, "e\nf\n", "g\nh\n", "ACP process exited: f g h"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    startSession();
    auto turn = std::async(std::launch::async, [&] { return client->prompt("hi"); });
    agent.readJson();
    agent.sendStderr(c.before);
    if (c.errorsLast)
      agent.closeOutputErrorsLast(c.after);
    else
      agent.closeOutput();
    try {
      turn.get();
      ADD_FAILURE() << "prompt should fail";
    } catch (const HarnessSecurityError& e) {
      EXPECT_EQ(std::string(e.what()), "Local socket error: " + std::string(c.want) + ".");
    }
    EXPECT_EQ(describeAll(testing::drain(*events)), std::vector<std::string>{"closed(\"" + std::string(c.want) + "\")"});
    EXPECT_TRUE(events->isFinished());
  }
}

TEST_F(ACPClientTest, EndOfOutputWithoutErrorsClosesWithoutReason) {
  startSession();
  agent.closeOutput();
  EXPECT_EQ(describeAll(testing::drain(*events)), std::vector<std::string>{"closed(nil)"});
}

TEST_F(ACPClientTest, StopFailsWaitersAndFinishesWithoutClosed) {
  startSession();
  auto turn = std::async(std::launch::async, [&] { return client->prompt("hi"); });
  agent.readJson();
  client->stop();
  try {
    turn.get();
    FAIL() << "prompt should fail";
  } catch (const HarnessSecurityError& e) {
    EXPECT_STREQ(e.what(), "Local socket error: ACP process stopped.");
  }
  EXPECT_TRUE(testing::drain(*events).empty());
  EXPECT_TRUE(events->isFinished());
  EXPECT_TRUE(agent.clientClosedInput());
  try {
    client->prompt("again");
    FAIL() << "prompt should fail";
  } catch (const HarnessSecurityError& e) {
    EXPECT_STREQ(e.what(), "ACP session not initialized");
  }
  client->stop();  // harmless twice
}

TEST_F(ACPClientTest, ResumeUsesWhatTheAgentSupports) {
  const struct {
    const char* name;
    const char* init;
    const char* wantMethod;
  } cases[] = {
      {"resume preferred", R"({"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"resume":{}}}})", "session/resume"},
      {"load", R"({"agentCapabilities":{"loadSession":true}})", "session/load"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::async(std::launch::async, [&] {
      return client->start("/usr/bin/agent", {}, "/tmp", false, std::string("old"), {});
    });
    respond(agent.readJson(), c.init);
    auto open = agent.readJson();
    EXPECT_EQ(open.at("method"), c.wantMethod);
    if (std::string(c.wantMethod) == "session/load") {
      update(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"earlier"}})");
    }
    respond(open, "{}");
    events = started.get();
    const auto seen = describeAll(testing::drain(*events));
    EXPECT_EQ(seen.back(), "sessionReady(old)");
  }
}

TEST_F(ACPClientTest, FailedStartsStopTheAgent) {
  const struct {
    const char* name;
    const char* init;
    const char* session;  // null: no session request expected
    const char* want;
  } cases[] = {
      {"cannot resume", "{}", nullptr, "This CLI cannot resume saved sessions in Velinto."},
      {"other session", R"({"agentCapabilities":{"sessionCapabilities":{"resume":{}}}})", R"({"sessionId":"new"})",
       "The CLI resumed a different session."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::async(std::launch::async, [&] {
      return client->start("/usr/bin/agent", {}, "/tmp", false, std::string("old"), {});
    });
    respond(agent.readJson(), c.init);
    if (c.session) respond(agent.readJson(), c.session);
    try {
      started.get();
      FAIL() << "start should fail";
    } catch (const CommandFailure& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
    EXPECT_TRUE(agent.clientClosedInput());
  }
}

TEST_F(ACPClientTest, StartingAgainFinishesTheFirstStream) {
  startSession();
  auto first = events;
  startSession();
  EXPECT_TRUE(first->isFinished());
  EXPECT_EQ(agent.launches(), 2);
  // Request ids keep growing across runs.
  EXPECT_EQ(lastInitialize.at("id"), 3);
  update(R"({"sessionUpdate":"agent_message_chunk","content":"second run"})");
  EXPECT_EQ(describe(testing::nextEvent(*events)), "textDelta(second run)");
}

TEST_F(ACPClientTest, ATenMegabyteLineIsStillOneLine) {
  startSession();
  const std::string big(10 << 20, 'y');
  std::thread writer([&] { update(R"({"sessionUpdate":"agent_message_chunk","content":")" + big + R"("})"); });
  const ACPEvent event = testing::nextEvent(*events);
  writer.join();
  const auto* delta = std::get_if<ACPEvent::TextDelta>(&event.payload);
  ASSERT_NE(delta, nullptr) << describe(event);
  EXPECT_EQ(delta->text.size(), big.size());
  agent.send(R"({"jsonrpc":"2.0","id":424242,"result":{}})");  // answers nothing we asked
  agent.send(R"({"jsonrpc":"2.0","method":"session/unknown","params":{}})");
  EXPECT_TRUE(eventsUntilMarker().empty());
}

TEST_F(ACPClientTest, OversizedOutputClosesTheStream) {
  startSession();
  std::string huge(ACPClient::kMaxLineBytes + 1024, 'x');
  std::thread writer([&] { agent.sendRaw(huge); });
  EXPECT_EQ(describe(testing::nextEvent(*events)), "closed(\"Local socket response exceeded size limit.\")");
  writer.detach();  // the pipe may stay full: the client stopped reading
}

}  // namespace
}  // namespace velinto::agents
