// Reading chat requests: content, session identity, effort, continuation, client tools,
// system split, ledger fingerprints, message rendering, and a fuzz pass over the readers.
#include "bridge/json_util.hpp"
#include "bridge/records.hpp"
#include "bridge/request.hpp"

#include <gtest/gtest.h>

#include <random>

namespace bridge {
namespace {

json::value J(std::string_view s) {
  auto v = parse_json(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : json::value();
}

std::string failure_or_value(const Checked<std::string>& c) {
  return c.index() == 0 ? std::get<0>(c) : "ERR:" + std::string(std::get<1>(c));
}

TEST(BridgeRequestContent, ContentToText) {
  const struct {
    const char* name;
    const char* content;
    std::string want;
  } kCases[] = {
      {"string whole", R"("  hi ")", "  hi "},
      {"null", "null", ""},
      {"bare string skipped", R"(["x",{"type":"text","text":"a"}])", "a"},
      {"text without text", R"([{"type":"text"},{"type":"text","text":"b"}])", "\nb"},
      {"input/output text", R"([{"type":"input_text","text":"a"},{"type":"output_text","text":"b"}])", "a\nb"},
      {"image without dir", R"([{"type":"image_url","image_url":{"url":"http://x"}}])", "[Attached image]"},
      {"empty list", "[]", ""},
      {"object", "{}", "ERR:message content must be a string or list of text blocks"},
      {"unknown block", R"([{"type":"audio"}])", "ERR:unsupported content block type: audio"},
      {"typeless block", R"([{"text":"x"}])", "ERR:unsupported content block type: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = J(c.content);
    EXPECT_EQ(failure_or_value(content_to_text(&v)), c.want);
  }
}

TEST(BridgeRequestContent, ImagesSavedOrOmitted) {
  auto msg = J(R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/JPEG;base64,aGk="}},)"
               R"({"type":"text","text":"see [Attached image]"}]})");
  auto omitted = message_text(msg, ImagePolicy::omit("claude"));
  EXPECT_EQ(failure_or_value(omitted),
            "[image omitted: the claude CLI cannot read images]\nsee [image omitted: the claude CLI cannot read images]");
  auto dir = std::filesystem::temp_directory_path() / ("bridge-img-" + uuid_hex(8));
  std::filesystem::create_directories(dir);
  std::vector<std::string> saved;
  auto text = message_text(msg, ImagePolicy{true, dir, &saved, "codex"});
  ASSERT_EQ(text.index(), 0u);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].substr(saved[0].size() - 4), ".jpg");
  EXPECT_NE(std::get<0>(text).find("[Attached image file: " + saved[0] + "]"), std::string::npos);
  auto broken = J(R"({"content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,aGk"}}]})");
  EXPECT_EQ(failure_or_value(message_text(broken, ImagePolicy{true, dir, nullptr, "codex"})).substr(0, 25),
            "ERR:invalid base64 image:");
  std::filesystem::remove_all(dir);
}

TEST(BridgeRequestIdentity, SessionKeysAndEffort) {
  const struct {
    const char* name;
    base::http::Headers headers;
    const char* body;
    std::optional<std::string> key;
    std::string error;
  } kCases[] = {
      {"header trimmed", {{"X-Session-ID", "  abc.1:2-3_x "}}, "{}", "h:abc.1:2-3_x", ""},
      {"inner space", {{"x-session-id", "a b"}}, "{}", std::nullopt, "x-session-id is malformed"},
      {"129 chars", {{"x-session-id", std::string(129, 'a')}}, "{}", std::nullopt, "x-session-id is malformed"},
      {"non ascii", {{"x-tolvane-session-id", "caf\xC3\xA9"}}, "{}", std::nullopt, "x-tolvane-session-id is not valid ASCII"},
      {"same in both", {{"x-session-id", "k"}, {"x-tolvane-session-id", "k"}}, "{}", "h:k", ""},
      {"conflict", {{"x-session-id", "k"}, {"x-tolvane-session-id", "j"}}, "{}", std::nullopt,
       "conflicting X-Session-ID / X-Tolvane-Session-ID values"},
      {"user fallback", {}, R"({"user":" me "})", "user:me", ""},
      {"bad user ignored", {}, R"({"user":"a b"})", std::nullopt, ""},
      {"empty header skipped", {{"x-session-id", "  "}}, R"({"user":"u"})", "user:u", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_session_key(c.headers, J(c.body));
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(parse_reasoning_effort("  MINIMAL "), "low");
  EXPECT_EQ(parse_reasoning_effort("xhigh"), "xhigh");
  EXPECT_EQ(parse_reasoning_effort("none"), std::nullopt);
}

TEST(BridgeRequestChecks, ContinuationCases) {
  const struct {
    const char* name;
    const char* value;
    std::string error;
    size_t volatile_parts = 0, folds = 0;
  } kCases[] = {
      {"only v", R"({"v":1})", ""},
      {"v as double", R"({"v":1.0})", "kestrum_continuation.v must be 1"},
      {"v missing, volatile wrong", R"({"volatile":3})", "kestrum_continuation.v must be 1"},
      {"array", "[]", "kestrum_continuation must be an object"},
      {"33 blanks", R"({"v":1,"volatile":[" "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "," "]})",
       "kestrum_continuation.volatile has too many parts"},
      {"blanks dropped", R"({"v":1,"volatile":[""," ","keep "]})", "", 1},
      {"number in volatile", R"({"v":1,"volatile":["a",2]})", "kestrum_continuation.volatile entries must be strings"},
      {"short digest", R"({"v":1,"folds":[{"tool_call_id":"a","original_sha256":"x","folded_sha256":"y"}]})",
       "kestrum_continuation.folds entry is malformed"},
      {"bare fold", R"({"v":1,"folds":["x"]})", "kestrum_continuation.folds entry is malformed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = J(c.value);
    auto r = check_continuation(&v);
    if (c.error.empty()) {
      ASSERT_EQ(r.index(), 0u);
      EXPECT_EQ(std::get<0>(r).volatile_parts.size(), c.volatile_parts);
    } else {
      ASSERT_EQ(r.index(), 1u);
      EXPECT_EQ(std::string(std::get<1>(r)), c.error);
    }
  }
  std::string d(64, 'z'), e(64, 'q');
  auto two = J(R"({"v":1,"folds":[{"tool_call_id":"a","original_sha256":")" + d + R"(","folded_sha256":")" + d +
               R"("},{"tool_call_id":"a","original_sha256":")" + e + R"(","folded_sha256":")" + e + R"("}]})");
  auto r = check_continuation(&two);
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r).folds.at("a").original_sha256, e);
}

TEST(BridgeRequestChecks, ClientToolsAndChoice) {
  const struct {
    const char* name;
    const char* tools;
    const char* choice;  // nullptr: absent
    std::string want;    // label or "ERR:..."
  } kCases[] = {
      {"none declared", "[]", nullptr, "none"},
      {"one tool", R"([{"type":"function","function":{"name":"f"}}])", nullptr, "auto"},
      {"choice none", R"([{"type":"function","function":{"name":"f"}}])", R"("none")", "none"},
      {"required no tools", "[]", R"("required")", "none"},
      {"required", R"([{"type":"function","function":{"name":"f"}}])", R"("required")", "required"},
      {"forced", R"([{"type":"function","function":{"name":"f"}}])", R"({"function":{"name":"f"}})", "function:f"},
      {"undeclared", "[]", R"({"function":{"name":"g"}})", "ERR:tool_choice names undeclared tool g"},
      {"other string", R"([{"type":"function","function":{"name":"f"}}])", R"("any")", "auto"},
      {"wrong case type", R"([{"type":"Function","function":{"name":"f"}}])", nullptr,
       "ERR:tools[0] must be a function declaration"},
      {"numeric name", R"([{"type":"function","function":{"name":3}}])", nullptr, "ERR:tools[0] needs a name"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto tools = J(c.tools);
    std::optional<json::value> choice;
    if (c.choice) choice = J(c.choice);
    auto r = check_client_tools(tools.as_array(), choice ? &*choice : nullptr);
    std::string got = r.index() == 0 ? tool_choice_label(std::get<0>(r)) : "ERR:" + std::string(std::get<1>(r));
    EXPECT_EQ(got, c.want);
  }
  auto tools = J(R"([{"type":"function","function":{"name":"f","description":"  d  ","parameters":null}},)"
                 R"({"type":"function","function":{"name":"g","description":7}}])");
  auto set = std::get<0>(check_client_tools(tools.as_array(), nullptr));
  EXPECT_EQ(set.tools[0].description, "d");
  EXPECT_TRUE(set.tools[0].parameters.is_null());
  EXPECT_EQ(json_text(set.tools[1].parameters), R"({"type":"object"})");
  auto schema = J(R"({"required":["path"],"properties":{"count":{"type":"integer"}}})");
  EXPECT_EQ(check_tool_arguments(schema, J(R"({"count":1})").as_object()), "missing required argument `path`");
  EXPECT_EQ(check_tool_arguments(schema, J(R"({"path":"p","count":1.0})").as_object()), "argument `count` must be integer");
  EXPECT_EQ(check_tool_arguments(schema, J(R"({"path":"p","count":1})").as_object()), std::nullopt);
  // Two mismatches: the key that sorts first is named, whatever order the agent wrote.
  auto two = J(R"({"properties":{"a":{"type":"string"},"z":{"type":"string"}}})");
  EXPECT_EQ(check_tool_arguments(two, J(R"({"z":1,"a":2})").as_object()), "argument `a` must be string");
  EXPECT_EQ(check_tool_arguments(two, J(R"({"a":2,"z":1})").as_object()), "argument `a` must be string");
}

TEST(BridgeRequestPrompt, SystemSplitAndLedger) {
  auto msgs = J(R"([{"role":"system","content":"A\n\n\n\nB"},{"role":"developer","content":"C"},)"
                R"({"role":"System","content":"not leading"},{"role":"user","content":"hi"}])");
  auto split = std::get<0>(split_system_prompt(msgs.as_array(), {}));
  EXPECT_EQ(split.system, "A\n\n\n\nB\n\nC");
  // Known answers from `printf 'A\n\nB\n\nC' | sha256sum` and the like.
  EXPECT_EQ(split.stable_digest, "d73a468ba0fef18509df247a5ef02ef5fd5f384b9852a989ee0097062c9b4aad");
  EXPECT_EQ(conversation_messages(msgs.as_array()).size(), 2u);
  auto with_volatile = std::get<0>(split_system_prompt(msgs.as_array(), {"C", "missing"}));
  EXPECT_EQ(with_volatile.volatile_text, "C");
  EXPECT_EQ(with_volatile.stable_digest, "13c8c841fb53ad9953fbadbc2bcf1608d590d32828d3e5bc117b0f39f6c33679");

  // Same content written two ways gives one fingerprint; argument spacing does not matter.
  EXPECT_EQ(message_ledger_entry(J(R"({"role":"user","content":"hi"})")).digest,
            message_ledger_entry(J(R"({"role":"user","content":[{"type":"text","text":"hi"}]})")).digest);
  EXPECT_EQ(message_ledger_entry(J(R"({"role":"assistant","tool_calls":[{"id":"1","function":{"name":"f","arguments":"{\"a\": 1}"}}]})")).digest,
            message_ledger_entry(J(R"({"role":"assistant","tool_calls":[{"id":"1","function":{"name":"f","arguments":"{\"a\":1}"}}]})")).digest);
  auto tool = message_ledger_entry(J(R"({"role":"tool","tool_call_id":"c","content":"out"})"));
  EXPECT_EQ(tool.call_id, "c");
  EXPECT_EQ(tool.content_sha, "762069bc07a6e1b5df123a5ae7bd91c10daa04694fbaa17fba0cd6a8dcce8f22");
  // The digests are stored in saved ledgers, so their canonical texts are pinned: role, NUL,
  // content; a tool result as "tool", NUL, call id, NUL, content digest (Python's hashlib).
  EXPECT_EQ(message_ledger_entry(J(R"({"role":"user","content":"hi"})")).digest,
            "977de55195f71d5ee5f9b554f947f951e5f517ea0edf152ad00a6d54e1bb5433");
  EXPECT_EQ(tool.digest, "e80324eed9b88b15b498a5a79b5c9f113e385d7b96408886b3c5fcdb8095f8e0");
  EXPECT_EQ(message_ledger_entry(J(R"({"role":"assistant","tool_calls":[{"id":"1","function":{"name":"f","arguments":"{\"a\": 1}"}}]})")).digest,
            "8bf399bdca91a18f409353a454ff038ef6d6ccf9743b09cff3c47af566c24322");

  std::vector<LedgerEntry> ledger{tool, message_ledger_entry(J(R"({"role":"user","content":"x"})"))};
  ledger[1].delivered = false;
  auto text = ledger_to_json(ledger);
  EXPECT_NE(text.find(R"("delivered":false)"), std::string::npos);
  EXPECT_EQ(std::get<0>(ledger_from_json(text)), ledger);
  EXPECT_EQ(ledger_to_json({}), "[]");
}

TEST(BridgeRequestPrompt, RenderMessageBlocks) {
  const struct {
    const char* name;
    const char* message;
    std::string want;
  } kCases[] = {
      {"upper role", R"({"role":"USER","content":"  hi  "})", "[user]\nhi"},
      {"no role", R"({"content":"x"})", "[user]\nx"},
      {"developer", R"({"role":"developer","content":"d"})", "[system_update]\nd"},
      {"call without id", R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"f"}}]})",
       "[assistant]\n[tool_calls] [{\"arguments\":null,\"id\":null,\"name\":\"f\"}]"},
      {"empty calls", R"({"role":"assistant","content":"a","tool_calls":[]})", "[assistant]\na"},
      {"tool without id", R"({"role":"tool","content":"r"})", "[tool result id=]\nr"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_or_value(render_message(J(c.message), ImagePolicy::omit("claude"))), c.want);
  }
  EXPECT_EQ(tool_choice_line("function:grep"), "[tool_choice] Call client tool `grep` now.");
}

TEST(BridgeRecords, ChunkToolCallsAndErrors) {
  auto chunk = build_chunk("chatcmpl-1", "m", 5, json::object{{"content", "a\nb"}}, std::nullopt, std::nullopt);
  EXPECT_EQ(json_text(chunk),
            R"({"choices":[{"delta":{"content":"a\nb"},"finish_reason":null,"index":0}],"created":5,"id":"chatcmpl-1","model":"m","object":"chat.completion.chunk"})");
  EXPECT_EQ(sse_data("a\nb"), "data: a\ndata: b\n\n");
  TurnEvent call;
  call.call_id = "c1";
  call.tool_name = "f";
  call.arguments = json::object{{"b", 1}, {"a", 2}};
  EXPECT_EQ(json_text(build_tool_calls({call})),
            R"([{"function":{"arguments":"{\"a\":2,\"b\":1}","name":"f"},"id":"c1","index":0,"type":"function"}])");
  const struct {
    const char* message;
    int status;
  } kErrors[] = {{"Not logged in", 401}, {"HTTP 403 Forbidden", 403}, {"Unknown model x", 400},
                 {"rate limit hit", 429}, {"something else", 502}};
  for (const auto& e : kErrors) EXPECT_EQ(classify_upstream_error(e.message).first, e.status) << e.message;
  EXPECT_TRUE(is_conversation_gone("claude", "No conversation found with session ID: x"));
  EXPECT_TRUE(is_conversation_gone("agy", "conversation \"x\" not found"));
  EXPECT_FALSE(is_conversation_gone("cursor", "No conversation found with session ID: x"));
}

// Random and truncated inputs never crash the readers of outside input.
TEST(BridgeRequestFuzz, RandomAndTruncatedInputs) {
  const std::string seeds[] = {
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:image/png;base64,aGk="}}]}],"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}],"tool_choice":{"function":{"name":"f"}},"kestrum_continuation":{"v":1,"volatile":["x"],"folds":[]}})",
      R"({"v":1,"folds":[{"tool_call_id":"a","original_sha256":"0000000000000000000000000000000000000000000000000000000000000000","folded_sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]})",
  };
  std::mt19937 rng(7);
  for (const auto& seed : seeds) {
    for (size_t cut = 0; cut <= seed.size(); ++cut) {
      for (int mutate = 0; mutate < 3; ++mutate) {
        std::string s = seed.substr(0, cut);
        if (mutate && !s.empty()) s[rng() % s.size()] = static_cast<char>(rng() % 256);
        auto v = parse_json(s);
        if (!v) continue;
        (void)check_continuation(&*v);
        (void)resolve_session_key({}, *v);
        if (auto* m = get_member(*v, "messages"); m && m->is_array()) {
          (void)split_system_prompt(m->as_array(), {"x"});
          for (const auto& msg : m->as_array()) {
            (void)message_ledger_entry(msg);
            (void)render_message(msg, ImagePolicy::omit("agy"));
          }
        }
        if (auto* t = get_member(*v, "tools"); t && t->is_array()) (void)check_client_tools(t->as_array(), get_member(*v, "tool_choice"));
      }
    }
  }
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 64, '\0');
    for (auto& c : s) c = static_cast<char>(rng() % 256);
    EXPECT_NO_THROW((void)parse_json(s));
    (void)trim(s);
    (void)utf8_lossy(s);
  }
  // Nesting deeper than 128 is refused.
  EXPECT_FALSE(parse_json(std::string(200, '[') + std::string(200, ']')));
}

}  // namespace
}  // namespace bridge
