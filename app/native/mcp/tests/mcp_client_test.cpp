// The client's inventory: names across servers, the two caches and what makes them stale,
// the sandboxed build, declarations and calls, with scripted stdio servers as real children.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/command/command_failure.hpp"
#include "app/settings/mcp_servers.hpp"
#include "base/http/server.hpp"
#include "base/tests/test_support.hpp"
#include "mcp_client.hpp"
#include "mcp_route.hpp"
#include "tool_loading.hpp"
#include "tool_dispatcher.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using velinto::command::CommandFailure;
using velinto::native::NativeMCPClient;

namespace {

const std::string kFake = std::string(VELINTO_SOURCE_DIR) + "/app/native/mcp/tests/fake_mcp_stdio.py";

// An agent folder with mcp.json, a clock the test moves, and a count of server starts.
struct Fixture {
  base::testing::ScopedTempDir dir{"mcp-client"};
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  NativeMCPClient client{[this] { return now; }};
  fs::path root = dir / "agent";
  fs::path counter = dir / "starts";

  Fixture() { fs::create_directories(root); }
  // Servers as NAME -> {mode, tools JSON} stdio entries, plus raw extra JSON members.
  void write(const std::vector<std::tuple<std::string, std::string, std::string>>& servers, std::string extra = "") {
    json::object all;
    for (const auto& [name, mode, tools] : servers) {
      json::array args{kFake, mode};
      if (!tools.empty()) args.push_back(json::string(tools));
      all[name] = {{"command", "python3"}, {"args", args}, {"env", {{"FAKE_MCP_COUNT", counter.string()}}}};
    }
    std::string text = json::serialize(json::object{{"mcpServers", all}});
    if (!extra.empty()) text.insert(text.size() - 2, "," + extra);
    base::testing::write_file(root / "mcp.json", text);
  }
  int starts() {
    const std::string s = base::testing::read_file(counter);
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
  std::vector<std::string> names(const std::vector<NativeMCPClient::DiscoveredTool>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.declaredName);
    return out;
  }
};

std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CommandFailure& e) {
    return e.message();
  }
  return "(no failure)";
}

}  // namespace

TEST(McpClient, AllServersDiscovery) {
  Fixture fx;
  fx.write({{"srv", "normal", R"([{"name":"a.b","description":"Dots"},{"name":"a b"}])"},
            {"srv!", "normal", R"([{"name":"a.b","inputSchema":{"type":"object","properties":{"q":{}}}}])"},
            {"zz-broken", "exit", ""}});
  auto tools = fx.client.discoveredTools(fx.root);
  EXPECT_EQ(fx.names(tools), (std::vector<std::string>{"mcp__srv__a_b", "mcp__srv__a_b_2", "mcp__srv__a_b_3"}));
  EXPECT_EQ(tools[0].description, "[srv] Dots");
  EXPECT_EQ(tools[1].description, "MCP tool a b on srv.");
  EXPECT_EQ(tools[2].serverName, "srv!");
  EXPECT_EQ(tools[2].remoteToolName, "a.b");
  EXPECT_EQ(fx.starts(), 3);
  // The one-server inventories were filled on the way: no new listing. A lookup by name
  // takes the first server whose name or key matches, so "srv!" finds "srv" first.
  auto one = fx.client.discoveredTools(fx.root, "srv");
  EXPECT_EQ(fx.names(one), (std::vector<std::string>{"mcp__srv__a_b", "mcp__srv__a_b_2"}));
  EXPECT_EQ(fx.names(fx.client.discoveredTools(fx.root, "srv!")), fx.names(one));
  EXPECT_EQ(fx.starts(), 3);
  // The broken server is not cached: a one-server lookup asks it again.
  EXPECT_TRUE(fx.client.discoveredTools(fx.root, "zz-broken").empty());
  EXPECT_EQ(fx.starts(), 4);
}

TEST(McpClient, FreshnessAndInvalidation) {
  Fixture fx;
  fx.write({{"srv", "normal", ""}});
  fx.client.discoveredTools(fx.root);
  fx.client.discoveredTools(fx.root);
  EXPECT_EQ(fx.starts(), 1);
  fx.now += std::chrono::seconds(299);
  fx.client.discoveredTools(fx.root);
  EXPECT_EQ(fx.starts(), 1);
  fx.now += std::chrono::seconds(2);  // 301 s old
  fx.client.discoveredTools(fx.root);
  EXPECT_EQ(fx.starts(), 2);
  fs::last_write_time(fx.root / "mcp.json", fs::last_write_time(fx.root / "mcp.json") + std::chrono::seconds(5));
  fx.client.discoveredTools(fx.root);
  EXPECT_EQ(fx.starts(), 3);
  fs::remove(fx.root / "mcp.json");
  EXPECT_TRUE(fx.client.discoveredTools(fx.root).empty());

  // invalidate(root) leaves a root whose path merely begins the same way.
  Fixture other;
  fs::path b = other.dir / "b", bc = other.dir / "bc";
  for (const auto& r : {b, bc}) {
    other.root = r;
    fs::create_directories(r);
    other.write({{"srv", "normal", ""}});
    other.client.discoveredTools(r);
    other.client.discoveredTools(r, "srv");
  }
  EXPECT_EQ(other.starts(), 2);
  other.client.invalidate(b);
  other.client.discoveredTools(bc);
  other.client.discoveredTools(bc, "srv");
  EXPECT_EQ(other.starts(), 2);
  other.client.discoveredTools(b / "." / "");  // the same folder, written differently
  other.client.discoveredTools(b, "srv");        // filled again by the discovery before it
  EXPECT_EQ(other.starts(), 3);
  other.client.invalidate();
  other.client.discoveredTools(bc, "srv");
  EXPECT_EQ(other.starts(), 4);
}

TEST(McpClient, SandboxedBuildListsOnlyHttpServers) {
  Fixture fx;
  base::http::Server http;
  http.route("POST", "/mcp", [](const base::http::Request& r) {
    if (r.body.find("tools/list") != std::string::npos)
      return base::http::Response::json(200, R"({"id":2,"result":{"tools":[{"name":"remote"}]}})");
    return base::http::Response::json(200, "{}");
  });
  const auto port = *http.start();
  fx.write({{"local", "normal", ""}},
           R"("web":{"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/mcp"})");
  base::testing::ScopedEnv sandbox("APP_SANDBOX_CONTAINER_ID", "x");
  auto tools = fx.client.discoveredTools(fx.root);
  EXPECT_EQ(fx.names(tools), (std::vector<std::string>{"mcp__web__remote"}));
  EXPECT_TRUE(tools[0].isURL);
  EXPECT_TRUE(fx.client.discoveredTools(fx.root, "local").empty());
  EXPECT_EQ(fx.starts(), 0);
  EXPECT_EQ(failureOf([&] { fx.client.callTool("mcp__local__echo", "{}", fx.root); }), "Unknown MCP tool 'mcp__local__echo'.");
}

TEST(McpClient, DeclarationsAndCalls) {
  Fixture fx;
  EXPECT_EQ(fx.client.toolDeclarationsJSON(fx.root, {}), "[]");
  fx.write({{"srv", "normal", R"([{"name":"echo","description":"Echoes","inputSchema":{"type":"object","properties":{"m":{"type":"string"}}}},{"name":"odd","inputSchema":[]}])"}});
  EXPECT_EQ(fx.client.toolDeclarationsJSON(fx.root, {}), "[]");
  EXPECT_EQ(fx.starts(), 0);
  auto decls = json::parse(fx.client.toolDeclarationsJSON(fx.root, {"mcp__srv__echo", "mcp__srv__odd", "mcp__srv__none"}));
  ASSERT_EQ(decls.as_array().size(), 2u);
  EXPECT_EQ(decls.at(0).at("type"), "function");
  EXPECT_EQ(decls.at(0).at("function").at("name"), "mcp__srv__echo");
  EXPECT_EQ(decls.at(0).at("function").at("description"), "[srv] Echoes");
  EXPECT_EQ(decls.at(0).at("function").at("parameters").at("properties").at("m").at("type"), "string");
  EXPECT_EQ(json::serialize(decls.at(1).at("function").at("parameters")), R"({"type":"object","properties":{}})");
  EXPECT_EQ(fx.starts(), 1);  // one-server discovery only

  // Arguments that are not an object go as {}; a tool's text comes back.
  const struct {
    const char* name;
    std::string args, want;
  } kCalls[] = {{"object", R"({"m":"hi"})", R"(echo {"m": "hi"})"},
                {"array", "[1]", "echo {}"},
                {"number", "3", "echo {}"},
                {"garbage", "{nope", "echo {}"}};
  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.name);
    auto r = fx.client.callTool("mcp__srv__echo", c.args, fx.root);
    EXPECT_EQ(r.text, c.want);
    EXPECT_FALSE(r.isError);
  }
  EXPECT_EQ(failureOf([&] { fx.client.callTool("mcp__srv__missing", "{}", fx.root); }), "Unknown MCP tool 'mcp__srv__missing'.");
  EXPECT_EQ(failureOf([&] { fx.client.callTool("mcp__other__x", "{}", fx.root); }), "Unknown MCP tool 'mcp__other__x'.");

  // The server goes from mcp.json while its tools stay cached (same modification time).
  const auto when = fs::last_write_time(fx.root / "mcp.json");
  fx.write({{"renamed", "normal", ""}});
  fs::last_write_time(fx.root / "mcp.json", when);
  EXPECT_EQ(failureOf([&] { fx.client.callTool("mcp__srv__echo", "{}", fx.root); }), "MCP server 'srv' is no longer configured.");
}

TEST(McpClient, ToolsThatMovedAreFoundByAFullDiscovery) {
  Fixture fx;
  // Two servers share the key "srv": the second's tool is declared as mcp__srv__b, which the
  // first server owns by prefix, so only a full discovery finds it.
  fx.write({{"srv", "normal", R"([{"name":"a"}])"}, {"srv?", "normal", R"([{"name":"b"}])"}});
  auto r = fx.client.callTool("mcp__srv__b", "{}", fx.root);
  EXPECT_EQ(r.text, "b {}");
  const auto decls = json::parse(fx.client.toolDeclarationsJSON(fx.root, {"mcp__srv__b"}));
  EXPECT_TRUE(decls.as_array().empty());  // one-server discovery of "srv" alone: not there
}

TEST(McpClient, ToolCallsThroughTheDispatcher) {
  Fixture fx;
  fx.write({{"srv", "normal", ""}});
  velinto::native::installMCPToolRoute();
  kc::Json args;
  std::string err;
  ASSERT_TRUE(kc::parse_json(R"({"m":"via dispatcher"})", args, err));
  velinto::native::ToolCallContext call;
  call.cwd = fx.dir.path();
  call.agentDir = fx.root.string();
  auto r = velinto::native::NativeSessionRuntime::executeTool("mcp__srv__echo", args, call);
  EXPECT_EQ(r.text, R"(echo {"m": "via dispatcher"})");
  EXPECT_FALSE(r.isError);
  r = velinto::native::NativeSessionRuntime::executeTool("mcp__srv__nope", args, call);
  EXPECT_TRUE(r.isError);
  EXPECT_NE(r.text.find("Unknown MCP tool 'mcp__srv__nope'."), std::string::npos) << r.text;

  // tool_load finds the server's tools through the same client, and still refuses strangers.
  ASSERT_TRUE(kc::parse_json(R"({"names":["mcp__srv__echo"]})", args, err));
  r = velinto::native::NativeSessionRuntime::executeTool("tool_load", args, call);
  EXPECT_FALSE(r.isError) << r.text;
  EXPECT_EQ(r.text.rfind("Declared now: mcp__srv__echo", 0), 0u) << r.text;
  ASSERT_TRUE(kc::parse_json(R"({"names":["mcp__srv__nope"]})", args, err));
  r = velinto::native::NativeSessionRuntime::executeTool("tool_load", args, call);
  EXPECT_NE(r.text.find("Rejected: mcp__srv__nope: not registered"), std::string::npos) << r.text;
  velinto::native::NativeSessionRuntime::setForwardedTool("mcp", {});
  velinto::native::NativeSessionRuntime::setMCPToolDiscovery({});
}
