// The MCP client against the MCP reference server (@modelcontextprotocol/server-everything)
// over stdio and streamable HTTP, with the MCP SDK's own client on the same server as a
// cross-check of what a tool call returns.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/http/server.hpp"
#include "base/process.hpp"
#include "base/tests/test_support.hpp"
#include "mcp_client.hpp"
#include "mcp_transports.hpp"
#include "testing/peers/peers.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
namespace peers = testbed::peers;
using velinto::native::NativeMCPClient;
using namespace velinto::native::mcp;

namespace {

struct Everything {
  fs::path node, script, sdk;
};

Everything findEverything() {
  auto script = peers::find_peer(peers::Peer::mcp_everything);
  auto sdk = peers::find_peer(peers::Peer::mcp_sdk);
  auto node = peers::find_node();
  if (!script || !sdk || !node) throw std::runtime_error(peers::install_hint());
  return {*node, *script, *sdk};
}

std::uint16_t freePort() {
  base::http::Server probe;
  auto port = *probe.start();
  probe.stop();
  return port;
}

// server-everything's streamable HTTP transport on a free port, stopped at the end.
struct HttpEverything {
  std::optional<base::process::Child> child;
  std::string url;
  explicit HttpEverything(const Everything& e) {
    const auto port = freePort();
    auto c = base::process::spawn({.argv = {e.node.string(), e.script.string(), "streamableHttp"},
                                   .env_set = {{"PORT", std::to_string(port)}},
                                   .stdout_mode = base::process::Stdio::null,
                                   .stderr_mode = base::process::Stdio::pipe});
    if (!c) throw std::runtime_error(c.error().message);
    child.emplace(std::move(*c));
    std::string err;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (err.find("listening on port") == std::string::npos && std::chrono::steady_clock::now() < until) {
      auto open = child->read_output(std::chrono::milliseconds(200), [&](auto, std::string_view s) { err.append(s); });
      if (!open || !*open) break;
    }
    if (err.find("listening on port") == std::string::npos) throw std::runtime_error("server-everything did not start: " + err);
    url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  }
  ~HttpEverything() { child->terminate(std::chrono::milliseconds(1000)); }
};

// What the SDK's client got for one call, rendered the way our client renders a reply.
ToolResult sdkCall(const Everything& e, std::vector<std::string> target, const std::string& tool, const std::string& args) {
  std::vector<std::string> argv = {e.node.string(), std::string(VELINTO_SOURCE_DIR) + "/app/native/mcp/tests/mcp_sdk_call.mjs",
                                   e.sdk.string()};
  argv.insert(argv.end(), target.begin(), target.end());
  argv.push_back(tool);
  argv.push_back(args);
  auto run = base::process::run({.argv = argv}, std::chrono::seconds(60));
  if (!run || !run->status.success()) throw std::runtime_error("the SDK client failed: " + (run ? run->err : run.error().message));
  return parseToolCallResult(R"({"jsonrpc":"2.0","id":3,"result":)" + run->out + "}", "everything");
}

void writeConfig(const fs::path& root, const json::object& server) {
  fs::create_directories(root);
  base::testing::write_file(root / "mcp.json", json::serialize(json::object{{"mcpServers", {{"everything", server}}}}));
}

// What every transport must show of server-everything's tools.
void checkEverything(NativeMCPClient& client, const fs::path& root, bool isURL) {
  auto tools = client.discoveredTools(root);
  std::map<std::string, NativeMCPClient::DiscoveredTool> byName;
  for (const auto& t : tools) byName[t.declaredName] = t;
  ASSERT_TRUE(byName.count("mcp__everything__echo")) << tools.size();
  ASSERT_TRUE(byName.count("mcp__everything__get-tiny-image"));
  EXPECT_EQ(byName["mcp__everything__echo"].description, "[everything] Echoes back the input string");
  EXPECT_EQ(byName["mcp__everything__echo"].isURL, isURL);
  auto decls = json::parse(client.toolDeclarationsJSON(root, {"mcp__everything__echo"}));
  EXPECT_EQ(decls.at(0).at("function").at("parameters").at("required").at(0), "message");

  const struct {
    const char* name;
    std::string tool, args, wantPrefix;
    bool isError;
  } kCalls[] = {
      {"text", "mcp__everything__echo", R"({"message":"hi there"})", "Echo: hi there", false},
      {"image", "mcp__everything__get-tiny-image", "{}",
       "Here's the image you requested:\n[image/png returned by everything]", false},
      {"resource", "mcp__everything__get-resource-reference", R"({"resourceType":"Text","resourceId":1})",
       "Returning resource reference for Resource 1:\nResource 1: This is a plaintext resource", false},
      {"bad arguments", "mcp__everything__echo", R"({"message":7})", "", true},
  };
  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.name);
    auto r = client.callTool(c.tool, c.args, root);
    EXPECT_EQ(r.text.substr(0, c.wantPrefix.size()), c.wantPrefix) << r.text;
    EXPECT_EQ(r.isError, c.isError) << r.text;
  }
}

}  // namespace

TEST(McpPeer, EverythingOverStdio) {
  const auto e = findEverything();
  base::testing::ScopedTempDir dir("mcp-peer");
  writeConfig(dir / "agent", {{"command", e.node.string()}, {"args", {e.script.string(), "stdio"}}});
  NativeMCPClient client;
  checkEverything(client, dir / "agent", false);
  // Same reply as the SDK's client on the same tool.
  EXPECT_EQ(client.callTool("mcp__everything__get-tiny-image", "{}", dir / "agent"),
            sdkCall(e, {"stdio", e.node.string(), e.script.string(), "stdio"}, "get-tiny-image", "{}"));
}

TEST(McpPeer, EverythingOverStreamableHttp) {
  const auto e = findEverything();
  HttpEverything server(e);
  base::testing::ScopedTempDir dir("mcp-peer");
  writeConfig(dir / "agent", {{"url", server.url}, {"headers", {{"X-Trace", "${MCP_PEER_TRACE}"}}}});
  base::testing::ScopedEnv trace("MCP_PEER_TRACE", "t1");
  NativeMCPClient client;
  checkEverything(client, dir / "agent", true);
  EXPECT_EQ(client.callTool("mcp__everything__echo", R"({"message":"x"})", dir / "agent"),
            sdkCall(e, {"http", server.url}, "echo", R"({"message":"x"})"));
  // A direct tools/call of a tool the server lacks is a result marked as an error.
  velinto::settings::MCPServerEntry entry;
  entry.name = "everything";
  entry.url = server.url;
  auto r = callHTTPTool(entry, "no-such-tool", "{}");
  EXPECT_TRUE(r.isError) << r.text;
}
