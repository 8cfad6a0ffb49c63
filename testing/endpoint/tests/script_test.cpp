// The script format, turn matching and the request readers, in process.
#include "testing/endpoint/script.hpp"
#include "testing/endpoint/wire.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace testbed::endpoint;

namespace {

RequestSummary summary(Api api, std::string user, bool tool_result = false, std::string model = "m") {
  RequestSummary s;
  s.api = api;
  s.model = std::move(model);
  s.last_user_text = std::move(user);
  s.ends_with_tool_result = tool_result;
  return s;
}

TEST(ScriptParse, BadScriptsSayWhatIsWrong) {
  const struct {
    const char* name;
    const char* script;
    const char* says;
  } kCases[] = {
      {"not json", "{", "not valid JSON"},
      {"not an object", "[]", "must be an object"},
      {"unknown top key", R"({"turnz":[]})", "unknown key \"turnz\""},
      {"turns not a list", R"({"turns":{}})", "turns must be a list"},
      {"unknown api", R"({"turns":[{"match":{"api":"gemini"}}]})", "turns[0].match.api"},
      {"text of wrong type", R"({"turns":[{"reply":{"text":5}}]})", "turns[0].reply.text"},
      {"tool call without name", R"({"turns":[{"reply":{"tool_calls":[{"arguments":{}}]}}]})", "needs a name"},
      {"status out of range", R"({"turns":[{"fault":{"status":99}}]})", "HTTP status"},
      {"negative delay", R"({"turns":[{"fault":{"delay_first_ms":-1}}]})", "delay_first_ms"},
      {"typo in fault", R"({"turns":[{"fault":{"drop_afer":1}}]})", "unknown key \"drop_afer\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = parse_turns(c.script);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "bad_script");
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
  }
}

TEST(ScriptParse, ReadsEveryField) {
  std::vector<std::string> models;
  auto turns = parse_turns(R"({"models":["a","b"],"turns":[{
      "match":{"api":"anthropic","model":"claude","user_contains":"weather","tool_result":false},
      "reply":{"text":["It ","rains."],"reasoning":"look outside","stop_reason":"max_tokens",
               "tool_calls":[{"name":"Bash","arguments":{"command":"ls"},"id":"toolu_1"}],
               "usage":{"input_tokens":11,"output_tokens":3}},
      "fault":{"delay_first_ms":5,"delay_between_ms":6,"status":408,"body":{"error":{"type":"queue_timeout"}},
               "headers":{"retry-after":"2"},"drop_after":4},
      "repeat":true}]})",
                           &models);
  ASSERT_TRUE(turns) << turns.error().message;
  ASSERT_EQ(turns->size(), 1u);
  const Turn& t = turns->front();
  EXPECT_EQ(models, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.match.api, Api::anthropic);
  EXPECT_EQ(t.match.model, "claude");
  EXPECT_EQ(t.match.tool_result, false);
  EXPECT_EQ(t.reply->text, (std::vector<std::string>{"It ", "rains."}));
  EXPECT_EQ(t.reply->reasoning, "look outside");
  EXPECT_EQ(t.reply->stop_reason, "max_tokens");
  ASSERT_EQ(t.reply->tool_calls.size(), 1u);
  EXPECT_EQ(t.reply->tool_calls[0].arguments, R"({"command":"ls"})");
  EXPECT_EQ(t.reply->tool_calls[0].id, "toolu_1");
  EXPECT_EQ(t.reply->usage->input_tokens, 11);
  EXPECT_EQ(t.fault.status, 408);
  EXPECT_EQ(t.fault.body, R"({"error":{"type":"queue_timeout"}})");
  EXPECT_EQ(t.fault.headers.at("retry-after"), "2");
  EXPECT_EQ(t.fault.drop_after, 4);
  EXPECT_TRUE(t.repeat);
}

TEST(ScriptChoose, TurnsMatchInOrderAndAreUsedOnce) {
  auto turns = parse_turns(R"({"turns":[
      {"match":{"api":"chat","user_contains":"alpha"},"reply":{"text":"one"}},
      {"match":{"user_contains":"alpha"},"reply":{"text":"two"}},
      {"match":{"model":"special"},"reply":{"text":"model"},"repeat":true},
      {"match":{"tool_result":true},"reply":{"text":"after tool"}}]})");
  ASSERT_TRUE(turns);
  Script script(std::move(*turns), {});
  const struct {
    const char* name;
    RequestSummary request;
    int turn;
  } kSteps[] = {
      {"first match wins", summary(Api::chat, "say alpha"), 0},
      {"used turn is skipped", summary(Api::chat, "alpha again"), 1},
      {"nothing left for alpha", summary(Api::chat, "alpha"), -1},
      {"api must match", summary(Api::anthropic, "x", false, "special"), 2},
      {"repeat turn stays", summary(Api::responses, "x", false, "special"), 2},
      {"tool result", summary(Api::chat, "x", true), 3},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(script.choose(s.request).turn, s.turn);
  }
}

TEST(ScriptChoose, DefaultReplies) {
  auto greet = default_choice(summary(Api::chat, "hello"));
  EXPECT_EQ(greet.reply.text, (std::vector<std::string>{"Hi ", "from ", "the ", "fake ", "model."}));

  const struct {
    const char* tool;
    const char* arguments;
  } kTools[] = {{"Bash", R"({"command":"echo hi"})"}, {"exec_command", R"({"cmd":"echo hi"})"}, {"bash", R"({"command":"echo hi"})"}};
  for (const auto& t : kTools) {
    SCOPED_TRACE(t.tool);
    auto r = summary(Api::chat, "[tool] run echo hi");
    r.tool_names = {"read", t.tool};
    auto c = default_choice(r);
    ASSERT_EQ(c.reply.tool_calls.size(), 1u);
    EXPECT_EQ(c.reply.tool_calls[0].name, t.tool);
    EXPECT_EQ(c.reply.tool_calls[0].arguments, t.arguments);
  }
  auto none = default_choice(summary(Api::chat, "[tool] x"));
  EXPECT_TRUE(none.reply.tool_calls.empty());

  auto result = summary(Api::responses, "[tool] x", true);
  result.tool_result_text = "Chunk ID: 1\nWall time: 0.0 s\nProcess exited with code 0\nOutput:\nhi\n";
  auto said = default_choice(result);
  std::string text;
  for (const auto& d : said.reply.text) text += d;
  EXPECT_EQ(text, "Tool said: hi");
}

TEST(Summarize, ReadsEachApi) {
  const struct {
    const char* name;
    Api api;
    const char* body;
    const char* user;
    bool tool_result;
    const char* result;
    std::vector<std::string> tools;
  } kCases[] = {
      {"anthropic skips system entries", Api::anthropic,
       R"({"model":"c","stream":true,"messages":[{"role":"user","content":[{"type":"text","text":"[tool] go"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"t","name":"Bash","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"hi"}]},
           {"role":"system","content":"env"}],"tools":[{"name":"Bash"}]})",
       "[tool] go", true, "hi", {"Bash"}},
      {"anthropic string content", Api::anthropic, R"({"model":"c","messages":[{"role":"user","content":"hey"}]})", "hey", false, "", {}},
      {"chat tool message", Api::chat,
       R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"q"},
           {"role":"assistant","tool_calls":[]},{"role":"tool","content":"hi\n","tool_call_id":"c"}],
           "tools":[{"type":"function","function":{"name":"bash"}}]})",
       "q", true, "hi\n", {"bash"}},
      {"chat parts", Api::chat, R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})", "a\nb", false, "", {}},
      {"responses string input", Api::responses, R"({"model":"g","input":"hello"})", "hello", false, "", {}},
      {"responses function output", Api::responses,
       R"({"model":"g","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"[tool] x"}]},
           {"type":"function_call","call_id":"c","name":"exec_command","arguments":"{}"},
           {"type":"function_call_output","call_id":"c","output":"hi"}],
           "tools":[{"type":"function","name":"exec_command"},{"type":"web_search"}]})",
       "[tool] x", true, "hi", {"exec_command"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = summarize(c.api, c.body);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->last_user_text, c.user);
    EXPECT_EQ(s->ends_with_tool_result, c.tool_result);
    EXPECT_EQ(s->tool_result_text, c.result);
    EXPECT_EQ(s->tool_names, c.tools);
  }
}

TEST(Summarize, RandomAndTruncatedBodiesGiveErrorsNotCrashes) {
  const std::string kBodies[] = {
      R"({"model":"c","stream":true,"messages":[{"role":"user","content":[{"type":"tool_result","content":[{"type":"text","text":"x"}]}]}],"tools":[{"name":"Bash"}]})",
      R"({"model":"g","input":[{"type":"function_call_output","output":{"a":1}},{"role":"user","content":[1,null,{"text":5}]}]})",
  };
  std::mt19937 rng(7);
  int parsed = 0;
  for (const auto& body : kBodies) {
    for (Api api : {Api::anthropic, Api::chat, Api::responses}) {
      for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        if (summarize(api, body.substr(0, cut))) ++parsed;
      }
      for (int i = 0; i < 300; ++i) {
        std::string m = body;
        for (int e = 0; e < 3; ++e) m[rng() % m.size()] = "{}[]\",:0an \x01"[rng() % 12];
        if (auto s = summarize(api, m)) {
          ++parsed;
          (void)render(*s, default_choice(*s).reply);  // and whatever parsed renders
        }
      }
    }
  }
  EXPECT_GT(parsed, 0);
}

}  // namespace
