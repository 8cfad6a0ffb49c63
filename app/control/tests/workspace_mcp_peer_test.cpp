// The workspace MCP server in a real agent's turn: Claude Code, given the server as an HTTP
// MCP entry with the bearer token, calls velinto_work_update when the scripted model asks
// for it, and the tab's owner gets the goal and the todo.
#include "app/control/tests/mcp_test_fixture.hpp"
#include "base/tests/test_support.hpp"
#include "testing/peers/peers.hpp"

#include <gtest/gtest.h>

using namespace velinto::control;
using namespace velinto::control::testing;

TEST(WorkspaceMcpPeers, ClaudeCodeUpdatesTheWorkBoardDuringATurn) {
  const char* script = R"({"turns":[{"match":{"user_contains":"board"},
      "reply":{"tool_calls":[{"name":"mcp__velinto__velinto_work_update",
                              "arguments":{"goal_title":"Ship the parser","todo":{"title":"Cover chunked bodies","lane":"test"}}}]}}]})";
  auto ep = testbed::peers::ScriptedEndpoint::start(script);
  ASSERT_TRUE(ep) << ep.error().message;
  testbed::peers::ScratchDir root("workspace-mcp-claude");
  auto setup = testbed::peers::claude_code(root.path(), (*ep)->port());
  ASSERT_TRUE(setup) << setup.error().message;
  Served s;
  const auto descriptor = serverDescriptor(s.endpoint);
  json::object headers;
  for (const auto& h : descriptor.headers) headers[h.name] = h.value;
  const auto config = root.path() / "mcp.json";
  base::testing::write_file(
      config, json::serialize(json::object{
                  {"mcpServers", json::object{{descriptor.name, json::object{{"type", descriptor.type},
                                                                             {"url", descriptor.url},
                                                                             {"headers", headers}}}}}}));
  auto run = testbed::peers::run_agent(*setup, {"-p", "update the board", "--output-format", "stream-json", "--verbose",
                                                "--strict-mcp-config", "--mcp-config", config.string(),
                                                "--permission-mode", "bypassPermissions"});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->status.success()) << run->err;
  // The model saw the tool's answer, and the owner got both changes.
  EXPECT_NE(run->out.find("Tool said: Updated Velinto work state: goal, todo."), std::string::npos) << run->out;
  EXPECT_EQ(s.owner.calls, (std::vector<std::string>{"goal:Ship the parser:<none>", "todo"}));
  ASSERT_EQ(s.owner.todos.size(), 1u);
  EXPECT_EQ(s.owner.todos[0].lane, "test");
  // The request that offered the tools listed the workspace tools under the server's name.
  bool offered = false;
  for (const auto& line : (*ep)->log_lines())
    if (line.find("mcp__velinto__velinto_workspace_state") != std::string::npos) offered = true;
  EXPECT_TRUE(offered);
}
