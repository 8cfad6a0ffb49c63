// The two transports against servers that misbehave in known ways: a loopback HTTP server
// scripted per test, and a scripted stdio server (fake_mcp_stdio.py) run as a real child.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/command/command_failure.hpp"
#include "base/http/server.hpp"
#include "base/tests/test_support.hpp"
#include "mcp_transports.hpp"

using namespace velinto::native::mcp;
using velinto::command::CommandFailure;
using velinto::settings::MCPServerEntry;
using base::http::Request;
using base::http::Response;

namespace {

// An MCP server over HTTP whose answers a test scripts; it records every request.
class FakeHttpServer {
 public:
  std::function<Response(const Request&)> answer;
  FakeHttpServer() {
    server_.route("*", "/mcp", [this](const Request& r) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
      }
      return answer(r);
    });
    port_ = *server_.start();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  base::http::Server server_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

bool isMethod(const Request& r, std::string_view method) {
  return r.body.find("\"method\":\"" + std::string(method) + "\"") != std::string::npos;
}

Response withSession(Response r) {
  r.headers.set("Mcp-Session-Id", "sess-1");
  return r;
}

std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CommandFailure& e) {
    return e.message();
  }
  return "(no failure)";
}

MCPServerEntry httpEntry(std::string name, std::string url, std::map<std::string, std::string> headers = {}) {
  MCPServerEntry e;
  e.name = std::move(name);
  e.url = std::move(url);
  e.headers = std::move(headers);
  return e;
}

MCPServerEntry commandEntry(std::string name, std::string command) {
  MCPServerEntry e;
  e.name = std::move(name);
  e.command = std::move(command);
  return e;
}

MCPServerEntry stdioEntry(std::vector<std::string> args) {
  MCPServerEntry e;
  e.name = "fake";
  e.command = std::string(VELINTO_SOURCE_DIR) + "/app/native/mcp/tests/fake_mcp_stdio.py";
  e.args = std::move(args);
  return e;
}

}  // namespace

TEST(McpHttp, SessionHeadersAndClose) {
  FakeHttpServer server;
  server.answer = [](const Request& r) {
    if (r.method == "DELETE") return Response::json(200, "");
    if (isMethod(r, "initialize")) return withSession(Response::json(200, "not json at all"));
    if (isMethod(r, "notifications/initialized")) return Response::json(202, "");
    Response sse{200, {{"Content-Type", "text/event-stream"}},
                 "event: message\ndata: {\"method\":\"notifications/progress\"}\n\n"
                 "event: message\ndata: {\"id\":3,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}}\n\n"};
    return sse;
  };
  base::testing::ScopedEnv token("MCP_T_TOKEN", "s3cret");
  MCPServerEntry e = httpEntry("h", server.url(),
                               {{"Authorization", "Bearer ${MCP_T_TOKEN}${MCP_T_UNSET_X}"}, {"accept", "application/json"}});
  EXPECT_EQ(callHTTPTool(e, "echo", R"({"m":1})"), (ToolResult{"hi", false}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(reqs[0].headers.has("Mcp-Session-Id"));
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(reqs[i].headers.get("Mcp-Session-Id"), "sess-1") << i;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.headers.get("Authorization"), "Bearer s3cret");
    EXPECT_EQ(r.headers.get("Accept"), "application/json");  // the configured one replaces the default
  }
  EXPECT_EQ(reqs[3].method, "DELETE");  // the session is ended once the call is over
}

TEST(McpHttp, NoSessionIdNoHeaderNoDelete) {
  FakeHttpServer server;
  server.answer = [](const Request& r) {
    if (isMethod(r, "initialize")) {
      Response res = Response::json(200, "{}");
      res.headers.set("Mcp-Session-Id", "");
      return res;
    }
    return Response::json(200, R"({"id":2,"result":{"tools":[{"name":"t"}]}})");
  };
  auto tools = listHTTPTools(httpEntry("h", server.url()));
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].inputSchemaJSON, kDefaultSchema);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.headers.has("Mcp-Session-Id"));
    EXPECT_EQ(r.method, "POST");
  }
}

TEST(McpHttp, PagingStopsAfterEightPages) {
  FakeHttpServer server;
  std::atomic<int> pages{0};
  server.answer = [&](const Request& r) {
    if (!isMethod(r, "tools/list")) return Response::json(200, "{}");
    const int n = ++pages;
    return Response::json(200, R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"t)" + std::to_string(n) +
                                   R"("}],"nextCursor":"c)" + std::to_string(n) + "\"}}");
  };
  auto tools = listHTTPTools(httpEntry("h", server.url()));
  EXPECT_EQ(tools.size(), 8u);
  EXPECT_EQ(pages.load(), 8);
  for (const auto& r : server.requests()) {
    if (isMethod(r, "tools/list")) {
      EXPECT_NE(r.body.find("\"id\":2"), std::string::npos);
    }
  }
  EXPECT_NE(server.requests().back().body.find("\"cursor\":\"c7\""), std::string::npos);
}

TEST(McpHttp, Failures) {
  FakeHttpServer server;
  const std::string longBody(300, 'z');
  const struct {
    const char* name;
    std::function<Response(const Request&)> answer;
    std::string want;
  } kCases[] = {
      {"initialize refused", [](const Request&) { return Response::json(401, "{}"); },
       "MCP initialize failed with HTTP 401."},
      {"call refused, body cut at 240",
       [&](const Request& r) { return isMethod(r, "tools/call") ? Response::json(500, longBody) : Response::json(200, "{}"); },
       "MCP tools/call failed (HTTP 500): " + std::string(240, 'z')},
      {"no json", [](const Request& r) { return isMethod(r, "tools/call") ? Response::json(200, "event: x\n\n") : Response::json(200, "{}"); },
       "Invalid MCP JSON-RPC response."},
      {"batch", [](const Request& r) { return isMethod(r, "tools/call") ? Response::json(200, R"([{"id":3,"result":{}}])") : Response::json(200, "{}"); },
       "Invalid MCP JSON-RPC response."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.answer = c.answer;
    EXPECT_EQ(failureOf([&] { callHTTPTool(httpEntry("h", server.url()), "t", "{}"); }), c.want);
  }
  EXPECT_EQ(failureOf([] { listHTTPTools(httpEntry("bad", "not a url")); }), "Invalid MCP URL for bad.");
  EXPECT_NE(failureOf([] { listHTTPTools(httpEntry("gone", "http://127.0.0.1:1/mcp")); }).find("could not be reached"),
            std::string::npos);
}

TEST(McpStdio, RepliesAmongOtherOutput) {
  const struct {
    const char* name;
    const char* mode;
  } kCases[] = {{"plain", "normal"}, {"log lines, notifications, server requests", "chatty"}, {"garbage lines", "garbage"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(callStdioTool(stdioEntry({c.mode}), "echo", R"({"m":"x"})"), (ToolResult{R"(echo {"m": "x"})", false}));
    auto tools = listStdioTools(stdioEntry({c.mode, R"([{"name":"a"},{"name":"b","description":"B"}])"}));
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[1].description, "B");
  }
}

TEST(McpStdio, ServersThatNeverAnswer) {
  const std::string script = stdioEntry({}).command;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf([&] { callStdioTool(stdioEntry({"exit"}), "echo", "{}"); }),
            "Timed out waiting for stdio MCP server '" + script + "'.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));  // output ended: no 15 s wait
  EXPECT_EQ(failureOf([&] { runStdioExchange(stdioEntry({"string-id"}), listToolsMessage({}), 2, std::chrono::milliseconds(1500)); }),
            "Timed out waiting for stdio MCP server '" + script + "'.");
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf([&] { runStdioExchange(stdioEntry({"hang"}), listToolsMessage({}), 2, std::chrono::milliseconds(1500)); }),
            "Timed out waiting for stdio MCP server '" + script + "'.");
  const auto waited = std::chrono::steady_clock::now() - t1;
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(failureOf([] { listStdioTools(commandEntry("empty", "")); }), "MCP server 'empty' has no command.");
  EXPECT_NE(failureOf([] { listStdioTools(commandEntry("x", "/nonexistent/mcp-server")); }), "(no failure)");
}

TEST(McpStdio, FullDeadlineForASilentServer) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(failureOf([] { listStdioTools(stdioEntry({"hang"})); }).find("Timed out"), std::string::npos);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::seconds(15));
  EXPECT_LT(waited, std::chrono::seconds(20));
}

TEST(McpStdio, CommandLookupAndEnvironment) {
  base::testing::ScopedTempDir dir("mcp-stdio");
  base::testing::ScopedEnv show("MCP_T_SHOWN", "expanded");
  // A command without "/" is looked up through /usr/bin/env on a PATH that starts with the
  // user's ~/.local/bin; configured env values are expanded.
  MCPServerEntry e = stdioEntry({"normal"});
  e.command = "python3";
  e.args.insert(e.args.begin(), stdioEntry({}).command);
  e.env = {{"FAKE_MCP_ENV_OUT", (dir / "env.txt").string()}, {"FAKE_MCP_SHOW", "${MCP_T_SHOWN}"}};
  EXPECT_EQ(listStdioTools(e).size(), 1u);
  const std::string seen = base::testing::read_file(dir / "env.txt");
  EXPECT_EQ(seen.substr(0, seen.find('\n')), "expanded");
  EXPECT_NE(seen.find("/.local/bin:/opt/homebrew/bin:/usr/local/bin:"), std::string::npos) << seen;
}
