// Real agent programs running real turns against the scripted endpoint, offline. A missing
// peer fails the test with the install hint (never a silent skip).
#include "testing/peers/peers.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace testbed::peers;
using namespace std::chrono_literals;

namespace {

std::vector<json::value> json_lines(const std::vector<std::string>& lines) {
  std::vector<json::value> out;
  for (const auto& l : lines) {
    boost::system::error_code ec;
    auto v = json::parse(l, ec);
    if (!ec) out.push_back(std::move(v));
  }
  return out;
}

std::string str(const json::value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto* x = v.as_object().if_contains(key);
  return x && x->is_string() ? std::string(x->as_string()) : std::string();
}

// One endpoint and one scratch folder per test group.
class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ep = ScriptedEndpoint::start();
    ASSERT_TRUE(ep) << ep.error().message;
    endpoint_ = std::move(*ep);
    scratch_ = std::make_unique<ScratchDir>("velinto-peers");
  }
  static void TearDownTestSuite() {
    endpoint_.reset();
    scratch_.reset();
  }
  // Request-log entries for one API path, as JSON.
  static std::vector<json::value> requests_to(std::string_view path) {
    std::vector<json::value> out;
    for (auto& v : json_lines(endpoint_->log_lines())) {
      if (str(v, "path") == path) out.push_back(std::move(v));
    }
    return out;
  }
  static inline std::unique_ptr<ScriptedEndpoint> endpoint_;
  static inline std::unique_ptr<ScratchDir> scratch_;
};

TEST(PeerInstall, MissingPeerFailsWithTheInstallHint) {
  ScratchDir empty;
  const char* old = std::getenv("VELINTO_PEERS_DIR");
  std::string saved = old ? old : "";
  setenv("VELINTO_PEERS_DIR", empty.path().c_str(), 1);
  for (Peer p : {Peer::claude_code, Peer::codex, Peer::pi, Peer::claude_code_acp, Peer::openai_sdk}) {
    auto r = find_peer(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "peer_missing");
    EXPECT_NE(r.error().message.find("scripts/bootstrap"), std::string::npos) << r.error().message;
  }
  auto setup = claude_code(empty.path(), 1);
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().code, "peer_missing");
  if (old) {
    setenv("VELINTO_PEERS_DIR", saved.c_str(), 1);
  } else {
    unsetenv("VELINTO_PEERS_DIR");
  }
}

using ClaudeCode = PeerTest;

TEST_F(ClaudeCode, StreamJsonTurnWithAToolCallAndItsResult) {
  auto setup = claude_code(scratch_->path(), endpoint_->port());
  ASSERT_TRUE(setup) << setup.error().message;
  auto run = run_agent(*setup, {"-p", "[tool] run echo hi", "--output-format", "stream-json", "--verbose",
                                "--allowedTools", "Bash(echo:*)"});
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->err;
  auto lines = json_lines(run->lines());
  bool tool_use = false, tool_result = false, init = false;
  const json::value* result = nullptr;
  for (const auto& l : lines) {
    auto type = str(l, "type");
    if (type == "system" && str(l, "subtype") == "init") init = true;
    if (type == "assistant") {
      for (const auto& block : l.at("message").at("content").as_array()) {
        if (str(block, "type") == "tool_use" && str(block, "name") == "Bash") tool_use = true;
      }
    }
    if (type == "user") {
      for (const auto& block : l.at("message").at("content").as_array()) {
        if (str(block, "type") == "tool_result" && str(block, "content") == "hi") tool_result = true;
      }
    }
    if (type == "result") result = &l;
  }
  EXPECT_TRUE(init);
  EXPECT_TRUE(tool_use);
  EXPECT_TRUE(tool_result);
  ASSERT_NE(result, nullptr) << run->out;
  EXPECT_EQ(str(*result, "subtype"), "success");
  EXPECT_EQ(str(*result, "result"), "Tool said: hi");

  // The second model request carried the tool result back.
  auto requests = requests_to("/v1/messages");
  ASSERT_GE(requests.size(), 2u);
  const auto& messages = requests.back().at("body").at("messages").as_array();
  bool sent_back = false;
  for (const auto& m : messages) {
    if (str(m, "role") != "user" || !m.at("content").is_array()) continue;
    for (const auto& block : m.at("content").as_array()) {
      if (str(block, "type") == "tool_result" && str(block, "content") == "hi") sent_back = true;
    }
  }
  EXPECT_TRUE(sent_back) << json::serialize(requests.back().at("body").at("messages"));
  EXPECT_NE(endpoint_->log_lines().back().find("[redacted]"), std::string::npos);  // the dummy key is not logged
}

TEST_F(ClaudeCode, StreamJsonInputKeepsOneProcessForSeveralTurns) {
  auto setup = claude_code(scratch_->path(), endpoint_->port());
  ASSERT_TRUE(setup) << setup.error().message;
  ASSERT_TRUE(endpoint_->load_script(
      R"({"turns":[{"match":{"user_contains":"think"},"reply":{"reasoning":"Let me consider this.","text":"Thought it over."}}]})"));
  auto agent = AgentProcess::start(*setup, {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"});
  ASSERT_TRUE(agent) << agent.error().message;
  const struct {
    const char* prompt;
    const char* result;
    const char* thinking;
  } kTurns[] = {{"say hi", "Hi from the fake model.", ""}, {"please think", "Thought it over.", "Let me consider this."}};
  for (const auto& t : kTurns) {
    SCOPED_TRACE(t.prompt);
    std::string line = R"({"type":"user","message":{"role":"user","content":")" + std::string(t.prompt) + R"("}})";
    ASSERT_TRUE((*agent)->send_line(line));
    auto lines = (*agent)->read_until(R"("type":"result")", 60s);
    ASSERT_TRUE(lines) << lines.error().message;
    std::string thinking;
    for (const auto& l : json_lines(*lines)) {
      if (str(l, "type") != "assistant") continue;
      for (const auto& block : l.at("message").at("content").as_array()) {
        if (str(block, "type") == "thinking") thinking += str(block, "thinking");
      }
    }
    EXPECT_EQ(thinking, t.thinking);
    EXPECT_EQ(str(json::parse(lines->back()), "result"), t.result);
  }
  auto status = (*agent)->stop(10s);  // it exits on stdin EOF
  EXPECT_TRUE(status.success()) << (*agent)->err();
  ASSERT_TRUE(endpoint_->load_script("{}"));
}

using Codex = PeerTest;

TEST_F(Codex, ExecJsonThroughTheResponsesApi) {
  auto setup = codex(scratch_->path(), endpoint_->port());
  ASSERT_TRUE(setup) << setup.error().message;
  const struct {
    const char* prompt;
    const char* message;
    bool command;
  } kTurns[] = {{"say hi", "Hi from the fake model.", false}, {"[tool] run echo hi", "Tool said: hi", true}};
  for (const auto& t : kTurns) {
    SCOPED_TRACE(t.prompt);
    auto run = run_agent(*setup, {"exec", "--json", "--skip-git-repo-check", t.prompt});
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_TRUE(run->status.success()) << run->err;
    std::string message;
    bool completed = false, command = false;
    for (const auto& l : json_lines(run->lines())) {
      auto type = str(l, "type");
      if (type == "item.completed" && str(l.at("item"), "type") == "agent_message") message = str(l.at("item"), "text");
      if (type == "item.completed" && str(l.at("item"), "type") == "command_execution") {
        command = str(l.at("item"), "aggregated_output") == "hi\n";
      }
      if (type == "turn.completed") completed = true;
    }
    EXPECT_EQ(message, t.message) << run->out;
    EXPECT_TRUE(completed);
    EXPECT_EQ(command, t.command);
  }
  auto requests = requests_to("/v1/responses");
  ASSERT_GE(requests.size(), 3u);
  // The tool turn's follow-up request ended with the command's output.
  const auto& input = requests.back().at("body").at("input").as_array();
  EXPECT_EQ(str(input.back(), "type"), "function_call_output");
}

TEST_F(Codex, AppServerCompletesATurnOverStdio) {
  auto setup = codex(scratch_->path(), endpoint_->port());
  ASSERT_TRUE(setup) << setup.error().message;
  auto server = AgentProcess::start(*setup, {"app-server"});
  ASSERT_TRUE(server) << server.error().message;
  auto call = [&](int id, std::string_view method, const std::string& params) -> json::value {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
                       R"(","params":)" + params + "}";
    EXPECT_TRUE((*server)->send_line(line));
    auto lines = (*server)->read_until(R"("id":)" + std::to_string(id) + ",", 60s);
    EXPECT_TRUE(lines) << method << ": " << lines.error().message;
    return lines ? json::parse(lines->back()) : json::value();
  };
  auto init = call(1, "initialize", R"({"clientInfo":{"name":"velinto-test","version":"0.0.1"}})");
  ASSERT_TRUE(init.is_object() && init.as_object().contains("result")) << json::serialize(init);
  ASSERT_TRUE((*server)->send_line(R"({"jsonrpc":"2.0","method":"initialized"})"));
  auto thread = call(2, "thread/start", R"({"cwd":")" + setup->workdir.string() + R"(","model":"gpt-5.5"})");
  std::string thread_id = str(thread.at("result").at("thread"), "id");
  ASSERT_FALSE(thread_id.empty()) << json::serialize(thread);
  ASSERT_TRUE((*server)->send_line(R"({"jsonrpc":"2.0","id":3,"method":"turn/start","params":{"threadId":")" + thread_id +
                                   R"(","input":[{"type":"text","text":"say hi"}]}})"));
  auto lines = (*server)->read_until(R"("method":"turn/completed")", 60s);
  ASSERT_TRUE(lines) << lines.error().message;
  std::string message;
  for (const auto& v : json_lines(*lines)) {
    if (str(v, "method") != "item/completed") continue;
    const auto& item = v.at("params").at("item");
    if (str(item, "type") == "agentMessage") message = str(item, "text");
  }
  EXPECT_EQ(message, "Hi from the fake model.");
  EXPECT_TRUE((*server)->stop(5s).success()) << (*server)->err();  // it exits on stdin EOF
}

using Pi = PeerTest;

TEST_F(Pi, TurnLeavesASessionJournal) {
  auto journal = generate_pi_journal(scratch_->path() / "pi-fixture", {"say hi", "[tool] run echo hi"});
  ASSERT_TRUE(journal) << journal.error().message;
  std::ifstream in(*journal);
  std::vector<std::string> raw;
  for (std::string line; std::getline(in, line);) raw.push_back(line);
  auto entries = json_lines(raw);
  ASSERT_EQ(entries.size(), raw.size()) << "every journal line is JSON";
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(str(entries.front(), "type"), "session");
  std::vector<std::string> assistant_texts;
  bool tool_result = false;
  for (const auto& e : entries) {
    if (str(e, "type") != "message") continue;
    const auto& m = e.at("message");
    if (str(m, "role") == "toolResult") tool_result = true;
    if (str(m, "role") != "assistant" || !m.at("content").is_array()) continue;
    for (const auto& c : m.at("content").as_array()) {
      if (str(c, "type") == "text") assistant_texts.push_back(str(c, "text"));
    }
  }
  EXPECT_EQ(assistant_texts, (std::vector<std::string>{"Hi from the fake model.", "Tool said: hi"}));
  EXPECT_TRUE(tool_result);
}

using Acp = PeerTest;

// initialize, session/new and a prompt over stdio; returns the text the agent streamed.
std::string acp_turn(AgentProcess& agent, const fs::path& cwd, std::string& stop_reason) {
  auto call = [&](int id, const std::string& method, const std::string& params) -> json::value {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}";
    EXPECT_TRUE(agent.send_line(line));
    auto lines = agent.read_until(R"("id":)" + std::to_string(id) + ",", 60s);
    EXPECT_TRUE(lines) << method << ": " << lines.error().message;
    if (!lines) return {};
    return json::parse(lines->back());
  };
  auto init = call(1, "initialize",
                   R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"velinto-test","version":"0.0.1"}})");
  EXPECT_EQ(init.at("result").at("protocolVersion"), 1) << json::serialize(init);
  auto session = call(2, "session/new", R"({"cwd":")" + cwd.string() + R"(","mcpServers":[]})");
  std::string id = str(session.at("result"), "sessionId");
  EXPECT_FALSE(id.empty()) << json::serialize(session);
  std::string line = R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":")" + id +
                     R"(","prompt":[{"type":"text","text":"say hi"}]}})";
  EXPECT_TRUE(agent.send_line(line));
  auto lines = agent.read_until(R"("id":3,)", 60s);
  EXPECT_TRUE(lines) << lines.error().message;
  std::string text;
  if (!lines) return text;
  for (const auto& v : json_lines(*lines)) {
    if (str(v, "method") == "session/update") {
      const auto& u = v.at("params").at("update");
      if (str(u, "sessionUpdate") == "agent_message_chunk") text += str(u.at("content"), "text");
    }
  }
  stop_reason = str(json::parse(lines->back()).at("result"), "stopReason");
  return text;
}

TEST_F(Acp, SdkEchoAgentAnswersInitializeSessionAndPrompt) {
  auto setup = acp_echo_agent(scratch_->path());
  ASSERT_TRUE(setup) << setup.error().message;
  auto agent = AgentProcess::start(*setup, {});
  ASSERT_TRUE(agent) << agent.error().message;
  std::string stop;
  EXPECT_EQ(acp_turn(**agent, setup->workdir, stop), "echo: say hi");
  EXPECT_EQ(stop, "end_turn");
}

TEST_F(Acp, ClaudeCodeAcpAnswersAgainstTheEndpoint) {
  auto setup = claude_code_acp(scratch_->path(), endpoint_->port());
  ASSERT_TRUE(setup) << setup.error().message;
  auto agent = AgentProcess::start(*setup, {});
  ASSERT_TRUE(agent) << agent.error().message;
  std::string stop;
  EXPECT_EQ(acp_turn(**agent, setup->workdir, stop), "Hi from the fake model.") << (*agent)->err();
  EXPECT_EQ(stop, "end_turn");
  (*agent)->stop();  // it does not exit on stdin EOF
}

using Mcp = PeerTest;

TEST_F(Mcp, EverythingServerAnswersOverStdio) {
  auto setup = mcp_server_everything(scratch_->path());
  ASSERT_TRUE(setup) << setup.error().message;
  auto server = AgentProcess::start(*setup, {});
  ASSERT_TRUE(server) << server.error().message;
  ASSERT_TRUE((*server)->send_line(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"velinto-test","version":"0.0.1"}}})"));
  auto init = (*server)->read_until(R"("id":1)", 30s);
  ASSERT_TRUE(init) << init.error().message << (*server)->err();
  EXPECT_FALSE(str(json::parse(init->back()).at("result").at("serverInfo"), "name").empty());
  ASSERT_TRUE((*server)->send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  ASSERT_TRUE((*server)->send_line(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"message":"hello"}}})"));
  auto call = (*server)->read_until(R"("id":2)", 30s);
  ASSERT_TRUE(call) << call.error().message;
  EXPECT_EQ(str(json::parse(call->back()).at("result").at("content").at(0), "text"), "Echo: hello");
}

using OpenAiClient = PeerTest;

// Each fault as the `openai` npm package reports it to its caller.
TEST_F(OpenAiClient, SeesEachFaultAsWhatItIs) {
  auto sdk = find_peer(Peer::openai_sdk);
  ASSERT_TRUE(sdk) << sdk.error().message;
  auto node = find_node();
  ASSERT_TRUE(node) << node.error().message;
  ASSERT_TRUE(endpoint_->load_script(R"({"turns":[
      {"match":{"user_contains":"queue"},"fault":{"status":408,"body":{"error":{"type":"queue_timeout","message":"queued too long"}}},"repeat":true},
      {"match":{"user_contains":"limit"},"fault":{"status":429,"body":{"error":{"type":"rate_limit","message":"slow down"}}},"repeat":true},
      {"match":{"user_contains":"broken"},"fault":{"status":500},"repeat":true},
      {"match":{"user_contains":"sleepy"},"fault":{"delay_first_ms":3000},"repeat":true},
      {"match":{"user_contains":"cut"},"fault":{"drop_after":3},"repeat":true}]})"));
  base::process::Options o;
  o.argv = {node->string(), std::string(VELINTO_SOURCE_DIR) + "/testing/peers/tests/openai_faults.mjs", endpoint_->base_url(),
            "hello", "stream:hello", "queue", "limit", "broken", "sleepy", "stream:cut", "cut"};
  o.env_set["VELINTO_PEERS_NODE_MODULES"] = node_modules()->string();
  auto run = base::process::run(o, 60s);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->err;
  std::map<std::string, json::value> got;
  std::istringstream in(run->out);
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse(line);
    got[str(v, "case")] = v;
  }
  const struct {
    const char* name;
    const char* kind;
    int status;
    const char* type;
  } kCases[] = {
      {"hello", "ok", 0, ""},
      {"stream:hello", "ok", 0, ""},
      {"queue", "APIError", 408, "queue_timeout"},
      {"limit", "RateLimitError", 429, "rate_limit"},
      {"broken", "InternalServerError", 500, "scripted_fault"},
      {"sleepy", "APIConnectionTimeoutError", 0, ""},
      {"stream:cut", "", 0, ""},
      {"cut", "", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(got.count(c.name)) << run->out;
    const auto& v = got[c.name];
    if (std::string_view(c.name).ends_with("cut")) {
      // A body cut short is an error ("terminated" from Node's fetch), never a clean end
      // with partial text.
      EXPECT_NE(str(v, "kind"), "ok") << json::serialize(v);
      EXPECT_NE(str(v, "message").find("terminated"), std::string::npos) << json::serialize(v);
      continue;
    }
    EXPECT_EQ(str(v, "kind"), c.kind) << json::serialize(v);
    if (c.status) {
      EXPECT_EQ(v.at("status"), c.status) << json::serialize(v);
    }
    if (*c.type) {
      EXPECT_EQ(str(v, "type"), c.type) << json::serialize(v);
    }
    if (std::string_view(c.kind) == "ok") {
      EXPECT_EQ(str(v, "text"), "Hi from the fake model.");
    }
  }
  ASSERT_TRUE(endpoint_->load_script("{}"));
}

}  // namespace
