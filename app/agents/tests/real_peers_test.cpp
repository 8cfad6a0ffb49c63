// The three clients against the real agent programs (npm peers), which talk to the
// scripted model endpoint on loopback: whole turns, tool calls, permissions, cancel, load
// and crashes, each checked as the exact sequence of events the client emits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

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
// is called once, at the first piece of reply text (to cancel, say).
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
    const bool text = std::holds_alternative<ACPEvent::TextDelta>(event.payload);
    turn.events.push_back(std::move(event));
    if (text && whileRunning) std::exchange(whileRunning, nullptr)();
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
  // The turn's events were all yielded before prompt returned; when the agent's output
  // ended, the closing event follows the failed prompt at once.
  while (auto event = turn.error.empty() ? events.tryNext() : events.nextFor(2s)) handle(std::move(*event));
  return turn;
}

// The pid of this test's own child (not the endpoint) whose command line mentions `name`.
std::optional<pid_t> childNamed(std::string_view name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos || std::stol(line.substr(close + 4)) != ::getpid()) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    const std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (command.find("scripted-endpoint") != std::string::npos) continue;
    if (command.find(name) != std::string::npos) return static_cast<pid_t>(std::stol(pid));
  }
  return std::nullopt;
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
    // Stopping does not wait for the agent; let it go before its folders are removed.
    for (int i = 0; i < 150 && childNamed(""); ++i) std::this_thread::sleep_for(20ms);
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

// ------------------------------------------------------------------------- Claude Code

constexpr std::string_view kClaudeScript = R"({"turns":[
  {"match":{"api":"anthropic","user_contains":"think"},
   "reply":{"reasoning":"Pondering the request.","text":["Hel","lo."]}},
  {"match":{"api":"anthropic","user_contains":"[write]"},
   "reply":{"tool_calls":[{"name":"Bash","arguments":{"command":"touch made-by-agent.txt","description":"Create a file"}}]}},
  {"match":{"api":"anthropic","user_contains":"[slow]"},
   "reply":{"text":["one ","two ","three ","four ","five ","six ","seven ","eight "]},
   "fault":{"delay_between_ms":400}}
]})";

TEST_F(RealPeers, ClaudeCodeStreamsThinkingTextAndATool) {
  startEndpoint(kClaudeScript);
  auto setup = peers::claude_code(scratch.path(), endpoint->port());
  ASSERT_TRUE(setup) << setup.error().message;
  client = makeClaudeCodeClient();
  EXPECT_EQ(start(*setup), std::vector<std::string>{"initialized(Claude Code)"});

  // The first turn: the answer to initialize, then the session Claude Code reports.
  const Turn thinking = runTurn(*client, *events, "think first, then answer");
  ASSERT_TRUE(thinking.outcome) << thinking.error;
  EXPECT_EQ(thinking.outcome->stopReason, "end_turn");
  EXPECT_EQ(thinking.seen(), (std::vector<std::string>{
                                 "sessionReady", "sessionReady", "commandsUpdated(44)",
                                 "thoughtDelta(Pondering )", "thoughtDelta(the )", "thoughtDelta(request.)",
                                 "usageUpdated(call)", "textDelta(Hel)", "textDelta(lo.)"}));
  EXPECT_FALSE(session.sessionId.starts_with("claude-pending-"));

  const Turn tool = runTurn(*client, *events, "[tool] run echo hi");
  ASSERT_TRUE(tool.outcome) << tool.error;
  EXPECT_EQ(tool.seen(), (std::vector<std::string>{
                             "commandsUpdated(44)", "toolUpsert(Bash in_progress)", "usageUpdated(call)",
                             "toolUpsert(Bash in_progress)", "toolUpsert(Bash complete)", "textDelta(Tool )",
                             "textDelta(said: )", "textDelta(hi)", "usageUpdated(call)"}));
  EXPECT_EQ(std::get<ACPEvent::ToolUpsert>(tool.events[3].payload).record.inputSummary,
            R"({"command":"echo hi"})");
  ASSERT_TRUE(tool.outcome->usage);
  EXPECT_GT(tool.outcome->usage->totalTokens, 0);
}

TEST_F(RealPeers, ClaudeCodeAsksBeforeWritingAndIsCancelled) {
  startEndpoint(kClaudeScript);
  auto setup = peers::claude_code(scratch.path(), endpoint->port());
  ASSERT_TRUE(setup) << setup.error().message;
  client = makeClaudeCodeClient();
  start(*setup);
  const std::vector<std::string> asked = {
      "toolUpsert(Bash in_progress)", "usageUpdated(call)", "toolUpsert(Bash in_progress)",
      "permissionRequest(execute)"};

  const Turn refused = runTurn(*client, *events, "[write] make a file", "reject_once");
  ASSERT_TRUE(refused.outcome) << refused.error;
  auto seen = refused.seen();
  ASSERT_GE(seen.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.begin() + 8),
            (std::vector<std::string>{asked[0], asked[1], asked[2], asked[3], "toolUpsert(Bash failed)"}));
  const auto& request = std::get<ACPEvent::PermissionRequest>(refused.events[6].payload).request;
  EXPECT_EQ(request.detail, "touch made-by-agent.txt");
  EXPECT_EQ(request.options.size(), 3u);
  EXPECT_FALSE(fs::exists(setup->workdir / "made-by-agent.txt"));

  ASSERT_TRUE(endpoint->load_script(kClaudeScript));
  const Turn allowed = runTurn(*client, *events, "[write] make a file", "allow_once");
  ASSERT_TRUE(allowed.outcome) << allowed.error;
  seen = allowed.seen();
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.begin() + 6),
            (std::vector<std::string>{asked[0], asked[1], asked[2], asked[3], "toolUpsert(Bash complete)"}));
  EXPECT_TRUE(fs::exists(setup->workdir / "made-by-agent.txt"));

  // Cancel at the first words of a slow answer: the turn ends early, as an interrupted one.
  const Turn slow = runTurn(*client, *events, "[slow] count", "", [&] { client->cancel(); });
  ASSERT_TRUE(slow.outcome) << slow.error;
  EXPECT_EQ(slow.outcome->stopReason, "error");
  seen = slow.seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1], "textDelta(one )");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "textDelta(eight )"), 0);
}

TEST_F(RealPeers, ClaudeCodeExitingMidTurnClosesTheStream) {
  startEndpoint(R"({"turns":[{"match":{"api":"anthropic"},"reply":{"text":["a","b","c","d","e","f"]},
                             "fault":{"delay_between_ms":300}}]})");
  auto setup = peers::claude_code(scratch.path(), endpoint->port());
  ASSERT_TRUE(setup) << setup.error().message;
  client = makeClaudeCodeClient();
  start(*setup);
  std::optional<int64_t> children;
  const Turn turn = runTurn(*client, *events, "hello", "", [&] {
    // Kill the agent outright, as a crash would end it.
    children = client->descendantCount();
    if (auto pid = childNamed("claude")) ::kill(*pid, SIGKILL);
  });
  EXPECT_FALSE(turn.outcome);
  EXPECT_EQ(turn.error, "Local socket error: Claude Code exited.");
  ASSERT_FALSE(turn.events.empty());
  EXPECT_EQ(brief(turn.events.back()), "closed(nil)");
  EXPECT_TRUE(events->isFinished());
  EXPECT_TRUE(children.has_value());
}

// ------------------------------------------------------------------------------ Codex

constexpr std::string_view kCodexScript = R"({"turns":[
  {"match":{"api":"responses","user_contains":"[write]"},
   "reply":{"tool_calls":[{"name":"exec_command","arguments":{"cmd":"touch made-by-codex.txt",
       "sandbox_permissions":"require_escalated","justification":"Create the file"}}]}},
  {"match":{"api":"responses","user_contains":"[slow]"},
   "reply":{"text":["one ","two ","three ","four ","five ","six ","seven ","eight "]},
   "fault":{"delay_between_ms":400}}
]})";

TEST_F(RealPeers, CodexRunsATurnWithItemsAndAnApproval) {
  startEndpoint(kCodexScript);
  auto setup = peers::codex(scratch.path(), endpoint->port());
  ASSERT_TRUE(setup) << setup.error().message;
  client = makeCodexAppServerClient();
  EXPECT_EQ(start(*setup), (std::vector<std::string>{"initialized(Codex)", "sessionReady"}));
  EXPECT_FALSE(session.sessionId.empty());
  EXPECT_EQ(session.configOptions.back().id, "thought_level");

  const Turn text = runTurn(*client, *events, "say hi");
  ASSERT_TRUE(text.outcome) << text.error;
  EXPECT_EQ(text.seen(), (std::vector<std::string>{"textDelta(Hi )", "textDelta(from )", "textDelta(the )",
                                                   "textDelta(fake )", "textDelta(model.)",
                                                   "usageUpdated(threadTotals)"}));

  const Turn tool = runTurn(*client, *events, "[tool] run echo hi");
  ASSERT_TRUE(tool.outcome) << tool.error;
  EXPECT_EQ(tool.seen(), (std::vector<std::string>{
                             "toolUpsert(commandExecution in_progress)", "toolUpsert(commandExecution completed)",
                             "usageUpdated(threadTotals)", "textDelta(Tool )", "textDelta(said: )",
                             "textDelta(hi)", "usageUpdated(threadTotals)"}));

  // In plan mode a command that asks to leave the sandbox needs the user's approval.
  client->setMode("plan");
  EXPECT_EQ(describe(*events->tryNext()), "modeChanged(plan)");
  const Turn refused = runTurn(*client, *events, "[write] make a file", "reject_once");
  ASSERT_TRUE(refused.outcome) << refused.error;
  auto seen = refused.seen();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"toolUpsert(commandExecution in_progress)", "permissionRequest(execute)",
                                      "toolUpsert(commandExecution declined)"}));
  EXPECT_EQ(std::get<ACPEvent::PermissionRequest>(refused.events[1].payload).request.title,
            "/bin/bash -lc 'touch made-by-codex.txt'");
  EXPECT_FALSE(fs::exists(setup->workdir / "made-by-codex.txt"));

  ASSERT_TRUE(endpoint->load_script(kCodexScript));
  const Turn allowed = runTurn(*client, *events, "[write] make a file", "allow_once");
  ASSERT_TRUE(allowed.outcome) << allowed.error;
  seen = allowed.seen();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"toolUpsert(commandExecution in_progress)", "permissionRequest(execute)",
                                      "toolUpsert(commandExecution completed)"}));
  EXPECT_TRUE(fs::exists(setup->workdir / "made-by-codex.txt"));
}

TEST_F(RealPeers, CodexIsInterruptedMidTurn) {
  startEndpoint(kCodexScript);
  auto setup = peers::codex(scratch.path(), endpoint->port());
  ASSERT_TRUE(setup) << setup.error().message;
  client = makeCodexAppServerClient();
  start(*setup);
  const Turn slow = runTurn(*client, *events, "[slow] count", "", [&] { client->cancel(); });
  ASSERT_TRUE(slow.outcome) << slow.error;
  // Codex reports the thread idle before the interrupted turn; the idle status ends it.
  EXPECT_EQ(slow.outcome->stopReason, "end_turn");
  const auto seen = slow.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "textDelta(one )");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "textDelta(eight )"), 0);
}

TEST_F(RealPeers, CodexTakesMCPHeadersFromTheEnvironment) {
  startEndpoint();
  auto setup = peers::codex(scratch.path(), endpoint->port());
  ASSERT_TRUE(setup) << setup.error().message;
  client = makeCodexAppServerClient();
  ACPTransportLauncher::HostEnvironmentScope scope(setup->env);
  const std::string url = endpoint->base_url() + "/mcp";
  std::vector<std::string> args(setup->command.begin() + 1, setup->command.end());
  // The token travels in the child's environment; the command line names the variable.
  events = client->start(setup->command[0], args, setup->workdir.string(), false, std::nullopt,
                         {{"http", "velinto", url, {{"Authorization", "Bearer token-from-env"}}}});
  const Turn turn = runTurn(*client, *events, "say hi");
  ASSERT_TRUE(turn.outcome) << turn.error;
  bool headerSent = false;
  for (const auto& line : endpoint->log_lines())
    if (line.find("/mcp") != std::string::npos && line.find("authorization") != std::string::npos) {
      headerSent = true;
    }
  EXPECT_TRUE(headerSent) << "Codex did not call the MCP server with the header";
}

// ----------------------------------------------------------------- claude-code-acp

TEST_F(RealPeers, ClaudeCodeACPAdapterCompletesTurns) {
  startEndpoint(kClaudeScript);
  auto setup = peers::claude_code_acp(scratch.path(), endpoint->port());
  ASSERT_TRUE(setup) << setup.error().message;
  client = makeACPClient();
  // The adapter announces its commands around the opening of the session: before its
  // answer, after it, or during the first turn. They come once.
  auto started = start(*setup);
  size_t commands = std::erase(started, "commandsUpdated(8)");
  EXPECT_EQ(started, (std::vector<std::string>{"initialized(@zed-industries/claude-code-acp)", "sessionReady"}));
  EXPECT_EQ(session.models.empty(), false);

  Turn text = runTurn(*client, *events, "say hi");
  ASSERT_TRUE(text.outcome) << text.error;
  EXPECT_EQ(text.outcome->stopReason, "end_turn");
  auto seen = text.seen();
  commands += std::erase(seen, "commandsUpdated(8)");
  EXPECT_EQ(commands, 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{"textDelta(Hi )", "textDelta(from )", "textDelta(the )",
                                            "textDelta(fake )", "textDelta(model.)"}));

  const Turn tool = runTurn(*client, *events, "[tool] run echo hi");
  ASSERT_TRUE(tool.outcome) << tool.error;
  EXPECT_EQ(tool.seen(), (std::vector<std::string>{"toolUpsert( pending)", "toolUpsert( pending)",
                                                   "toolUpsert( pending)", "toolUpsert( completed)",
                                                   "textDelta(Tool )", "textDelta(said: )", "textDelta(hi)"}));
  const auto& record = std::get<ACPEvent::ToolUpsert>(tool.events[3].payload).record;
  EXPECT_EQ(record.kind, "execute");
  EXPECT_EQ(record.inputSummary, R"({"command":"echo hi"})");
  EXPECT_EQ(record.outputSummary, "hi");

  // A command that writes needs permission; refused, it fails and nothing is written.
  const Turn write = runTurn(*client, *events, "[write] make a file", "reject_once");
  ASSERT_TRUE(write.outcome) << write.error;
  EXPECT_EQ(write.seen(), (std::vector<std::string>{"toolUpsert( pending)", "toolUpsert( pending)",
                                                    "permissionRequest(other)", "toolUpsert( failed)"}));
  EXPECT_FALSE(fs::exists(setup->workdir / "made-by-agent.txt"));
}

}  // namespace
}  // namespace velinto::agents
