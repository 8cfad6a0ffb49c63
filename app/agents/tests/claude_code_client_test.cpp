// The Claude Code client against a scripted stream-json peer on real pipes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/agents/agent_errors.hpp"
#include "app/agents/claude_code_client_impl.hpp"
#include "app/agents/tests/fake_agent.hpp"

namespace velinto::agents {
namespace {

using namespace std::chrono_literals;
using testing::describeAll;
using testing::FakeAgent;

const std::vector<std::string> kDefaultArgs = {
    "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
    "--include-partial-messages", "--permission-mode", "default", "--permission-prompt-tool", "stdio"};

class ClaudeCodeClientTest : public ::testing::Test {
 protected:
  void TearDown() override { client->stop(); }

  void start(bool fullAccess = false, std::optional<std::string> resume = std::nullopt,
             std::vector<ACPMCPServerConfig> servers = {}) {
    events = client->start("/usr/bin/claude", {}, "/tmp", fullAccess, resume, servers);
    initialize = agent.readJson();
  }
  // Events up to the reply of a marker line Claude Code would answer with a title-less
  // commands list; simpler: up to a sentinel text delta.
  std::vector<std::string> eventsUntilMarker() {
    agent.send(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"--marker--"}}})");
    return testing::describedUntil(*events, "textDelta(--marker--)");
  }

  FakeAgent agent;
  std::shared_ptr<InvisibleAgentClient> client = makeClaudeCodeClient(agent.launcher());
  std::shared_ptr<ACPEventStream> events;
  boost::json::object initialize;
};

TEST_F(ClaudeCodeClientTest, StartsWithTheDefaultArgumentsAndInitializes) {
  start();
  EXPECT_EQ(agent.lastArguments(), kDefaultArgs);
  EXPECT_EQ(boost::json::serialize(initialize),
            R"({"type":"control_request","request_id":"velinto-initialize","request":{"subtype":"initialize"}})");
  auto initialized = std::get<ACPEvent::Initialized>(testing::nextEvent(*events).payload).snapshot;
  EXPECT_EQ(initialized.agentInfo.name, "Claude Code");
  EXPECT_TRUE(initialized.capabilities.resumeSession);
  EXPECT_FALSE(initialized.capabilities.loadSession);

  agent.send(R"({"type":"control_response","response":{"subtype":"success","request_id":"velinto-initialize"}})");
  auto ready = std::get<ACPEvent::SessionReady>(testing::nextEvent(*events).payload).snapshot;
  EXPECT_TRUE(ready.sessionId.starts_with("claude-pending-"));
  EXPECT_EQ(ready.sessionId.size(), std::string("claude-pending-").size() + 8);
  ASSERT_EQ(ready.modes.size(), 4u);
  EXPECT_EQ(ready.modes[3], (ACPModeOption{"auto", "Full Access", "Bypass permission prompts"}));
  EXPECT_EQ(ready.currentModeId, "default");
}

TEST(ClaudeCodeLaunch, ArgumentsFollowAccessResumeAndServers) {
  std::optional<std::string> file;
  auto args = ClaudeCodeClient::buildLaunchArgs({"-p"}, true, "claude-pending-1234abcd", {}, file);
  EXPECT_EQ(args, (std::vector<std::string>{"-p", "--permission-mode", "bypassPermissions",
                                            "--permission-prompt-tool", "stdio"}));
  EXPECT_FALSE(file);
  args = ClaudeCodeClient::buildLaunchArgs({"-p"}, false, "abc", {}, file);
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"--resume", "abc"}));

  const std::vector<ACPMCPServerConfig> servers = {
      {"http", "velinto", "http://a", {{"Authorization", "Bearer old"}}},
      {"sse", "velinto", "http://b", {{"X", "1"}, {"X", "2"}}},
      {"http", "other", "http://c", {}}};
  EXPECT_EQ(ClaudeCodeClient::mcpConfigJSON(servers),
            R"({"mcpServers":{"other":{"headers":{},"type":"http","url":"http://c"},)"
            R"("velinto":{"headers":{"X":"2"},"type":"sse","url":"http://b"}}})");
  args = ClaudeCodeClient::buildLaunchArgs({}, false, std::nullopt, servers, file);
  ASSERT_TRUE(file);
  EXPECT_EQ(args[args.size() - 2], "--mcp-config");
  EXPECT_EQ(args.back(), *file);
  struct stat st {};
  ASSERT_EQ(stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it may hold bearer tokens
  ::unlink(file->c_str());
}

TEST_F(ClaudeCodeClientTest, TheMCPConfigurationFileLivesOnlyWhileTheRunDoes) {
  start(false, std::nullopt, {{"http", "velinto", "http://127.0.0.1:1/mcp", {{"Authorization", "Bearer secret"}}}});
  const std::string path = agent.lastArguments().back();
  EXPECT_TRUE(std::filesystem::exists(path));
  client->stop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ClaudeCodeClientTest, FullAccessAndResumeShowInTheSession) {
  start(true, std::string("sess-1"));
  EXPECT_EQ(agent.lastArguments()[8], "bypassPermissions");
  agent.send(R"({"type":"control_response","response":{"subtype":"success","request_id":"velinto-initialize"}})");
  testing::nextEvent(*events);
  auto ready = std::get<ACPEvent::SessionReady>(testing::nextEvent(*events).payload).snapshot;
  EXPECT_EQ(ready.sessionId, "sess-1");
  EXPECT_EQ(ready.currentModeId, "auto");
}

const struct LineCase {
  const char* name;
  std::vector<const char*> lines;
  std::vector<std::string> want;
} kLineCases[] = {
    {"not objects", {"[1,2]", "{\"session_id\":\"zzz\"}", "garbage{", "{\"type\":5}"}, {}},
    {"assistant session id is quiet", {R"({"type":"assistant","session_id":"s-a","message":{"content":[]}})"}, {}},
    {"init with new id", {R"({"type":"system","subtype":"init","session_id":"s-b","model":"m1","slash_commands":["review","init"]})"},
     {"sessionReady(s-b)", "commandsUpdated(2)"}},
    {"init with same id", {R"({"type":"system","subtype":"init","session_id":"s-b","model":"m2","slash_commands":["x"]})"},
     {"commandsUpdated(1)"}},
    {"init without commands", {R"({"type":"system","subtype":"init","slash_commands":[]})"}, {}},
    {"commands changed", {R"({"type":"system","subtype":"commands_changed","commands":[{"name":"a","description":"d"},{"x":1}]})"},
     {"commandsUpdated(1)"}},
    {"nameless commands", {R"({"type":"system","subtype":"commands_changed","commands":[{"description":"d"}]})"}, {}},
    {"failed initialize keeps the stream", {R"({"type":"control_response","response":{"subtype":"error","request_id":"velinto-initialize"}})"},
     {"closed(\"Claude Code did not initialize.\")"}},
    {"other responses ignored", {R"({"type":"control_response","response":{"subtype":"error","request_id":"x"}})"}, {}},
    {"thinking delta", {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hmm"}}})"},
     {"thoughtDelta(hmm)"}},
    {"unknown control request unanswered", {R"({"type":"control_request","request_id":"r","request":{"subtype":"hook"}})"}, {}},
    {"synthetic usage", {R"({"type":"assistant","message":{"id":"m-syn","model":"<synthetic>","usage":{"input_tokens":1},"content":[]}})"}, {}},
    {"usage once per message",
     {R"({"type":"assistant","message":{"id":"m-1","usage":{"input_tokens":1.9},"content":[]}})",
      R"({"type":"assistant","message":{"id":"m-1","usage":{"input_tokens":1},"content":[]}})"},
     {"usageUpdated(call)"}},
};

TEST_F(ClaudeCodeClientTest, StreamLinesBecomeEvents) {
  start();
  testing::nextEvent(*events);  // initialized
  for (const auto& c : kLineCases) {
    SCOPED_TRACE(c.name);
    for (const char* line : c.lines) agent.send(line);
    EXPECT_EQ(eventsUntilMarker(), c.want);
  }
}

TEST_F(ClaudeCodeClientTest, ATurnStreamsTextAndToolsAndEndsWithTheResult) {
  start();
  testing::nextEvent(*events);
  auto turn = std::async(std::launch::async, [&] { return client->prompt("run it"); });
  EXPECT_EQ(agent.readLine(), R"({"type":"user","message":{"role":"user","content":"run it"}})");
  agent.send(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"On it."}}})");
  agent.send(R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use","id":"tu1","name":"Bash"}}})");
  agent.send(R"({"type":"assistant","message":{"id":"msg1","model":"opus","usage":{"input_tokens":3,"output_tokens":4},
      "content":[{"type":"text","text":"On it."},{"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"echo hi"}}]}})");
  agent.send(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1","is_error":true},
      {"type":"tool_result","tool_use_id":"unknown"}]}})");
  agent.send(R"({"type":"result","is_error":true,"usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":7.5}})");
  const ACPTurnOutcome outcome = turn.get();
  EXPECT_EQ(outcome.stopReason, "error");
  ASSERT_TRUE(outcome.usage);
  EXPECT_EQ(outcome.usage->usedTokens, 15);  // a fraction does not count in a turn's usage
  EXPECT_EQ(outcome.usage->kind, ACPUsageSnapshot::Kind::turn);

  const auto seen = testing::drain(*events);
  EXPECT_EQ(describeAll(seen), (std::vector<std::string>{"textDelta(On it.)", "toolUpsert(tu1 Bash in_progress)",
                                                        "usageUpdated(call)", "toolUpsert(tu1 Bash in_progress)",
                                                        "toolUpsert(tu1 Bash failed)"}));
  EXPECT_EQ(std::get<ACPEvent::ToolUpsert>(seen[3].payload).record.inputSummary, R"({"command":"echo hi"})");
  EXPECT_EQ(std::get<ACPEvent::UsageUpdated>(seen[2].payload).usage.model, "opus");
}

TEST_F(ClaudeCodeClientTest, WholeMessageTextShowsWhenNothingStreamed) {
  start();
  testing::nextEvent(*events);
  auto turn = std::async(std::launch::async, [&] { return client->prompt("", {}, {"/a/b.txt", "file:///c%20d.txt"}); });
  EXPECT_EQ(agent.readLine(),
            R"({"type":"user","message":{"role":"user","content":"Referenced files:\n/a/b.txt\n/c d.txt"}})");
  agent.send(R"({"type":"assistant","message":{"content":[{"type":"text","text":"one"},{"type":"thinking","thinking":"x"},{"type":"text","text":"two"}]}})");
  agent.send(R"({"type":"result","subtype":"success"})");
  EXPECT_EQ(turn.get().stopReason, "end_turn");
  EXPECT_EQ(describeAll(testing::drain(*events)), (std::vector<std::string>{"textDelta(one)", "textDelta(two)"}));
}

TEST_F(ClaudeCodeClientTest, PromptContentShapes) {
  start();
  const struct {
    const char* name;
    std::string text;
    std::vector<ACPImageAttachment> images;
    std::vector<std::string> links;
    std::string wantContent;
  } cases[] = {
      {"image then text", "see", {{"i", "a.png", "image/png", "QQ=="}}, {},
       R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ=="}},{"type":"text","text":"see"}])"},
      {"nothing at all", "", {}, {}, "[]"},
      {"text and links", "hi", {}, {"/x", "/y"}, R"("hi\n\nReferenced files:\n/x\n/y")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto turn = std::async(std::launch::async, [&] { return client->prompt(c.text, c.images, c.links); });
    auto message = agent.readJson();
    EXPECT_EQ(boost::json::serialize(message.at("message").at("content")), c.wantContent);
    agent.send(R"({"type":"result"})");
    turn.get();
  }
}

TEST_F(ClaudeCodeClientTest, ANewerPromptSupersedesTheWaitingOne) {
  start();
  auto first = std::async(std::launch::async, [&] { return client->prompt("one"); });
  agent.readLine();
  auto second = std::async(std::launch::async, [&] { return client->prompt("two"); });
  agent.readLine();
  EXPECT_EQ(first.get(), (ACPTurnOutcome{"superseded", std::nullopt}));
  agent.send(R"({"type":"result","stop_reason":"end_turn"})");
  EXPECT_EQ(second.get().stopReason, "end_turn");
}

TEST_F(ClaudeCodeClientTest, ModesAndModelAreControlRequests) {
  start();
  testing::nextEvent(*events);
  const struct {
    const char* given;
    const char* sent;
  } cases[] = {{"Accept-Edits", "acceptEdits"}, {"auto", "bypassPermissions"}, {"plan", "plan"}, {"whatever", "default"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    client->setMode(c.given);
    auto request = agent.readJson();
    EXPECT_EQ(request.at("request").at("subtype"), "set_permission_mode");
    EXPECT_EQ(request.at("request").at("mode"), c.sent);
    EXPECT_EQ(describe(testing::nextEvent(*events)), std::string("modeChanged(") + c.given + ")");
  }
  client->setConfigOption("model", "sonnet");
  EXPECT_EQ(agent.readJson().at("request").at("model"), "sonnet");
  client->setConfigOption("other", "x");
  EXPECT_FALSE(agent.readLine(100ms));
  client->cancel();
  EXPECT_EQ(agent.readJson().at("request").at("subtype"), "interrupt");
}

TEST_F(ClaudeCodeClientTest, PermissionRequestsAndTheirAnswers) {
  start();
  testing::nextEvent(*events);
  agent.send(R"({"type":"control_request","request_id":"cc-1","request":{"subtype":"can_use_tool","tool_name":"Bash",
      "input":{"command":"rm -rf build"},"tool_use_id":"tu9","permission_suggestions":[
      {"type":"addRules","rules":[{"toolName":"Bash"}],"destination":"localSettings"},{"type":"setMode","mode":"x"}]}})");
  auto request = std::get<ACPEvent::PermissionRequest>(testing::nextEvent(*events).payload).request;
  EXPECT_EQ(request.requestID, 1);
  EXPECT_EQ(request.kind, "execute");
  EXPECT_EQ(request.title, "Bash");
  EXPECT_EQ(request.detail, "rm -rf build");
  EXPECT_EQ(request.toolCallId, "tu9");
  EXPECT_EQ(request.options.size(), 3u);

  client->replyPermission(1, std::string("allow_always"));
  EXPECT_EQ(agent.readLine(),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"cc-1","response":)"
            R"({"behavior":"allow","updatedInput":{"command":"rm -rf build"},"updatedPermissions":)"
            R"([{"type":"addRules","rules":[{"toolName":"Bash"}],"destination":"session"}]}}})");
  client->replyPermission(1, std::string("allow_once"));  // already answered
  EXPECT_FALSE(agent.readLine(100ms));

  agent.send(R"({"type":"control_request","request_id":"cc-2","request":{"subtype":"can_use_tool","tool_name":"Write",
      "display_name":"Write file","input":{"file_path":"/a","content":"x"}}})");
  request = std::get<ACPEvent::PermissionRequest>(testing::nextEvent(*events).payload).request;
  EXPECT_EQ(request.requestID, 2);
  EXPECT_EQ(request.kind, "edit");
  EXPECT_EQ(request.title, "Write file");
  EXPECT_EQ(request.detail, "/a");
  client->replyPermission(2, std::nullopt);
  EXPECT_EQ(agent.readLine(),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"cc-2","response":)"
            R"({"behavior":"deny","message":"The user declined this tool call."}}})");

  agent.send(R"({"type":"control_request","request_id":"cc-3","request":{"subtype":"can_use_tool","tool_name":"Fetch",
      "input":{"url":"https://e.example/)" + std::string(500, 'a') + "\u00e9" + R"("}}})");
  request = std::get<ACPEvent::PermissionRequest>(testing::nextEvent(*events).payload).request;
  EXPECT_EQ(request.kind, "other");
  EXPECT_EQ(request.title, "Fetch");
  EXPECT_TRUE(request.detail.starts_with(R"({"url":"https://e.example/aaa)"));
  EXPECT_EQ(request.detail.size(), 400u);

  agent.send(R"({"type":"control_request","request":{"subtype":"can_use_tool"}})");  // no request id: ignored
  EXPECT_TRUE(testing::drain(*events, 100ms).empty());
}

TEST_F(ClaudeCodeClientTest, LocalPermissionIdsSurviveRestarts) {
  start();
  agent.send(R"({"type":"control_request","request_id":"a","request":{"subtype":"can_use_tool"}})");
  agent.send(R"({"type":"control_request","request_id":"b","request":{"subtype":"can_use_tool"}})");
  testing::drain(*events);
  start();
  agent.send(R"({"type":"control_request","request_id":"c","request":{"subtype":"can_use_tool"}})");
  testing::nextEvent(*events);
  EXPECT_EQ(std::get<ACPEvent::PermissionRequest>(testing::nextEvent(*events).payload).request.requestID, 3);
}

TEST_F(ClaudeCodeClientTest, ExitingWithAnErrorFailsTheTurnWithIt) {
  start();
  testing::nextEvent(*events);
  auto turn = std::async(std::launch::async, [&] { return client->prompt("hi"); });
  agent.readLine();
  agent.sendStderr("  fatal: no credentials \n");
  agent.closeOutput();
  try {
    turn.get();
    FAIL() << "prompt should fail";
  } catch (const HarnessSecurityError& e) {
    EXPECT_STREQ(e.what(), "Local socket error: fatal: no credentials.");
  }
  EXPECT_EQ(describeAll(testing::drain(*events)), std::vector<std::string>{"closed(\"fatal: no credentials\")"});
}

TEST_F(ClaudeCodeClientTest, ExitingQuietlyClosesWithoutReason) {
  start();
  testing::nextEvent(*events);
  auto turn = std::async(std::launch::async, [&] { return client->prompt("hi"); });
  agent.readLine();
  agent.sendRaw(R"({"type":"result"})");  // no line feed: never handled
  agent.closeOutput();
  try {
    turn.get();
    FAIL() << "prompt should fail";
  } catch (const HarnessSecurityError& e) {
    EXPECT_STREQ(e.what(), "Local socket error: Claude Code exited.");
  }
  EXPECT_EQ(describeAll(testing::drain(*events)), std::vector<std::string>{"closed(nil)"});
}

TEST_F(ClaudeCodeClientTest, StopEndsTheTurnAndTheStream) {
  start();
  auto turn = std::async(std::launch::async, [&] { return client->prompt("hi"); });
  agent.readLine();
  client->stop();
  EXPECT_THROW(turn.get(), HarnessSecurityError);
  EXPECT_TRUE(agent.clientClosedInput());
  try {
    client->prompt("again");
    FAIL() << "prompt should fail";
  } catch (const HarnessSecurityError& e) {
    EXPECT_STREQ(e.what(), "Local socket error: Claude Code process is not running.");
  }
  client->stop();
}

TEST_F(ClaudeCodeClientTest, AFailedPermissionAnswerIsReported) {
  start();
  testing::nextEvent(*events);
  agent.send(R"({"type":"control_request","request_id":"a","request":{"subtype":"can_use_tool"}})");
  const int64_t id = std::get<ACPEvent::PermissionRequest>(testing::nextEvent(*events).payload).request.requestID;
  agent.closeInput();  // the agent can no longer read its answers
  EXPECT_THROW(client->replyPermission(id, std::string("allow_once")), HarnessSecurityError);
  EXPECT_NO_THROW(client->replyPermission(id, std::string("allow_once")));  // closed all the same
}

}  // namespace
}  // namespace velinto::agents
