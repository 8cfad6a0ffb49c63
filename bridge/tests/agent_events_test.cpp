// The agents' event lines as answer pieces, conversation ids, errors and usage; the usage
// accounting across the answers of one turn; a fuzz pass over the line reader.
#include "bridge/agent_events.hpp"

#include <gtest/gtest.h>

#include <random>

namespace bridge {
namespace {

struct Run {
  std::string text, reasoning;
  bool terminal = false;
};

Run feed(AgentEventReader& r, std::initializer_list<const char*> lines) {
  Run out;
  for (const char* l : lines) {
    auto v = parse_json(l);
    EXPECT_TRUE(v) << l;
    std::vector<Piece> pieces;
    out.terminal = apply_agent_event_line(r, *v, pieces);
    for (auto& p : pieces) (p.kind == Piece::text ? out.text : out.reasoning) += p.value + "|";
  }
  return out;
}

TEST(BridgeAgentEvents, ClaudeStreamingAndWholeMessages) {
  AgentEventReader r{"claude"};
  auto run = feed(r, {R"({"type":"system","session_id":"s1"})",
                      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}}})",
                      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}}})",
                      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hi"}]}})",
                      R"({"type":"result","subtype":"success","result":"Hi"})"});
  EXPECT_EQ(run.text, "Hi|");
  EXPECT_EQ(run.reasoning, "hm|");
  EXPECT_TRUE(run.terminal);
  EXPECT_EQ(r.conversation_id, "s1");

  AgentEventReader whole{"claude"};
  run = feed(whole, {R"({"type":"assistant","message":{"content":[{"type":"text","text":"A"},{"type":"text","text":"B"}]}})",
                     R"({"type":"assistant","message":{"content":[{"type":"text","text":"C"}]}})",
                     R"({"type":"result","subtype":"success","result":"ABC"})"});
  EXPECT_EQ(run.text, "A|");

  const struct {
    const char* line;
    std::string error;
  } kErrors[] = {
      {R"({"type":"result","subtype":"error_max_turns","errors":["a",1,"b"]})", "a; b"},
      {R"({"type":"result","subtype":"error_x"})", "claude error (error_x)"},
      {R"({"type":"result","is_error":true,"result":"boom"})", "boom"},
  };
  for (const auto& e : kErrors) {
    AgentEventReader er{"claude"};
    auto r2 = feed(er, {e.line});
    EXPECT_TRUE(r2.terminal);
    EXPECT_EQ(er.error_message, e.error);
  }
  AgentEventReader ok{"claude"};
  feed(ok, {R"({"type":"result","subtype":"done","result":""})"});
  EXPECT_FALSE(ok.error_message);
}

TEST(BridgeAgentEvents, CursorSnapshotsAndThinking) {
  AgentEventReader r{"cursor"};
  auto run = feed(r, {R"({"type":"assistant","message":{"content":"X"}})", R"({"type":"assistant","message":{"content":"XY"}})",
                      R"({"type":"assistant","message":{"content":"XY"}})", R"({"type":"assistant","message":{"content":"Z"}})",
                      R"({"type":"thinking","text":"ab"})", R"({"type":"thinking","text":"abc"})"});
  EXPECT_EQ(run.text, "X|Y|Z|");
  EXPECT_EQ(r.cursor_answer, "XYZ");
  EXPECT_EQ(run.reasoning, "ab|c|");
  AgentEventReader e{"cursor"};
  EXPECT_TRUE(feed(e, {R"({"type":"result","subtype":"failed"})"}).terminal);
  EXPECT_EQ(e.error_message, "cursor status=failed");
}

TEST(BridgeAgentEvents, CodexItemsAndFailures) {
  AgentEventReader r{"codex"};
  auto run = feed(r, {R"({"type":"thread.started","thread_id":"t1"})",
                      R"({"type":"item.updated","item":{"type":"agent_message","text":"X"}})",
                      R"({"type":"item.updated","item":{"type":"agent_message","text":"XY"}})",
                      R"({"type":"item.completed","item":{"type":"agent_message","text":"XY"}})",
                      R"({"type":"item.completed","item":{"type":"error","message":"warn"}})"});
  EXPECT_EQ(run.text, "X|Y|");
  EXPECT_FALSE(run.terminal);
  EXPECT_EQ(r.error_message, "warn");
  EXPECT_EQ(r.result_text, "XY");
  AgentEventReader warned{"codex"};
  feed(warned, {R"({"type":"item.completed","item":{"type":"error","message":"Model metadata for `x` not found."}})",
                R"({"type":"turn.completed"})"});
  EXPECT_FALSE(warned.error_message);  // a completed turn is a success
  EXPECT_TRUE(feed(r, {R"({"type":"turn.failed"})"}).terminal);
  EXPECT_EQ(r.error_message, "codex turn.failed");
  AgentEventReader u{"codex"};
  feed(u, {R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":4,"output_tokens":3,"reasoning_output_tokens":2}})"});
  EXPECT_EQ(json_text(u.usage),
            R"({"completion_tokens":3,"completion_tokens_details":{"reasoning_tokens":2},"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":4},"total_tokens":13})");
}

TEST(BridgeAgentEvents, AgyStepsResultAndForeignLines) {
  AgentEventReader r{"agy"};
  auto run = feed(r, {R"({"event":"step_update","step_update":{"conversation_id":"c9","thinking_delta":7,"thought_delta":"t"}})",
                      R"({"event":"step_update","step_update":{"step_type":"agent_response","text_delta":"A"}})",
                      R"({"event":"result","result":{"status":"FAILED"}})"});
  EXPECT_EQ(run.text, "A|");
  EXPECT_EQ(run.reasoning, "");  // thinking_delta wins even when it is not a string
  EXPECT_TRUE(run.terminal);
  EXPECT_EQ(r.error_message, "agy status=FAILED");
  EXPECT_EQ(r.conversation_id, "c9");
  AgentEventReader foreign{"claude"};
  EXPECT_EQ(feed(foreign, {R"({"type":"item.completed","item":{"type":"agent_message","text":"x"}})"}).text, "");
}

TEST(BridgeUsage, AccumulatorAndPerAnswerDelta) {
  UsageAccumulator acc;
  acc.record_model_call_usage("m1", claude_usage_counters(*parse_json(R"({"input_tokens":10,"cache_read_input_tokens":200,"cache_creation_input_tokens":5,"output_tokens":7})")));
  acc.record_model_call_usage("m1", claude_usage_counters(*parse_json(R"({"input_tokens":10,"output_tokens":9})")));
  acc.update_output_tokens(3);  // smaller: nothing changes
  auto u = acc.build_usage_object();
  EXPECT_EQ(json_text(u),
            R"({"completion_tokens":9,"prompt_tokens":10,"run":{"cache_write_tokens":0,"cached_tokens":0,"completion_tokens":9,"model_calls":1,"prompt_tokens":10,"reasoning_tokens":0},"total_tokens":19})");
  json::value baseline = nullptr;
  auto first = take_usage_delta(u, baseline);
  EXPECT_EQ(pointer(first, "/run/model_calls")->as_uint64(), 1u);
  // No new model call since: only the run delta, all zero.
  auto again = take_usage_delta(u, baseline);
  EXPECT_EQ(json_text(again),
            R"({"run":{"cache_write_tokens":0,"cached_tokens":0,"completion_tokens":0,"model_calls":0,"prompt_tokens":0,"reasoning_tokens":0}})");
  acc.record_model_call_usage("m2", {5, 0, 0, 2, 0});
  auto next = take_usage_delta(acc.build_usage_object(), baseline);
  EXPECT_EQ(pointer(next, "/run/prompt_tokens")->as_uint64(), 5u);
  EXPECT_EQ(pointer(next, "/prompt_tokens")->as_uint64(), 5u);
  json::value cursor_usage = normalize_usage(*parse_json(R"({"input_tokens":-3,"output_tokens":12.0})"));
  EXPECT_EQ(json_text(take_usage_delta(cursor_usage, baseline)), R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})");
  auto agy = agy_usage_counters(*parse_json(R"({"input_tokens":100,"cache_read_tokens":60,"output_tokens":20,"thinking_tokens":9,"cache_creation_input_tokens":4})"));
  EXPECT_EQ(agy.prompt, 160u);
  EXPECT_EQ(agy.cache_write, 0u);
  EXPECT_EQ(agy.reasoning, 9u);
}

TEST(BridgeAgentEvents, FuzzedLinesNeverCrash) {
  const char* seeds[] = {
      R"({"type":"stream_event","session_id":"s","event":{"type":"message_start","message":{"id":"m","usage":{"input_tokens":1}}}})",
      R"({"event":"step_update","step_update":{"usage":{"input_tokens":1},"step_index":[1],"step_type":"agent_response","text_delta":"a"}})",
      R"({"type":"item.updated","item":{"id":"i","type":"reasoning","text":"r"}})",
      R"({"type":"result","subtype":"success","usage":{"input_tokens":1},"result":"x"})"};
  std::mt19937 rng(11);
  for (const char* backend : {"claude", "cursor", "codex", "agy"})
    for (const char* seed : seeds) {
      std::string s(seed);
      for (size_t cut = 0; cut <= s.size(); ++cut)
        for (int m = 0; m < 2; ++m) {
          std::string t = s.substr(0, cut);
          if (m && !t.empty()) t[rng() % t.size()] = static_cast<char>(rng() % 128);
          auto v = parse_json(t);
          if (!v) continue;
          AgentEventReader r{backend};
          std::vector<Piece> pieces;
          (void)apply_agent_event_line(r, *v, pieces);
        }
    }
}

}  // namespace
}  // namespace bridge
