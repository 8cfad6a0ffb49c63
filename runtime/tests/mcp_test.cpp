// The process entry and the MCP server, driven through the real velinto-rt executable:
// protocol answers line by line, concurrent tool calls on one thread's ledger, the lease
// rule, and random or truncated input lines.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <random>

#include "rt_fixture.hpp"
#include "runtime/entry.hpp"
#include "runtime/mcp_server.hpp"
#include "runtime/thread_ops.hpp"
#include "runtime/util.hpp"

namespace velinto_rt::testing {
namespace {

using McpTest = RtTest;

// ---------------------------------------------------------------- entry

TEST(RtEntry, OptionParser) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> positionals;
    std::vector<std::pair<std::string, std::optional<std::string>>> options;
  };
  const Case cases[] = {
      {{"--json", "x"}, {"x"}, {{"json", std::nullopt}}},
      {{"--limit", "5"}, {}, {{"limit", "5"}}},
      {{"--limit", "--json"}, {}, {{"limit", std::nullopt}, {"json", std::nullopt}}},
      {{"--a=b=c"}, {}, {{"a", "b=c"}}},
      {{"--a="}, {}, {{"a", ""}}},
      {{"-x", "-", "--", "v"}, {"-x", "-"}, {{"", "v"}}},
      {{"--proxy"}, {}, {{"proxy", std::nullopt}}},
  };
  for (const auto& c : cases) {
    CliArgs a = parse_cli_options(c.in);
    EXPECT_EQ(a.positionals, c.positionals) << c.in[0];
    EXPECT_EQ(a.options, c.options) << c.in[0];
  }
  EXPECT_EQ(parse_cli_options({"--slug", "a", "--slug"}).opt_value("slug"), std::nullopt);
  EXPECT_TRUE(parse_cli_options({"--slug", "a", "--slug"}).has_opt("slug"));
  EXPECT_EQ(parse_cli_options({"--slug", "a"}).required_opt("name").error().message, "--name is required");
  EXPECT_EQ(parse_cli_options({}).positional_arg(0, "thread").error().message, "thread is required");
}

TEST(RtEntry, IntegerOptions) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> expected;  // nullopt: the usage error
  };
  const Case cases[] = {{"+7", 7},   {"-3", -3}, {"0", 0}, {"9223372036854775807", INT64_MAX},
                        {"-", {}},   {"7x", {}}, {"", {}}, {"+-5", {}},
                        {"+", {}},   {"9223372036854775808", {}}};
  for (const auto& c : cases) {
    auto got = parse_cli_options({"--limit=" + c.value}).int_opt("limit");
    if (c.expected) {
      ASSERT_TRUE(got.ok()) << c.value;
      EXPECT_EQ(*got, c.expected) << c.value;
    } else {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_EQ(got.error().code, "usage");
      EXPECT_EQ(got.error().message, "--limit takes an integer");
    }
  }
  EXPECT_EQ(*parse_cli_options({"--limit"}).int_opt("limit"), std::nullopt);
}

TEST(RtEntry, VersionUsageAndHelp) {
  auto bare = run_rt({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err,
            "usage: velinto-rt <hook|mcp|emit|doctor|daemon|install|uninstall|thread|work|inbox|"
            "outline|snapshot|version> ...\n");
  auto version = run_rt({"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("velinto-rt 0.1.0 (build 1796852330, kestrum-core ", 0), 0u) << version.out;
  EXPECT_EQ(version.out.back(), '\n');
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
  for (const char* alias : {"--version", "-V"}) EXPECT_EQ(run_rt({alias}).out, version.out) << alias;
  for (const char* help : {"--help", "-h"}) {
    auto h = run_rt({help});
    EXPECT_EQ(h.status, 0);
    for (const char* verb : {"thread", "work", "inbox", "guard", "outline", "snapshot", "mcp", "hook", "emit", "daemon"})
      EXPECT_NE(h.out.find(std::string("\n  ") + verb + " "), std::string::npos) << verb;
  }
  EXPECT_EQ(run_rt({"nonsense"}).out, R"({"ok":false,"error":{"code":"usage","message":"unknown command nonsense"}})" "\n");
}

// ---------------------------------------------------------------- server

TEST_F(McpTest, ProtocolAnswersLineByLine) {
  struct Case {
    std::string line;
    std::string reply;  // "" means no reply at all
  };
  const std::string init_result =
      R"("capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"velinto-rt","version":"0.1.0"},)"
      R"("instructions":"Kestrum runtime: thread identity, shared goals and todos, @slug inbox, task handoff and Brisel memory for this conversation."}})";
  const Case cases[] = {
      {R"({"id":"a","method":"ping"})", R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"id":{"k":[1]},"method":"ping"})", R"({"jsonrpc":"2.0","id":{"k":[1]},"result":{}})"},
      {R"({"method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"([{"id":1,"method":"ping"}])", ""},
      {"42", ""},
      {"     ", ""},
      {R"({"id":7,"method":"logging/setLevel"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: logging/setLevel"}})"},
      {R"({"id":8,"method":5})", R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"method not found: "}})"},
      {R"({"id":9,"method":"Ping"})", R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method not found: Ping"}})"},
      {R"({"id":1,"method":"prompts/list"})", R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[]}})"},
      {R"({"id":1,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":1,"result":{"resources":[]}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26",)" + init_result},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2026-07-28",)" + init_result},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)" + init_result},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":20250326}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)" + init_result},
      {R"({"id":1,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)" + init_result},
      {"{", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"incomplete JSON at line 1 column 1"}})"},
      {R"({"id":1} x)", ""},  // checked below: a -32700 naming the position
  };
  for (const auto& c : cases) {
    auto run = run_mcp(c.line + "\n");
    EXPECT_EQ(run.status, 0) << c.line;
    if (c.line == R"({"id":1} x)") {
      ASSERT_EQ(run.lines.size(), 1u);
      EXPECT_NE(run.lines[0].find(R"("code":-32700)"), std::string::npos) << run.lines[0];
      EXPECT_NE(run.lines[0].find(" at line 1 column "), std::string::npos) << run.lines[0];
      continue;
    }
    std::vector<std::string> expected;
    if (!c.reply.empty()) expected.push_back(c.reply);
    EXPECT_EQ(run.lines, expected) << c.line;
  }
  // A "\r\n" line ending and a bad line in the middle leave the session running.
  auto run = run_mcp("{\"id\":1,\"method\":\"ping\"}\r\n{\n{\"id\":2,\"method\":\"ping\"}\n");
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[2], R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

TEST_F(McpTest, ToolListFollowsPacks) {
  const std::string list = R"({"id":1,"method":"tools/list"})"
                           "\n";
  auto core = run_mcp(list);
  ASSERT_EQ(core.lines.size(), 1u);
  auto doc = parse_json_text(core.lines[0]);
  ASSERT_TRUE(doc.ok());
  const auto& tools = member(member(*doc, "result"), "tools")->get_array();
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(text_or(member(t, "name")));
    EXPECT_EQ(member(t, "inputSchema")->at("type"), "object");
    EXPECT_FALSE(text_or(member(t, "description")).empty());
  }
  EXPECT_EQ(names.front(), "thread_info");
  EXPECT_NE(std::find(names.begin(), names.end(), "todo_update"), names.end());
  EXPECT_EQ(member(tools[7], "inputSchema")->at("required"), json::array{"action"});

  // A tool outside the enabled packs is unknown, like a name no table holds.
  auto other = run_mcp(compact(call(2, "gpu_lock_status")) + "\n", {"--packs", "media"});
  EXPECT_EQ(tool_text(reply_for(other, 2)), "unknown_tool: unknown tool gpu_lock_status");
}

TEST_F(McpTest, OptionsBuildTheContext) {
  auto ctx = build_mcp_context({"--profile", "full", "--packs", "media, ops,,", "--proxy"});
  EXPECT_EQ(ctx.packs, (std::vector<std::string>{"all", "media", "ops"}));
  EXPECT_TRUE(ctx.proxy);
  EXPECT_EQ(ctx.harness, "unknown");
  ::setenv("VELINTO_RT_SESSION", "from-env", 1);
  EXPECT_EQ(build_mcp_context({"--harness", "codex"}).session, "from-env");
  EXPECT_EQ(build_mcp_context({"--session", "given"}).session, "given");
  ::unsetenv("VELINTO_RT_SESSION");
  EXPECT_EQ(build_mcp_context({}).session, std::nullopt);
  EXPECT_EQ(build_mcp_context({"--profile", "other"}).packs, std::vector<std::string>{"core"});
}

TEST(McpToolResult, TextRules) {
  struct Case {
    std::string value;  // JSON text of the tool's value
    std::string text;
  };
  const Case cases[] = {
      {R"({"ok":true,"message":"sent"})", "sent"},
      {R"({"a":1,"b":2,"c":3,"message":"m"})", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3,\n  \"message\": \"m\"\n}"},
      {R"({"text":5})", ""},
      {R"({"text":"x","y":1})", "{\n  \"text\": \"x\",\n  \"y\": 1\n}"},
      {R"("done")", "done"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    auto r = tool_result(parse_json_text(c.value).value());
    EXPECT_EQ(compact(r), compact(json::object{{"content", json::array{json::object{{"type", "text"}, {"text", c.text}}}},
                                               {"isError", false}}))
        << c.value;
  }
  auto err = tool_result(Result<json::value>(rt_error("timeout", "slow")));
  EXPECT_EQ(compact(err), R"({"content":[{"type":"text","text":"timeout: slow"}],"isError":true})");
}

TEST_F(McpTest, ToolCallsReachTheThreadsWork) {
  std::string in;
  in += compact(call(1, "create_goal", {{"objective", "ship the server"}})) + "\n";
  auto first = run_mcp(in, {"--harness", "claude", "--session", "sess-1"});
  ASSERT_EQ(first.lines.size(), 1u) << first.err;
  EXPECT_FALSE(tool_failed(reply_for(first, 1))) << first.lines[0];
  EXPECT_EQ(tool_text(reply_for(first, 1)).rfind("Goal created: ", 0), 0u);

  // Twenty todo adds at once: each runs on its own thread against one ledger.
  in.clear();
  for (int i = 0; i < 20; ++i)
    in += compact(call(100 + i, "todo_update", {{"action", "add"}, {"title", "item " + std::to_string(i)}})) + "\n";
  in += R"({"id":"p","method":"ping"})"
        "\n";
  in += compact(call(2, "session_messages", {{"message_id", "nope"}})) + "\n";
  in += compact(call(3, "session_messages", {{"slug", "no-such-slug"}})) + "\n";
  in += compact(call(4, "todo_update", {})) + "\n";
  in += R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"thread_rename","arguments":"x"}})"
        "\n";
  auto many = run_mcp(in, {"--harness", "claude", "--session", "sess-1"});
  EXPECT_EQ(many.status, 0);
  EXPECT_EQ(many.lines.size(), 25u) << many.err;
  for (const auto& line : many.lines) EXPECT_TRUE(parse_json_text(line).ok()) << line;  // never interleaved
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(tool_failed(reply_for(many, 100 + i))) << i;
  EXPECT_EQ(tool_text(reply_for(many, 2)).rfind("not_found: No such message in @", 0), 0u);
  EXPECT_EQ(tool_text(reply_for(many, 3)), "slug_not_found: No local session owns 'no-such-slug'");
  EXPECT_EQ(tool_text(reply_for(many, 4)), "invalid_params: action is required");
  EXPECT_EQ(tool_text(reply_for(many, 5)), "invalid_params: title is required");  // "x" became {}

  // The ledger holds all twenty items; the CLI reads the same thread.
  auto work = run_rt({"work", "get", "sess-1"});
  ASSERT_EQ(work.status, 0) << work.out;
  std::string dump = compact(work.doc);
  for (int i = 0; i < 20; ++i)
    EXPECT_NE(dump.find("\"item " + std::to_string(i) + "\""), std::string::npos) << i;
}

TEST_F(McpTest, SessionRulesAndLease) {
  // Without a session the server cannot know its thread.
  auto none = run_mcp(compact(call(1, "thread_info")) + "\n", {"--harness", "claude"});
  EXPECT_EQ(tool_text(reply_for(none, 1)),
            "thread_unknown: no session recorded for this claude process yet; its session-start hook has not run");

  make_thread("owner-session", "claude");
  auto moved = bind_thread("owner-session", "codex", "codex-session", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  std::string in = compact(call(1, "todo_update", {{"action", "add"}, {"title", "t"}})) + "\n" +
                   compact(call(2, "get_goal")) + "\n" + compact(call(3, "thread_info")) + "\n";
  auto stale = run_mcp(in, {"--harness", "claude", "--session", "owner-session"});
  EXPECT_EQ(tool_text(reply_for(stale, 1)),
            "lease_superseded: Thread @" + moved->record.slug + " moved to codex (lease_epoch " +
                std::to_string(moved->record.lease_epoch) +
                "). This session is read-only for work and mail. Ask the owner, then thread_reclaim to "
                "continue here or thread_fork to start a separate thread.");
  EXPECT_FALSE(tool_failed(reply_for(stale, 2))) << tool_text(reply_for(stale, 2));
  EXPECT_FALSE(tool_failed(reply_for(stale, 3)));
  EXPECT_NE(tool_text(reply_for(stale, 3)).find("\"unread\": 0"), std::string::npos);
}

TEST_F(McpTest, SessionsListShowsLocalThreads) {
  make_thread("list-one", "claude");
  make_thread("list-two", "codex");
  std::string in = compact(call(1, "sessions_list")) + "\n" + compact(call(2, "sessions_list", {{"limit", 1}})) + "\n" +
                   compact(call(3, "sessions_list", {{"peer", "laptop"}})) + "\n" +
                   compact(call(4, "sessions_list", {{"include_peers", true}, {"limit", 1}})) + "\n";
  auto run = run_mcp(in, {"--packs", "core"});
  auto doc = [&](int id) { return parse_json_text(tool_text(reply_for(run, id))).value(); };
  EXPECT_EQ(doc(1).at("sessions").as_array().size(), 2u) << tool_text(reply_for(run, 1));
  EXPECT_EQ(doc(2).at("sessions").as_array().size(), 1u);
  EXPECT_EQ(tool_text(reply_for(run, 3)), "unsupported: peer sessions are not available in this build");
  EXPECT_EQ(doc(4).at("peerError"), "unsupported: peer sessions are not available in this build");
  EXPECT_EQ(doc(4).at("sessions").as_array().size(), 1u);
}

// ---------------------------------------------------------------- fuzz

TEST_F(McpTest, RandomAndTruncatedLines) {
  const std::string samples[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_goal","arguments":{"include":"all"}}})",
      R"({"jsonrpc":"2.0","id":"x\u00e9","method":"ping","params":[1,2,{"a":null}]})",
  };
  std::mt19937 rng(4242);
  std::string in;
  std::size_t sent = 0;
  for (const auto& s : samples) {
    for (std::size_t cut = 1; cut <= s.size(); cut += 3) {  // every truncation
      in += s.substr(0, cut) + "\n";
      ++sent;
    }
  }
  const std::string alphabet = "{}[]\":,0123456789.eE+-truefalsn \\u\tabc/";
  for (int i = 0; i < 400; ++i) {
    std::string line;
    std::size_t len = rng() % 60;
    for (std::size_t k = 0; k < len; ++k) {
      if (rng() % 4 == 0) line.push_back(static_cast<char>(rng() % 0x7f + 1));
      else line.push_back(alphabet[rng() % alphabet.size()]);
    }
    std::replace(line.begin(), line.end(), '\n', ' ');
    in += line + "\n";
  }
  in += R"({"id":"last","method":"ping"})"
        "\n";
  auto run = run_mcp(in, {"--harness", "claude", "--session", "fuzz"});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_GT(run.lines.size(), sent / 2);
  for (const auto& line : run.lines) {
    auto v = parse_json_text(line);
    ASSERT_TRUE(v.ok()) << line;
    EXPECT_EQ(v->at("jsonrpc"), "2.0");
    EXPECT_TRUE(member(*v, "result") || member(*v, "error")) << line;
  }
  EXPECT_EQ(run.lines.back(), R"({"jsonrpc":"2.0","id":"last","result":{}})");

  // A line that is not UTF-8 ends the input like end of file: nothing after it is read.
  auto bad = run_mcp("{\"id\":1,\"method\":\"ping\"}\n\xff\xfe\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(bad.status, 0);
  EXPECT_EQ(bad.lines, std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})"});
}

}  // namespace
}  // namespace velinto_rt::testing
