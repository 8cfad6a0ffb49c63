// Names, message reading and result rendering of the MCP client: tables of known answers,
// and random and cut inputs for the readers of outside bytes.
#include <gtest/gtest.h>

#include <random>

#include "app/command/command_failure.hpp"
#include "base/tests/test_support.hpp"
#include "mcp_messages.hpp"
#include "mcp_names.hpp"

using namespace velinto::native::mcp;

TEST(McpNames, DeclaredNames) {
  const std::string long80(80, 'x');
  const struct {
    const char* name;
    std::string server, tool, want;
  } kCases[] = {
      {"symbols cleaned", "My Server!", "search.docs", "mcp__My_Server__search_docs"},
      {"server of symbols", "++", "t", "mcp__mcp__t"},
      {"tool of symbols", "srv", "..", "mcp__srv__tool"},
      {"dashes kept, underscores trimmed", "-a-", "__b__", "mcp__-a-__b"},
      {"accented letter is one character", "caf\xC3\xA9", "e\xCC\x81x", "mcp__caf__x"},
      {"emoji with joiner is one character", "a\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB" "b", "t", "mcp__a_b__t"},
      {"cut to 64", "s", long80, ("mcp__s__" + long80).substr(0, 64)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> used;
    EXPECT_EQ(makeDeclaredName(c.server, c.tool, used), c.want);
    EXPECT_TRUE(used.count(c.want));
  }
}

TEST(McpNames, CollisionsGetSuffixesWithinTheLimit) {
  std::set<std::string> used;
  EXPECT_EQ(makeDeclaredName("srv", "a.b", used), "mcp__srv__a_b");
  EXPECT_EQ(makeDeclaredName("srv", "a b", used), "mcp__srv__a_b_2");
  EXPECT_EQ(makeDeclaredName("srv", "a/b", used), "mcp__srv__a_b_3");
  const std::string long80(80, 'y');
  const std::string first = makeDeclaredName("s", long80, used);
  const std::string second = makeDeclaredName("s", long80, used);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(second, first.substr(0, 62) + "_2");
  EXPECT_TRUE(ownsDeclaredName("My Server!", "mcp__My_Server__x"));
  EXPECT_FALSE(ownsDeclaredName("My Server", "mcp__My_Serverx__x"));
}

TEST(McpMessages, ExpandEnvVars) {
  base::testing::ScopedEnv a("MCP_T_A", "alpha");
  base::testing::ScopedEnv b("MCP_T_REF", "${MCP_T_A}");
  ::unsetenv("MCP_T_UNSET");
  const struct {
    const char* name;
    std::string in, want;
  } kCases[] = {
      {"no reference", "plain $A {x}", "plain $A {x}"},
      {"set", "Bearer ${MCP_T_A}!", "Bearer alpha!"},
      {"unset removed", "x${MCP_T_UNSET}y", "xy"},
      {"empty name removed", "a${}b", "ab"},
      {"no closing brace keeps the rest", "a${MCP_T_A}b${MCP_T_A", "aalphab${MCP_T_A"},
      {"brace of a later reference", "${MCP_T_A ${MCP_T_A}", ""},
      {"inserted text not expanded", "${MCP_T_REF}", "${MCP_T_A}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expandEnvVars(c.in), c.want);
  }
}

TEST(McpMessages, DecodeReplies) {
  const struct {
    const char* name;
    std::string body, wantResultMember;  // "" means: fails
  } kCases[] = {
      {"whole object", R"({"jsonrpc":"2.0","id":2,"result":{"a":1}})", R"({"a":1})"},
      {"sse progress then result",
       "event: message\ndata: {\"method\":\"notifications/progress\"}\n\nevent: message\r\ndata: "
       "{\"id\":3,\"result\":{\"b\":2}}\n\n",
       R"({"b":2})"},
      {"data lines without result: the last", "data: {\"x\":1}\ndata: {\"x\":2}\n", "x2"},
      {"done and junk skipped", "data: [DONE]\ndata: 7\ndata:\ndata: {\"error\":{}}\n", "error"},
      {"batch array is refused", R"([{"id":1,"result":{}}])", ""},
      {"nothing parsable", "event: x\nid: 4\n: comment\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.wantResultMember.empty()) {
      try {
        decodeJSONRPC(c.body);
        ADD_FAILURE() << "accepted";
      } catch (const velinto::command::CommandFailure& f) {
        EXPECT_EQ(f.message(), "Invalid MCP JSON-RPC response.");
      }
      continue;
    }
    const std::string got = decodeJSONRPC(c.body);
    if (c.wantResultMember == "x2") {
      EXPECT_EQ(got, R"({"x":2})");
    } else if (c.wantResultMember == "error") {
      EXPECT_EQ(got, R"({"error":{}})");
    } else {
      EXPECT_NE(got.find(c.wantResultMember), std::string::npos) << got;
    }
  }
}

TEST(McpMessages, ExtractStdioReply) {
  const struct {
    const char* name;
    std::string output;
    std::optional<std::string> want;
  } kCases[] = {
      {"log and initialize reply first", "booting\n{\"id\":1,\"result\":{}}\n  {\"id\":3,\"result\":{}}\t\n",
       R"({"id":3,"result":{}})"},
      {"no final line feed", "{\"id\":3,\"result\":1}", R"({"id":3,"result":1})"},
      {"string id never matches", "{\"id\":\"3\",\"result\":{}}\n", std::nullopt},
      {"other line breaks", "x\r{\"id\":3}\xE2\x80\xA8y", R"({"id":3})"},
      {"invalid UTF-8 line skipped, later reply found", "\xFF{\"id\":3}\n{\"id\":3,\"ok\":1}\n", R"({"id":3,"ok":1})"},
      {"character still arriving", "{\"id\":3,\"t\":\"\xE2\x82", std::nullopt},
      {"not an object line", "[{\"id\":3}]\n", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractRPCMessage(c.output, 3), c.want);
  }
}

TEST(McpMessages, ToolsPages) {
  const auto page = readToolsPage(
      R"({"result":{"tools":[{"name":"a","description":"A","inputSchema":{"type":"object","required":["q"]}},)"
      R"({"description":"no name"},{"name":""},{"name":"b","inputSchema":[1]},7],"nextCursor":"c2"}})");
  ASSERT_EQ(page.tools.size(), 2u);
  EXPECT_EQ(page.tools[0].name, "a");
  EXPECT_EQ(page.tools[0].inputSchemaJSON, R"({"type":"object","required":["q"]})");
  EXPECT_EQ(page.tools[1].description, "");
  EXPECT_EQ(page.tools[1].inputSchemaJSON, kDefaultSchema);
  EXPECT_EQ(page.nextCursor, "c2");
  EXPECT_TRUE(readToolsPage(R"({"error":{"code":-1}})").tools.empty());
  EXPECT_FALSE(readToolsPage(R"({"result":{"tools":[],"nextCursor":""}})").nextCursor);
}

TEST(McpMessages, ToolCallResults) {
  const struct {
    const char* name;
    std::string reply;
    ToolResult want;
  } kCases[] = {
      {"two texts", R"({"result":{"content":[{"type":"text","text":"a"},{"text":"b"}]}})", {"a\nb", false}},
      {"image", R"({"result":{"content":[{"type":"image","mimeType":"image/png","data":"x"}]}})",
       {"[image/png returned by s]", false}},
      {"image without type", R"({"result":{"content":[{"type":"image"}]}})", {"[image returned by s]", false}},
      {"resource text then uri", R"({"result":{"content":[{"type":"resource","resource":{"uri":"u","text":"t"}},)"
                                 R"({"type":"resource","resource":{"uri":"u2"}},{"type":"resource","resource":3}]}})",
       {"t\nu2", false}},
      {"only audio", R"({"result":{"content":[{"type":"audio","data":"x"}]}})", {"(empty response)", false}},
      {"empty text", R"({"result":{"content":[{"type":"text","text":""}]}})", {"(empty response)", false}},
      {"tool error", R"({"result":{"isError":true,"content":[{"type":"text","text":"bad"}]}})", {"bad", true}},
      {"rpc error", R"({"error":{"code":-32602,"message":"Unknown tool"}})", {"Unknown tool", true}},
      {"rpc error without message", R"({"error":{"code":1}})", {"MCP error from s.", true}},
      {"error not an object is ignored", R"({"error":"x","result":{"content":[{"text":"ok"}]}})", {"ok", false}},
      {"structured only, keys sorted", R"({"result":{"structuredContent":{"z":1,"a":{"y":2,"b":3}}}})",
       {R"({"structuredContent":{"a":{"b":3,"y":2},"z":1}})", false}},
      {"content of non-objects", R"({"result":{"content":["x"],"isError":false}})",
       {R"({"content":["x"],"isError":false})", false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseToolCallResult(c.reply, "s"), c.want);
  }
}

TEST(McpMessages, MessagesAndArguments) {
  EXPECT_EQ(argumentsObject("[1,2]"), "{}");
  EXPECT_EQ(argumentsObject("not json"), "{}");
  EXPECT_EQ(argumentsObject("42"), "{}");
  EXPECT_EQ(argumentsObject(R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(listToolsMessage("c"), R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"c"}})");
  EXPECT_EQ(callToolMessage("echo", R"({"m":"x"})"),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"m":"x"}}})");
}

// Outside bytes: random and cut replies never crash the readers.
TEST(McpMessages, RandomAndCutInputs) {
  const std::string sample =
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
      "\"h\xC3\xA9llo\"}],\"isError\":false}}\n\n";
  std::mt19937 rng(26);
  for (size_t cut = 0; cut <= sample.size(); ++cut) {
    const std::string part = sample.substr(0, cut);
    try {
      (void)parseToolCallResult(decodeJSONRPC(part), "s");
    } catch (const velinto::command::CommandFailure&) {
    }
    (void)extractRPCMessage(part, 3);
    (void)splitLines(part);
  }
  for (int round = 0; round < 2000; ++round) {
    std::string junk(rng() % 64, '\0');
    for (auto& ch : junk) ch = static_cast<char>(rng() % 3 ? "{}\":data[]\n\r \xE2\x80\xA8id3"[rng() % 22] : rng());
    try {
      (void)decodeJSONRPC(junk);
    } catch (const velinto::command::CommandFailure&) {
    }
    (void)extractRPCMessage(junk, 3);
    (void)readToolsPage(junk);
    (void)parseToolCallResult(junk, "s");
    (void)expandEnvVars(junk);
  }
}
