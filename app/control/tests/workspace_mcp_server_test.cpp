// The workspace MCP server: its framing on plain bytes, its admission and JSON-RPC answers
// for whole requests, its tools against an owner's callbacks, and the listener on real
// loopback sockets (pieces, time-outs, the connection cap, the real MCP SDK client).
#include "app/control/mcp_http.hpp"
#include "app/control/tests/mcp_test_fixture.hpp"
#include "app/control/workspace_mcp_server.hpp"
#include "base/asio_executor.hpp"
#include "base/process.hpp"
#include "base/tests/test_support.hpp"
#include "testing/peers/peers.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <random>
#include <thread>

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace velinto::control;
using Status = HttpRequestReader::Status;
using namespace velinto::control::testing;

// ---- framing ----------------------------------------------------------------------------

namespace {

// Feeds `pieces` one by one; `closeAfter` then reports the peer's end.
std::pair<Status, ParsedHttpRequest> readPieces(const std::vector<std::string>& pieces, bool closeAfter = false) {
  HttpRequestReader reader;
  Status s = Status::needMore;
  for (const auto& p : pieces) s = reader.feed(p);
  if (closeAfter && s == Status::needMore) s = reader.finish();
  return {s, reader.request()};
}

}  // namespace

TEST(McpHttpFraming, RequestsReadFromTheByteStream) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    bool closeAfter;
    Status status;
    const char* method;
    const char* path;
    const char* body;
  } kCases[] = {
      {"head split across receives", {"PO", "ST /mcp HT", "TP/1.1\r\nHost: x\r", "\n\r\n"}, false, Status::complete, "POST", "/mcp", ""},
      {"lower-case method and a query", {"post /mcp?x=1 HTTP/1.1\r\n\r\n"}, false, Status::complete, "POST", "/mcp", ""},
      {"empty path is /", {"GET ?a HTTP/1.1\r\n\r\n"}, false, Status::complete, "GET", "/", ""},
      {"request line of one piece", {"POST\r\n\r\n"}, false, Status::dropped, "", "", ""},
      {"head not UTF-8", {"POST /mcp HTTP/1.1\r\nX: \xff\xfe\r\n\r\n"}, false, Status::dropped, "", "", ""},
      {"ends before the blank line", {"POST /mcp HTTP/1.1\r\n"}, true, Status::dropped, "", "", ""},
      {"body by length", {"POST /mcp H\r\nContent-Length: 5\r\n\r\nhel", "lo"}, false, Status::complete, "POST", "/mcp", "hello"},
      {"bytes past the length ignored", {"POST /mcp H\r\nContent-Length: 3\r\n\r\nhello"}, false, Status::complete, "POST", "/mcp", "hel"},
      {"short body, then the peer closes", {"POST /mcp H\r\nContent-Length: 10\r\n\r\nabc"}, true, Status::complete, "POST", "/mcp", "abc"},
      {"length not a number reads no body", {"POST /mcp H\r\nContent-Length: ten\r\n\r\nabc"}, false, Status::complete, "POST", "/mcp", ""},
      {"length above 4 MiB", {"POST /mcp H\r\nContent-Length: 5000000\r\n\r\n"}, false, Status::dropped, "", "", ""},
      {"negative length", {"POST /mcp H\r\nContent-Length: -1\r\n\r\n"}, false, Status::dropped, "", "", ""},
      {"one chunk", {"POST /mcp H\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, false, Status::complete, "POST", "/mcp", "hello"},
      {"chunks in pieces, extension", {"POST /mcp H\r\ntransfer-encoding: Chunked\r\nContent-Length: 1\r\n\r\n3;ext=1\r", "\nabc\r\n2\r\nde", "\r\n0\r\n"}, false, Status::complete, "POST", "/mcp", "abcde"},
      {"chunk size not hexadecimal", {"POST /mcp H\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"}, false, Status::dropped, "", "", ""},
      {"chunk size above 4 MiB", {"POST /mcp H\r\nTransfer-Encoding: chunked\r\n\r\n500000\r\n"}, false, Status::dropped, "", "", ""},
      {"chunked body ends early", {"POST /mcp H\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"}, true, Status::dropped, "", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [status, request] = readPieces(c.pieces, c.closeAfter);
    EXPECT_EQ(status, c.status);
    if (status != Status::complete) continue;
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.body, c.body);
  }
}

TEST(McpHttpFraming, HeadersAndLimits) {
  auto [status, r] = readPieces({"POST /mcp HTTP/1.1\r\nAuthorization:  Bearer a\t\r\nX-One: 1\r\nx-one: 2\r\nno colon\r\n\r\n"});
  ASSERT_EQ(status, Status::complete);
  EXPECT_EQ(r.headers.at("authorization"), "Bearer a");
  EXPECT_EQ(r.headers.at("x-one"), "2");
  EXPECT_EQ(r.headers.size(), 2u);
  // A head of more than 64 KiB without its blank line is dropped.
  HttpRequestReader reader;
  EXPECT_EQ(reader.feed("POST /mcp HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a')), Status::dropped);
  // A chunked body may not grow past 4 MiB in total.
  HttpRequestReader chunked;
  chunked.feed("POST /mcp H\r\nTransfer-Encoding: chunked\r\n\r\n");
  Status s = Status::needMore;
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
  for (int i = 0; i < 5 && s == Status::needMore; ++i) s = chunked.feed(chunk);
  EXPECT_EQ(s, Status::dropped);
}

TEST(McpHttpFraming, RandomAndTruncatedInputNeverBreaksTheReader) {
  std::mt19937 rng(27);
  const std::string valid = "POST /mcp?q HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n";
  for (int round = 0; round < 3000; ++round) {
    std::string input = valid.substr(0, rng() % (valid.size() + 1));
    for (int k = rng() % 4; k > 0 && !input.empty(); --k) input[rng() % input.size()] = static_cast<char>(rng());
    if (round % 3 == 0) {
      input.clear();
      for (int k = rng() % 200; k > 0; --k) input += static_cast<char>(rng());
    }
    HttpRequestReader reader;
    size_t at = 0;
    while (at < input.size()) {
      size_t n = 1 + rng() % 17;
      reader.feed(std::string_view(input).substr(at, n));
      at += n;
    }
    auto status = reader.finish();
    if (status == Status::complete) {
      EXPECT_LE(reader.request().body.size(), kMaxBodyBytes);
    }
  }
}

TEST(McpHttpFraming, ResponseBytesTokenComparisonAndTrimming) {
  EXPECT_EQ(httpResponse(404, "Not Found", R"({"error":"Unknown path"})"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
            R"({"error":"Unknown path"})");
  EXPECT_EQ(httpEmpty(202, "Accepted"), "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abcdef", "abcdef"));
  EXPECT_FALSE(constantTimeEqual("abcdef", "abcdeg"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_EQ(trimSpaces("\t\xE3\x80\x80 a b\xC2\xA0 "), "a b");
  EXPECT_EQ(trimSpaces("\n a \n"), "\n a \n");
  EXPECT_EQ(trimSpaces("\n a \r\n", true), "a");
}

// ---- requests and tools --------------------------------------------------------------------

namespace {

}  // namespace

TEST(WorkspaceMcpServer, AdmissionAndMethods) {
  Served s;
  const std::string bearer = "Bearer " + s.endpoint.token;
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const struct {
    const char* name;
    std::string method, path;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
    const char* responseBody;  // exact, or null when not checked
  } kCases[] = {
      {"loopback origin", "POST", "/mcp", {{"authorization", bearer}, {"origin", "http://127.0.0.1"}}, list, 403, R"({"error":"Origin header rejected"})"},
      {"empty origin passes", "POST", "/mcp", {{"authorization", bearer}, {"origin", ""}}, list, 200, nullptr},
      {"foreign host", "POST", "/mcp", {{"authorization", bearer}, {"host", "evil.example"}}, list, 403, R"({"error":"Invalid Host"})"},
      {"empty host", "POST", "/mcp", {{"authorization", bearer}, {"host", ""}}, list, 403, R"({"error":"Invalid Host"})"},
      {"host with a loopback prefix", "POST", "/mcp", {{"authorization", bearer}, {"host", "localhost.evil.example"}}, list, 403, nullptr},
      {"LOCALHOST:port", "POST", "/mcp", {{"authorization", bearer}, {"host", "LOCALHOST:8080"}}, list, 200, nullptr},
      {"[::1]:port", "POST", "/mcp", {{"authorization", bearer}, {"host", "[::1]:9"}}, list, 200, nullptr},
      {"127.0.0.1", "POST", "/mcp", {{"authorization", bearer}, {"host", "127.0.0.1"}}, list, 200, nullptr},
      {"path before token", "POST", "/other", {}, list, 404, R"({"error":"Unknown path"})"},
      {"no token", "POST", "/mcp", {{"host", "localhost"}}, list, 401, R"({"error":"Invalid token"})"},
      {"lower-case scheme", "POST", "/mcp", {{"authorization", "bearer " + s.endpoint.token}}, list, 401, nullptr},
      {"wrong token", "POST", "/mcp", {{"authorization", "Bearer x" + s.endpoint.token.substr(1)}}, list, 401, nullptr},
      {"trailing spaces pass", "POST", "/mcp", {{"authorization", bearer + "  "}}, list, 200, nullptr},
      {"GET", "GET", "/mcp", {{"authorization", bearer}}, "", 405, ""},
      {"GET without token", "GET", "/mcp", {}, "", 401, nullptr},
      {"DELETE", "DELETE", "/mcp", {{"authorization", bearer}}, "", 200, ""},
      {"PUT", "PUT", "/mcp", {{"authorization", bearer}}, list, 400, R"({"error":"Invalid JSON-RPC payload"})"},
      {"batch", "POST", "/mcp", {{"authorization", bearer}}, "[" + list + "]", 400, R"({"error":"Invalid JSON-RPC payload"})"},
      {"not JSON", "POST", "/mcp", {{"authorization", bearer}}, "{", 400, nullptr},
      {"notification with an id", "POST", "/mcp", {{"authorization", bearer}}, R"({"id":3,"method":"notifications/initialized"})", 202, ""},
      {"unknown method", "POST", "/mcp", {{"authorization", bearer}}, R"({"id":"a","method":"resources/list"})", 200, R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {"no id", "POST", "/mcp", {{"authorization", bearer}}, R"({"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"surface header without a tab token", "POST", "/mcp", {{"authorization", bearer}, {"x-velinto-surface", base::Uuid::v4().str()}}, list, 403, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto a = s.request({c.method, c.path, c.headers, c.body});
    EXPECT_EQ(a.status, c.status);
    if (c.responseBody) {
      EXPECT_EQ(a.body, c.responseBody);
    }
  }
  auto init = s.post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})").json();
  EXPECT_EQ(init.at("result"), json::parse(R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":false}},
                                              "serverInfo":{"name":"velinto","version":"1.0.0"}})"));
  auto named = s.post(R"({"id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})").json();
  EXPECT_EQ(named.at("result").at("protocolVersion"), "2025-06-18");
  auto discover = s.post(R"({"id":3,"method":"server/discover"})").json();
  EXPECT_EQ(discover.at("result").at("serverInfo").at("name"), "velinto");
}

TEST(WorkspaceMcpServer, ToolListsFollowTheContext) {
  const std::vector<std::string> workspace = {"velinto_workspace_state", "velinto_work_update", "velinto_reveal_file"};
  {
    Served s;
    auto names = s.toolNames();
    ASSERT_EQ(names.size(), 11u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3), workspace);
    EXPECT_EQ(names[3], "velinto_list_surfaces");
    // Engine tools follow the control catalogue, only when the tab has them on and is
    // not control-only.
    s.owner.engineTools = true;
    names = s.toolNames();
    ASSERT_EQ(names.size(), 19u);
    EXPECT_EQ(names[11], "skill_find");
    EXPECT_EQ(names.back(), "session_reply");
    s.owner.controlOnly = true;
    names = s.toolNames();
    ASSERT_EQ(names.size(), 8u);
    EXPECT_EQ(names.front(), "velinto_list_surfaces");
  }
  // Without a context every catalogue is listed.
  Served noProvider(false);
  EXPECT_EQ(noProvider.toolNames().size(), 19u);
  auto [text, isError] = noProvider.call("velinto_workspace_state");
  EXPECT_EQ(text, "Velinto workspace context is unavailable.");
  EXPECT_TRUE(isError);
  // tools/call without params runs the empty name.
  auto v = noProvider.post(R"({"id":1,"method":"tools/call"})").json();
  EXPECT_EQ(v.at("result").at("isError"), true);
}

TEST(WorkspaceMcpServer, WorkUpdateAppliesGoalStepsAndTodoInOrder) {
  Served s;
  const struct {
    const char* name;
    const char* arguments;
    const char* text;
    bool isError;
    std::vector<std::string> calls;
  } kCases[] = {
      {"nothing usable", "{}", "No work fields provided.", true, {}},
      {"status only", R"({"goal_status":"blocked"})", "Updated Velinto work state: goal.", false, {"goal:<none>:blocked"}},
      {"title not text", R"({"goal_title":5,"todo":{"title":"  "}})", "No work fields provided.", true, {}},
      {"empty steps clear the plan", R"({"steps":[]})", "Updated Velinto work state: 0 plan steps.", false, {"steps"}},
      {"steps not all objects", R"({"steps":[{"title":"a"},3]})", "No work fields provided.", true, {}},
      {"all three in order", R"({"todo":{"title":"t"},"steps":[{"title":"s"}],"goal_title":"G"})",
       "Updated Velinto work state: goal, 1 plan steps, todo.", false, {"goal:G:<none>", "steps", "todo"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    s.owner.calls.clear();
    auto [text, isError] = s.call("velinto_work_update", c.arguments);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(isError, c.isError);
    EXPECT_EQ(s.owner.calls, c.calls);
  }

  s.call("velinto_work_update", R"({"steps":[{"title":" one ","status":"done","id":"x","priority":"high"},
                                             {"title":" \n "},
                                             {"title":"three","status":"running"},
                                             {"title":"four","status":"cancelled"},
                                             {"title":"five","status":"error"},
                                             {"title":"six","status":"later"},
                                             {"title":"seven"}]})");
  using velinto::agents::ACPPlanStepStatus;
  ASSERT_EQ(s.owner.steps.size(), 6u);
  EXPECT_EQ(s.owner.steps[0], (velinto::agents::ACPPlanStep{"velinto-step-0", "one", ACPPlanStepStatus::completed, "high"}));
  EXPECT_EQ(s.owner.steps[1].id, "velinto-step-2");
  EXPECT_EQ(s.owner.steps[1].status, ACPPlanStepStatus::inProgress);
  EXPECT_EQ(s.owner.steps[2].status, ACPPlanStepStatus::skipped);
  EXPECT_EQ(s.owner.steps[3].status, ACPPlanStepStatus::failed);
  EXPECT_EQ(s.owner.steps[4].status, ACPPlanStepStatus::pending);
  EXPECT_EQ(s.owner.steps[5].status, ACPPlanStepStatus::pending);

  s.owner.todos.clear();
  s.call("velinto_work_update", R"({"todo":{"title":" Ship it "}})");
  s.call("velinto_work_update", R"({"todo":{"id":" T-1 ","title":"x","status":" done ","lane":"test"}})");
  ASSERT_EQ(s.owner.todos.size(), 2u);
  EXPECT_TRUE(base::Uuid::parse(s.owner.todos[0].id)) << s.owner.todos[0].id;
  EXPECT_EQ(s.owner.todos[0].id, base::Uuid::parse(s.owner.todos[0].id)->str_upper());
  EXPECT_EQ(s.owner.todos[0].title, "Ship it");
  EXPECT_EQ(s.owner.todos[0].status, "open");
  EXPECT_EQ(s.owner.todos[0].lane, std::nullopt);
  EXPECT_EQ(s.owner.todos[1], (velinto::agents::ACPWorkTodo{"T-1", "x", " done ", "test"}));
}

TEST(WorkspaceMcpServer, StateRevealAndDispatch) {
  Served s;
  s.owner.work.goalTitle = "Parser";
  s.owner.work.planSteps = {{"velinto-step-0", "Read", velinto::agents::ACPPlanStepStatus::inProgress, "low"}};
  s.owner.work.todos = {{"T1", "Write tests", "open", std::nullopt}};
  auto [state, stateError] = s.call("velinto_workspace_state");
  EXPECT_FALSE(stateError);
  EXPECT_EQ(json::parse(state), json::parse(R"({"cwd":"/work/repo","executor":"Claude Code","goal_status":"","goal_title":"Parser",
      "plan_mode":false,"plan_steps":[{"id":"velinto-step-0","status":"in_progress","title":"Read"}],"session_id":"",
      "surface_title":"Fix the parser","todos":[{"id":"T1","lane":"","status":"open","title":"Write tests"}]})"));
  EXPECT_LT(state.find("\"cwd\""), state.find("\"executor\""));  // keys sorted

  const struct {
    const char* arguments;
    const char* text;
    const char* opened;
  } kReveal[] = {
      {R"({"path":"../other/./a.txt"})", "Revealed /work/other/a.txt in Velinto.", "/work/other/a.txt"},
      {R"({"path":" src/main.cpp\n"})", "Revealed /work/repo/src/main.cpp in Velinto.", "/work/repo/src/main.cpp"},
      {R"({"path":"/etc/../x"})", "Revealed /etc/../x in Velinto.", "/etc/../x"},
      {R"({"path":"~/notes"})", "Revealed /work/repo/~/notes in Velinto.", "/work/repo/~/notes"},
      {R"({"path":"  "})", "Missing path argument.", nullptr},
      {R"({"path":3})", "Missing path argument.", nullptr},
  };
  for (const auto& c : kReveal) {
    SCOPED_TRACE(c.arguments);
    s.owner.opened.clear();
    auto [text, isError] = s.call("velinto_reveal_file", c.arguments);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(isError, c.opened == nullptr);
    EXPECT_EQ(s.owner.opened, c.opened ? std::vector<std::string>{c.opened} : std::vector<std::string>{});
  }

  EXPECT_EQ(s.call("velinto_nope"), (std::pair<std::string, bool>{"Unknown Velinto MCP tool 'velinto_nope'.", true}));
  // Engine tools answer only while the tab has them on; a near name is never one.
  EXPECT_EQ(s.call("memory_search").first, "Unknown Velinto MCP tool 'memory_search'.");
  s.owner.engineTools = true;
  EXPECT_EQ(s.call("memory_search"), (std::pair<std::string, bool>{"memory_search requires query.", true}));
  EXPECT_EQ(s.call("memory_search ").first, "Unknown Velinto MCP tool 'memory_search '.");
  s.owner.engineTools = false;

  // Control tools run with the context's caller, also the runtime's own name.
  const auto caller = base::Uuid::v4();
  s.owner.callerSurface = caller;
  EXPECT_EQ(s.call("velinto_list_surfaces"), (std::pair<std::string, bool>{"control ran velinto_list_surfaces", false}));
  EXPECT_EQ(s.call("velinto_wake_surface", R"({"surface_id":"x"})").first, "control ran velinto_wake_surface");
  ASSERT_EQ(s.owner.controlCalls.size(), 2u);
  EXPECT_EQ(s.owner.controlCalls[0].callerSurface, caller.str_upper());
  EXPECT_EQ(s.owner.controlCalls[1].argumentsJson, R"({"surface_id":"x"})");

  s.owner.controlOnly = true;
  EXPECT_EQ(s.call("velinto_workspace_state"),
            (std::pair<std::string, bool>{"Unknown Velinto control tool 'velinto_workspace_state'.", true}));
  EXPECT_FALSE(s.call("velinto_gpu_queue").second);
}

TEST(WorkspaceMcpServer, TabTokensProveTheCaller) {
  const std::string tab = base::Uuid::v4().str_upper();
  WorkspaceMcpServer::Options options;
  options.surfaceForToken = [tab](std::string_view token) {
    return token == "tab-token" ? std::optional<std::string>(tab) : std::nullopt;
  };
  Served s(true, options);
  const std::string call = R"({"id":1,"method":"tools/call","params":{"name":"velinto_list_surfaces"}})";
  EXPECT_EQ(s.post(call, {{"authorization", "Bearer tab-token"}}).status, 200);
  EXPECT_EQ(s.post(call, {{"authorization", "Bearer tab-token"}, {"x-velinto-surface", base::Uuid::parse(tab)->str()}}).status, 200);
  EXPECT_EQ(s.post(call, {{"authorization", "Bearer tab-token"}, {"x-velinto-surface", base::Uuid::v4().str()}}).status, 403);
  EXPECT_EQ(s.post(call, {{"authorization", "Bearer other"}}).status, 401);
  ASSERT_EQ(s.owner.controlCalls.size(), 2u);
  EXPECT_EQ(s.owner.controlCalls[0].callerSurface, tab);
}

// ---- the listener ----------------------------------------------------------------------------

namespace {

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server writes until it closes (or `wait` passes).
std::string readAll(int fd, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  std::string out;
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return out + "<still open>";
}

void sendText(int fd, std::string_view text) { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }

}  // namespace

TEST(WorkspaceMcpListener, TokenEndpointAndRestart) {
  Served s;
  EXPECT_EQ(s.endpoint.token.size(), 32u);
  EXPECT_EQ(s.endpoint.token.find_first_of("+/="), std::string::npos);
  auto again = s.server->start(std::nullopt);  // swaps the provider only
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, s.endpoint.port);
  EXPECT_EQ(again->token, s.endpoint.token);
  EXPECT_EQ(s.toolNames().size(), 19u);
  EXPECT_EQ(s.call("velinto_workspace_state").first, "Velinto workspace context is unavailable.");
  s.server->stop();
  EXPECT_FALSE(s.server->endpoint());
  auto fresh = s.server->start(std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->token, s.endpoint.token);

  auto d = serverDescriptor({50123, "tok"});
  EXPECT_EQ(d.type, "http");
  EXPECT_EQ(d.name, "velinto");
  EXPECT_EQ(d.url, "http://127.0.0.1:50123/mcp");
  EXPECT_EQ(d.headers, (std::vector<velinto::agents::ACPMCPHeader>{{"Authorization", "Bearer tok"}}));
}

TEST(WorkspaceMcpListener, OneRequestPerConnectionReadInPieces) {
  Served s;
  const std::string body = R"({"jsonrpc":"2.0","id":9,"method":"initialize"})";
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + s.endpoint.token +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = connectTo(s.endpoint.port);
  ASSERT_GE(fd, 0);
  for (size_t at = 0; at < request.size(); at += 7) {
    sendText(fd, std::string_view(request).substr(at, 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string reply = readAll(fd);
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  EXPECT_EQ(json::parse(parseResponse(reply).body).at("id"), 9);
  // A broken request gets no answer: the connection just closes.
  fd = connectTo(s.endpoint.port);
  sendText(fd, "POST /mcp HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n");
  EXPECT_EQ(readAll(fd), "");
  ::close(fd);
}

TEST(WorkspaceMcpListener, IdleConnectionsTimeOutAndAreCapped) {
  WorkspaceMcpServer::Options options;
  options.readTimeout = std::chrono::milliseconds(300);
  options.maxConnections = 4;
  Served s(true, options);
  // A client that sends half a head and then nothing is closed after the time-out.
  int idle = connectTo(s.endpoint.port);
  sendText(idle, "POST /mcp HTTP/1.1\r\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(readAll(idle, std::chrono::seconds(5)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ::close(idle);

  // Four silent connections fill the server; a fifth is closed unanswered, and once the
  // silent ones time out a request is served again.
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(connectTo(s.endpoint.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int extra = connectTo(s.endpoint.port);
  sendText(extra, "GET /mcp HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readAll(extra, std::chrono::seconds(2)), "");
  ::close(extra);
  for (int fd : silent) {
    EXPECT_EQ(readAll(fd, std::chrono::seconds(5)), "");
    ::close(fd);
  }
  EXPECT_TRUE(base::testing::eventually([&] {
    int fd = connectTo(s.endpoint.port);
    sendText(fd, "GET /mcp HTTP/1.1\r\n\r\n");
    bool answered = readAll(fd, std::chrono::seconds(2)).starts_with("HTTP/1.1 401");
    ::close(fd);
    return answered;
  }));
}

// The real MCP SDK client over streamable HTTP: it initializes, lists the workspace and
// control tools, updates the work board and reads the state back.
TEST(WorkspaceMcpListener, TheMcpSdkClientUsesTheWorkspaceTools) {
  auto node = testbed::peers::find_node();
  auto modules = testbed::peers::node_modules();
  ASSERT_TRUE(node && modules) << testbed::peers::install_hint();
  Served s;
  // The owner keeps what the callbacks write, as a tab's board would.
  base::process::Options o;
  o.argv = {node->string(), (fs::path(VELINTO_SOURCE_DIR) / "app/control/tests/workspace_mcp_client.mjs").string(),
            modules->string(), std::to_string(s.endpoint.port), s.endpoint.token};
  auto r = base::process::run(o, std::chrono::seconds(60));
  ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message);
  auto v = json::parse(r->out);
  EXPECT_EQ(v.at("server").at("name"), "velinto");
  EXPECT_EQ(v.at("tools").as_array().size(), 11u);
  EXPECT_EQ(v.at("tools").at(0), "velinto_workspace_state");
  EXPECT_EQ(v.at("update").at("text"), "Updated Velinto work state: goal, 2 plan steps, todo.");
  EXPECT_EQ(v.at("update").at("isError"), false);
  EXPECT_EQ(v.at("empty").at("isError"), true);
  EXPECT_EQ(json::parse(v.at("state").at("text").as_string()).at("surface_title"), "Fix the parser");
  EXPECT_EQ(s.owner.calls, (std::vector<std::string>{"goal:Ship the parser:active", "steps", "todo"}));
  ASSERT_EQ(s.owner.steps.size(), 2u);
  EXPECT_EQ(s.owner.steps[1].title, "Test");
  EXPECT_EQ(s.owner.todos.at(0).lane, "test");
}
