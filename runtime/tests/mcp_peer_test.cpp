// `velinto-rt mcp` with the real MCP SDK client over stdio (the npm peer).
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/util.hpp"
#include "testing/peers/peers.hpp"

namespace velinto_rt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(McpPeers, SdkClientListsAndCallsTools) {
  auto node = testbed::peers::find_node();
  auto modules = testbed::peers::node_modules();
  ASSERT_TRUE(node && modules) << testbed::peers::install_hint();
  testbed::peers::ScratchDir scratch("velinto-rt-mcp-sdk");
  base::process::Options o;
  o.argv = {node->string(), (fs::path(VELINTO_SOURCE_DIR) / "runtime/tests/mcp_sdk_client.mjs").string(),
            modules->string(), (fs::path(VELINTO_BIN_DIR) / "velinto-rt").string(),
            (scratch.path() / "agent").string()};
  auto r = base::process::run(o, 90s);
  ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message);
  auto out = parse_json_text(trim(r->out));
  ASSERT_TRUE(out.ok()) << r->out << r->err;
  const json::value& v = *out;

  EXPECT_EQ(v.at("server").at("name"), "velinto-rt");
  EXPECT_EQ(v.at("server").at("version"), "0.1.0");
  EXPECT_NE(text_or(member(v, "instructions")).find("@slug inbox"), std::string::npos);
  const auto& tools = v.at("tools").as_array();
  for (const char* name : {"thread_info", "get_goal", "create_goal", "todo_update", "session_send"})
    EXPECT_NE(std::find(tools.begin(), tools.end(), json::value(name)), tools.end()) << name;

  EXPECT_EQ(v.at("goal").at("isError"), false);
  EXPECT_EQ(text_or(member(v.at("goal"), "text")).rfind("Goal created: ", 0), 0u);
  EXPECT_EQ(v.at("todo").at("isError"), false) << compact(v.at("todo"));
  EXPECT_EQ(v.at("info").at("thread_id"), "sdk-session");
  EXPECT_EQ(v.at("info").at("active"), true);
  EXPECT_NE(text_or(member(v.at("read"), "text")).find("write tests"), std::string::npos)
      << compact(v.at("read"));
  EXPECT_EQ(compact(v.at("unknown")), R"({"isError":true,"text":"unknown_tool: unknown tool no_such_tool"})");
  EXPECT_EQ(compact(v.at("badArgs")), R"({"isError":true,"text":"invalid_params: action is required"})");
}

}  // namespace
}  // namespace velinto_rt

namespace velinto_rt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Real Claude Code with the emitted plug-in: its scripted model reads the goal and adds a
// todo through velinto-rt's MCP server, tries an unguarded recursive grep and prints a
// large output; the hooks inject the thread and its work, refuse the grep and archive
// the output.
TEST(HookPeers, ClaudeCodeWithTheEmittedPlugin) {
  testbed::peers::ScratchDir scratch("velinto-rt-claude-plugin");
  const fs::path rt = fs::path(VELINTO_BIN_DIR) / "velinto-rt";
  const fs::path dist = scratch.path() / "dist";
  const fs::path agent = scratch.path() / "agent";
  base::process::Options emit;
  emit.argv = {rt.string(), "emit", "--specs", (fs::path(VELINTO_SOURCE_DIR) / "specs").string(), "--out",
               dist.string(), "--with-binary"};
  auto emitted = base::process::run(emit, 30s);
  ASSERT_TRUE(emitted && emitted->status.success()) << (emitted ? emitted->out + emitted->err : "");

  // The session id is chosen up front, so its thread can hold a goal before the turn.
  const std::string session = "5d3f8a52-9c1e-4b7a-8f00-1c2d3e4f5a6b";
  base::process::Options goal;
  goal.argv = {rt.string(), "mcp", "--harness", "claude", "--session", session};
  goal.env_set["PI_CODING_AGENT_DIR"] = agent.string();
  goal.stdin_mode = base::process::Stdio::pipe;
  auto made = base::process::run(
      goal, 30s,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_goal","arguments":{"objective":"archive big outputs"}}})"
      "\n");
  ASSERT_TRUE(made && made->out.find("Goal created") != std::string::npos) << (made ? made->out : "");

  const std::string tool = "mcp__plugin_kestrum_kestrum__";
  const std::string script = R"({"turns":[
    {"match":{"user_contains":"plan the work"},"reply":{"tool_calls":[{"name":")" + tool + R"(get_goal","arguments":{"include":"all"}}]}},
    {"match":{"tool_result":true},"reply":{"tool_calls":[{"name":")" + tool + R"(todo_update","arguments":{"action":"add","title":"count to five thousand"}}]}},
    {"match":{"tool_result":true},"reply":{"tool_calls":[{"name":"Bash","arguments":{"command":"grep -rn TODO ."}}]}},
    {"match":{"tool_result":true},"reply":{"tool_calls":[{"name":"Bash","arguments":{"command":"seq 1 5000"}}]}},
    {"match":{"tool_result":true},"reply":{"text":"All done."}}]})";
  auto endpoint = testbed::peers::ScriptedEndpoint::start(script);
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  auto setup = testbed::peers::claude_code(scratch.path(), (*endpoint)->port());
  ASSERT_TRUE(setup) << setup.error().message << "\n" << testbed::peers::install_hint();
  setup->env["PI_CODING_AGENT_DIR"] = agent.string();
  setup->env["ENABLE_TOOL_SEARCH"] = "false";  // offer the plug-in's tools directly
  auto run = testbed::peers::run_agent(*setup, {"-p", "plan the work please", "--session-id", session,
                                                "--plugin-dir", (dist / "claude/plugins/kestrum").string(),
                                                "--output-format", "stream-json", "--verbose",
                                                "--dangerously-skip-permissions"},
                                       {}, 120s);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->err;

  std::string requests;
  for (const auto& line : (*endpoint)->log_lines()) requests += line + "\n";
  // SessionStart: the thread, the runtime rules and the goal reach the model.
  EXPECT_NE(requests.find("kestrum_thread slug="), std::string::npos);
  EXPECT_NE(requests.find("kestrum_runtime_rules"), std::string::npos);
  EXPECT_NE(requests.find("kestrum_work_state"), std::string::npos);
  // The MCP tools ran against the thread's ledger.
  EXPECT_NE(requests.find("\\\"objective\\\": \\\"archive big outputs\\\""), std::string::npos);
  base::process::Options work;
  work.argv = {rt.string(), "work", "get", session};
  work.env_set["PI_CODING_AGENT_DIR"] = agent.string();
  auto ledger = base::process::run(work, 30s);
  ASSERT_TRUE(ledger);
  EXPECT_NE(ledger->out.find("count to five thousand"), std::string::npos) << ledger->out;
  // PreToolUse refused the grep; PostToolUse archived the output (23,892 characters: Claude Code drops the last line feed).
  EXPECT_NE(requests.find("Blocked unguarded recursive grep (grep -rn TODO .)"), std::string::npos);
  auto index = read_text_file(agent / "state/velinto-rt/observations/sessions" / (session + ".jsonl"));
  ASSERT_TRUE(index.ok()) << "no observation index";
  EXPECT_NE(index->find("\"tool\":\"Bash\",\"chars\":23892,\"lines\":5000"), std::string::npos) << *index;
  // UserPromptSubmit marked the session grounded; Stop remembered its transcript.
  EXPECT_TRUE(fs::exists(agent / "state/velinto-rt/ground" / (session + ".json")));
  EXPECT_TRUE(fs::exists(agent / "state/velinto-rt/transcripts" / session));
  EXPECT_NE(run->out.find("All done."), std::string::npos);

  // The outline of the real transcript, found through the pointer the hooks left.
  base::process::Options outline;
  outline.argv = {rt.string(), "outline", session};
  outline.env_set["PI_CODING_AGENT_DIR"] = agent.string();
  auto outlined = base::process::run(outline, 30s);
  ASSERT_TRUE(outlined && outlined->status.success()) << (outlined ? outlined->out : "");
  auto doc = parse_json_text(trim(outlined->out));
  ASSERT_TRUE(doc.ok()) << outlined->out;
  EXPECT_EQ(text_or(member(doc->at("session"), "thread_id")), session);
  std::string previews;
  for (const auto& m : doc->at("messages").as_array()) previews += text_or(member(m, "role")) + ":" + text_or(member(m, "preview")) + "\n";
  EXPECT_NE(previews.find("user:plan the work please"), std::string::npos) << previews;
  EXPECT_NE(previews.find("assistant:All done."), std::string::npos) << previews;
}

}  // namespace
}  // namespace velinto_rt
