// The bridge with real peers: the `openai` npm client and the MCP SDK client on the
// client side; the real Claude Code and Codex command lines on the agent side, each
// pointed at the scripted model endpoint, so a chat completion becomes a real agent turn
// that ends in a model request logged by the endpoint.
#include "bridge/json_util.hpp"
#include "bridge/tests/bridge_fixture.hpp"

#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace bridge::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testbed::peers::Peer;

fs::path source_dir() { return fs::path(VELINTO_SOURCE_DIR) / "bridge" / "tests"; }

json::value run_node_script(const std::string& script, const std::vector<std::string>& args) {
  auto node = testbed::peers::find_node();
  auto modules = testbed::peers::node_modules();
  EXPECT_TRUE(node && modules) << testbed::peers::install_hint();
  if (!node || !modules) return nullptr;
  base::process::Options o;
  o.argv = {node->string(), (source_dir() / script).string(), modules->string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = base::process::run(o, 90s);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message);
  if (!r) return nullptr;
  auto v = parse_json(trim(r->out));
  EXPECT_TRUE(v) << r->out << r->err;
  return v ? *v : json::value(nullptr);
}

TEST(BridgePeers, OpenAiNpmClient) {
  BridgeProcess b(Env{{"CLI_BRIDGE_BACKEND", "cursor"}, {"MAX_INFLIGHT", "1"}, {"MAX_QUEUE", "1"}});
  auto out = run_node_script("openai_client.mjs", {"http://127.0.0.1:" + std::to_string(b.port()) + "/v1"});
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out.at("plain"), "Hello from fake cursor: plain hello");
  EXPECT_EQ(out.at("plainFinish"), "stop");
  EXPECT_EQ(out.at("streamed"), "Hello from fake cursor: streamed hello");
  EXPECT_GT(out.at("chunks").as_int64(), 3);
  EXPECT_TRUE(out.at("streamUsage").is_number());
  EXPECT_EQ(out.at("toolFinish"), "tool_calls");
  EXPECT_EQ(out.at("toolName"), "get_weather");
  EXPECT_EQ(json_text(out.at("toolArgs")), R"({"city":"Oslo"})");
  EXPECT_EQ(out.at("conflict"), 409);
  EXPECT_EQ(out.at("afterTool"), "tool said: snowing");
  EXPECT_EQ(out.at("busy"), 429);
  EXPECT_EQ(out.at("busyType"), "rate_limit_error");
  EXPECT_EQ(out.at("queuedAfter"), "Hello from fake cursor: queued");
}

TEST(BridgePeers, McpSdkClientListsAndCallsCallerTools) {
  BridgeProcess b;
  auto out = run_node_script("mcp_client.mjs", {"http://127.0.0.1:" + std::to_string(b.port()) + "/mcp"});
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(pointer(out, "/server/name")->as_string(), "caller");
  EXPECT_EQ(json_text(out.at("tools")), R"(["run_client_tool","recall_bridge_archive"])");
  EXPECT_EQ(json_text(out.at("required")), R"([["name","arguments","turn_token"],["archive_id","offset","turn_token"]])");
  EXPECT_TRUE(pointer(out, "/noToken/isError")->as_bool());
  EXPECT_EQ(pointer(out, "/noToken/text")->as_string(),
            "Missing turn_token: copy the [turn_token] value from the end of the latest message.");
  EXPECT_EQ(pointer(out, "/stale/text")->as_string(),
            "Unknown or expired turn_token: this turn is no longer accepting tool calls.");
}

// The environment of a real agent, handed to the bridge that starts it.
Env agent_env(const testbed::peers::AgentSetup& setup) {
  Env env(setup.env.begin(), setup.env.end());
  if (!env.count("PATH")) env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  return env;
}

std::string content_of(const base::http::Response& r) {
  auto v = parse_json(r.body);
  auto* c = v ? pointer(*v, "/choices/0/message/content") : nullptr;
  return c && c->is_string() ? std::string(c->get_string()) : r.body;
}

TEST(BridgePeers, ClaudeCodeRealTurnsWithClientToolAndResume) {
  const char* script = R"({"turns":[{"match":{"user_contains":"weather"},
      "reply":{"tool_calls":[{"name":"mcp__caller__run_client_tool",
                              "arguments":{"name":"get_weather","arguments":{"city":"Paris"}}}]}}]})";
  auto ep = testbed::peers::ScriptedEndpoint::start(script);
  ASSERT_TRUE(ep) << ep.error().message;
  testbed::peers::ScratchDir root("bridge-claude");
  auto setup = testbed::peers::claude_code(root.path(), (*ep)->port());
  ASSERT_TRUE(setup) << setup.error().message;
  auto env = agent_env(*setup);
  env["CLI_BRIDGE_BACKEND"] = "claude";
  env["CLI_BIN"] = setup->command.at(0);
  BridgeProcess b(env);

  base::http::Headers session{{"X-Session-ID", "claude-peer"}};
  auto first = b.chat(chat_body("say hi"), session);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body << b.stderr_text();
  EXPECT_EQ(content_of(*first), "Hi from the fake model.");
  auto log = (*ep)->log_lines();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("/v1/messages"), std::string::npos);

  // The saved conversation is resumed: only the new message goes to Claude Code.
  auto second = b.chat(R"({"model":"fake-model","messages":[{"role":"user","content":"say hi"},)"
                       R"({"role":"assistant","content":"Hi from the fake model."},{"role":"user","content":"again"}]})",
                       session);
  ASSERT_EQ(second->status, 200) << second->body;
  EXPECT_NE(b.stderr_text().find("warm prompt"), std::string::npos) << b.stderr_text();

  // A client tool: Claude Code calls it through the caller MCP server, the client answers.
  std::string tools =
      R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object","properties":{"city":{"type":"string"}}}}}])";
  auto call = b.chat(R"({"model":"fake-model",)" + tools + R"(,"messages":[{"role":"user","content":"weather in Paris?"}]})");
  ASSERT_EQ(call->status, 200) << call->body << b.stderr_text();
  auto v = *parse_json(call->body);
  ASSERT_EQ(pointer(v, "/choices/0/finish_reason")->as_string(), "tool_calls") << call->body;
  std::string id(pointer(v, "/choices/0/message/tool_calls/0/id")->as_string());
  EXPECT_EQ(pointer(v, "/choices/0/message/tool_calls/0/function/arguments")->as_string(), R"({"city":"Paris"})");
  auto answer = b.chat(R"({"model":"fake-model",)" + tools +
                       R"(,"messages":[{"role":"user","content":"weather in Paris?"},{"role":"assistant","content":null,"tool_calls":[{"id":")" +
                       id + R"(","type":"function","function":{"name":"get_weather","arguments":"{}"}}]},{"role":"tool","tool_call_id":")" +
                       id + R"(","content":"sunny"}]})");
  ASSERT_EQ(answer->status, 200) << answer->body << b.stderr_text();
  EXPECT_EQ(content_of(*answer), "Tool said: sunny");
}

// The names of the tools a logged Responses request offered; a namespace counts as
// "namespace/tool" for each of its tools.
std::vector<std::string> offered_tools(const std::string& log_line) {
  std::vector<std::string> names;
  auto v = parse_json(log_line);
  auto* tools = v ? pointer(*v, "/body/tools") : nullptr;
  if (!tools || !tools->is_array()) return names;
  for (const auto& t : tools->as_array()) {
    auto type = get_string(t, "type").value_or("");
    auto name = get_string(t, "name").value_or(type);
    if (type == "namespace") {
      if (auto* inner = get_member(t, "tools"); inner && inner->is_array())
        for (const auto& i : inner->as_array()) names.push_back(name + "/" + get_string(i, "name").value_or(""));
    } else {
      names.push_back(name);
    }
  }
  return names;
}

// Real Codex turns: its own shell, patch, image and web tools are not offered and a call to
// one does not run; the caller's client tool is offered directly (not behind Codex's tool
// search) and relayed; the agent messages of one turn are joined in order, as they streamed.
TEST(BridgePeers, CodexRealTurnsWithoutBuiltInToolsAndWithDirectClientTools) {
  const char* script = R"({"turns":[
      {"match":{"user_contains":"read the file"},
       "reply":{"text":"Reading it.","tool_calls":[{"name":"exec_command","arguments":{"cmd":"cat SECRET"}}]}},
      {"match":{"user_contains":"weather"},
       "reply":{"tool_calls":[{"namespace":"mcp__caller","name":"run_client_tool",
                               "arguments":{"name":"get_weather","arguments":{"city":"Paris"}}}]}}]})";
  testbed::peers::ScratchDir root("bridge-codex");
  auto secret = root.path() / "secret.txt";
  std::ofstream(secret) << "kept-outside-the-turn";
  std::string scripted = script;
  scripted.replace(scripted.find("SECRET"), 6, secret.string());
  auto ep = testbed::peers::ScriptedEndpoint::start(scripted);
  ASSERT_TRUE(ep) << ep.error().message;
  auto setup = testbed::peers::codex(root.path(), (*ep)->port());
  ASSERT_TRUE(setup) << setup.error().message;
  // The bridge runs codex without the user's config file, so the provider comes in as
  // command-line overrides from a small wrapper.
  auto wrapper = root.path() / "codex-wrapper";
  std::string text = "#!/bin/sh\nexec '" + setup->command.at(0) +
                     "' -c 'model_provider=\"fake\"' -c 'model_providers.fake={name=\"Fake\",base_url=\"http://127.0.0.1:" +
                     std::to_string((*ep)->port()) +
                     "/v1\",wire_api=\"responses\"}' -c analytics.enabled=false -c features.plugins=false \"$@\"\n";
  ASSERT_TRUE(base::write_private_file(wrapper, text));
  ::chmod(wrapper.c_str(), 0700);
  auto env = agent_env(*setup);
  env["CLI_BRIDGE_BACKEND"] = "codex";
  env["CLI_BIN"] = wrapper.string();
  env["CLI_DEFAULT_MODEL"] = "gpt-5.5";
  BridgeProcess b(env);
  auto r = b.chat(chat_body("say hi"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body << b.stderr_text();
  EXPECT_EQ(content_of(*r), "Hi from the fake model.");
  auto log = (*ep)->log_lines();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("/v1/responses"), std::string::npos);
  auto v = *parse_json(r->body);
  EXPECT_TRUE(v.at("bridge_conversation_id").is_string());
  EXPECT_TRUE(pointer(v, "/usage/prompt_tokens"));
  auto first_offer = offered_tools(log.back());
  for (const char* builtin : {"exec_command", "write_stdin", "apply_patch", "web_search", "view_image", "tool_search"})
    EXPECT_EQ(std::count(first_offer.begin(), first_offer.end(), builtin), 0) << builtin;

  // The model asks for the shell anyway: Codex refuses the call, nothing is read, and the two
  // agent messages of the turn come back joined in the order they streamed.
  auto shell = b.chat(chat_body("read the file please"));
  ASSERT_EQ(shell->status, 200) << shell->body << b.stderr_text();
  EXPECT_EQ(content_of(*shell), "Reading it.Tool said: unsupported call: exec_command");
  for (const auto& line : (*ep)->log_lines()) EXPECT_EQ(line.find("kept-outside-the-turn"), std::string::npos);

  // A client tool: offered directly in the caller's namespace, called, relayed to the client.
  std::string tools =
      R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object","properties":{"city":{"type":"string"}}}}}])";
  auto call = b.chat(R"({"model":"gpt-5.5",)" + tools + R"(,"messages":[{"role":"user","content":"weather in Paris?"}]})");
  ASSERT_EQ(call->status, 200) << call->body << b.stderr_text();
  auto offered = offered_tools((*ep)->log_lines().back());
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "mcp__caller/run_client_tool"), 1) << (*ep)->log_lines().back();
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "tool_search"), 0);
  auto cv = *parse_json(call->body);
  ASSERT_EQ(pointer(cv, "/choices/0/finish_reason")->as_string(), "tool_calls") << call->body;
  EXPECT_EQ(pointer(cv, "/choices/0/message/tool_calls/0/function/name")->as_string(), "get_weather");
  std::string id(pointer(cv, "/choices/0/message/tool_calls/0/id")->as_string());
  auto answer = b.chat(R"({"model":"gpt-5.5",)" + tools +
                       R"(,"messages":[{"role":"user","content":"weather in Paris?"},{"role":"assistant","content":null,"tool_calls":[{"id":")" +
                       id + R"(","type":"function","function":{"name":"get_weather","arguments":"{}"}}]},{"role":"tool","tool_call_id":")" +
                       id + R"(","content":"sunny"}]})");
  ASSERT_EQ(answer->status, 200) << answer->body << b.stderr_text();
  EXPECT_NE(content_of(*answer).find("sunny"), std::string::npos) << answer->body;
}

}  // namespace
}  // namespace bridge::testing
