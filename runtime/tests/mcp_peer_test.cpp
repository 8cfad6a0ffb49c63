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
