// Strict parsing of whole answers and stream events of both API styles.
#include <gtest/gtest.h>

#include <random>

#include "model_response.hpp"

namespace velinto::native {
namespace {

using NativeSessionRuntime::parseCompletion;

std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const JsonReadFailure&) {
    return "json";
  } catch (const command::CommandFailure& e) {
    return e.what();
  }
  return "";
}

TEST(NativeParseCompletion, OpenAIBodies) {
  const std::string invalid = "Provider p sent an invalid chat completion.";
  auto body = [](const std::string& message, const std::string& extra = "") {
    return R"({"object":"chat.completion","model":"m1","choices":[{"index":0,"message":)" + message +
           R"(,"finish_reason":"stop"}])" + extra + "}";
  };
  const struct {
    const char* name;
    std::string body, want;
  } kCases[] = {
      {"dated model alias", R"({"object":"chat.completion","model":"m1-2025","choices":[{"message":{"role":"assistant","content":"x"}}]})", invalid},
      {"two choices", R"({"object":"chat.completion","model":"m1","choices":[{"message":{"role":"assistant"}},{"message":{"role":"assistant"}}]})", invalid},
      {"wrong object", R"({"object":"chat.completion.chunk","model":"m1","choices":[{"message":{"role":"assistant"}}]})", invalid},
      {"numeric content", body(R"({"role":"assistant","content":5})"), invalid},
      {"user role", body(R"({"role":"user","content":"x"})"), invalid},
      {"tool call without arguments", body(R"({"role":"assistant","tool_calls":[{"id":"c","function":{"name":"n"}}]})"), invalid},
      {"array body", "[1]", invalid},
      {"not json", "{\"object\":", "json"},
      {"good", body(R"({"role":"assistant","content":"hi"})"), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf([&] { parseCompletion(c.body, "p", "m1", false); }), c.want);
  }

  auto r = parseCompletion(
      body(R"({"role":"assistant","content":null,"reasoning_content":"think","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]})",
           R"(,"usage":{"prompt_tokens":3,"completion_tokens":4})"),
      "p", "m1", false);
  EXPECT_EQ(r.textBuffer, "");
  EXPECT_EQ(r.thinkingByIndex.at(0), (StreamedThinkingBlock{"think", "reasoning_content", false}));
  EXPECT_EQ(r.toolCallsByIndex.at(0), (StreamedToolCall{"c1", "read", R"({"path":"a"})"}));
  EXPECT_EQ(r.usageData, R"({"prompt_tokens":3,"completion_tokens":4})");
  EXPECT_EQ(r.finishReason, "stop");
  EXPECT_FALSE(r.thinkingDurationMs);

  // A whole body's "reasoning" is not read; tool_calls null is none.
  r = parseCompletion(body(R"({"role":"assistant","content":"a","reasoning":"r","tool_calls":null})"), "p", "m1", false);
  EXPECT_TRUE(r.thinkingByIndex.empty());
  EXPECT_TRUE(r.toolCallsByIndex.empty());
  EXPECT_FALSE(r.usageData);
}

TEST(NativeParseCompletion, AnthropicBodies) {
  const std::string invalid = "Provider p sent an invalid chat completion.";
  auto body = [](const std::string& content) {
    return R"({"type":"message","role":"assistant","model":"c1","stop_reason":"tool_use","content":)" + content + "}";
  };
  const struct {
    const char* name;
    std::string body, want;
  } kCases[] = {
      {"server tool block", body(R"([{"type":"server_tool_use","id":"x"}])"), "Unsupported Anthropic content block server_tool_use."},
      {"block without type", body(R"([{"text":"x"}])"), "Unsupported Anthropic content block unknown."},
      {"thinking without signature", body(R"([{"type":"thinking","thinking":"t"}])"), invalid},
      {"tool_use input not object", body(R"([{"type":"tool_use","id":"i","name":"n","input":[]}])"), invalid},
      {"content not array", body(R"("hi")"), invalid},
      {"wrong type", R"({"type":"msg","role":"assistant","model":"c1","content":[]})", invalid},
      {"empty content", body("[]"), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf([&] { parseCompletion(c.body, "p", "c1", true); }), c.want);
  }
  auto r = parseCompletion(body(R"([{"type":"thinking","thinking":"hm","signature":"sig"},{"type":"redacted_thinking","data":"opaque"},
      {"type":"text","text":"hello"},{"type":"tool_use","id":"t1","name":"ls","input":{}}])"),
                           "p", "c1", true);
  EXPECT_EQ(r.thinkingByIndex.at(0), (StreamedThinkingBlock{"hm", "sig", false}));
  EXPECT_EQ(r.thinkingByIndex.at(1), (StreamedThinkingBlock{"", "opaque", true}));
  EXPECT_EQ(r.textByIndex.at(2), "hello");
  EXPECT_EQ(r.toolCallsByIndex.at(3), (StreamedToolCall{"t1", "ls", "{}"}));
  EXPECT_EQ(r.finishReason, "tool_use");
  EXPECT_EQ(r.textBuffer, "");
}

StreamedModelResponse streamed(const std::vector<std::string>& payloads, bool anthropic) {
  ModelStreamState s;
  for (const auto& p : payloads) s.apply(p, anthropic, "p");
  return s.finish();
}

TEST(NativeStreamEvents, AnthropicEvents) {
  auto r = streamed({R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1}}})",
                     R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})",
                     R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"a"}})",
                     R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s1"}})",
                     R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"new"}})",
                     R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t","name":"ls","input":{}}})",
                     R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})",
                     R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":":1}"}})",
                     R"({"type":"ping"})",
                     R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":25}})"},
                    true);
  EXPECT_EQ(r.thinkingByIndex.at(0), (StreamedThinkingBlock{"a", "s1", false}));
  EXPECT_EQ(r.textByIndex.at(1), "new");  // a delta without its start creates the entry
  EXPECT_EQ(r.toolCallsByIndex.at(2), (StreamedToolCall{"t", "ls", R"({"a":1})"}));
  EXPECT_EQ(r.finishReason, "tool_use");
  EXPECT_EQ(r.usageData, R"({"input_tokens":10,"output_tokens":25})");

  EXPECT_FALSE(streamed({R"({"type":"ping"})"}, true).usageData);

  ModelStreamState s;
  EXPECT_TRUE(s.apply(R"({"type":"message_stop"})", true, "p").completes);
  auto signals = s.apply(R"({"type":"content_block_delta","index":4,"delta":{"type":"text_delta","text":""}})", true, "p");
  EXPECT_FALSE(signals.answerBegan);
}

TEST(NativeStreamEvents, Failures) {
  const struct {
    const char* name;
    bool anthropic;
    std::string payload, want;
  } kCases[] = {
      {"array payload", false, "[1,2]", "Provider p sent an invalid stream event."},
      {"truncated payload", false, R"({"choices":[)", "json"},
      {"error object", true, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "Provider stream error: Overloaded"},
      {"error string is ordinary", false, R"({"error":"x","choices":[]})", ""},
      {"input delta without block", true, R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{"}})",
       "Tool input delta without a tool block."},
      {"signature without block", true, R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})",
       "Thinking delta without a thinking block."},
      {"server tool start", true, R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use"}})",
       "Unsupported Anthropic content block server_tool_use."},
      {"start without type", true, R"({"type":"content_block_start","index":0,"content_block":{}})",
       "Unsupported Anthropic content block unknown."},
      {"odd delta", true, R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta"}})",
       "Unsupported Anthropic content delta citations_delta."},
      {"start without index is ignored", true, R"({"type":"content_block_start","content_block":{"type":"bogus"}})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ModelStreamState s;
    EXPECT_EQ(failureOf([&] { s.apply(c.payload, c.anthropic, "p"); }), c.want);
  }
}

TEST(NativeStreamEvents, OpenAIToolFragments) {
  auto chunk = [](const std::string& delta, const std::string& finish = "null") {
    return R"({"choices":[{"index":0,"delta":)" + delta + R"(,"finish_reason":)" + finish + "}]}";
  };
  auto r = streamed({chunk(R"({"tool_calls":[{"id":"a","function":{"name":"re","arguments":"{"}}]})"),
                     chunk(R"({"tool_calls":[{"function":{"name":"ad","arguments":"}"}}]})"),
                     chunk(R"({"tool_calls":[{"id":"b","function":{"name":"ls","arguments":""}}]})", "\"tool_calls\""),
                     chunk("{}")},
                    false);
  ASSERT_EQ(r.toolCallsByIndex.size(), 2u);
  EXPECT_EQ(r.toolCallsByIndex.at(0), (StreamedToolCall{"a", "read", "{}"}));
  EXPECT_EQ(r.toolCallsByIndex.at(1), (StreamedToolCall{"b", "ls", ""}));
  EXPECT_EQ(r.finishReason, "tool_calls");  // a later null keeps it

  r = streamed({chunk(R"({"tool_calls":[{"index":3,"id":"x","function":{"name":"n"}}]})"),
                chunk(R"({"tool_calls":[{"index":3,"id":"y","function":{"arguments":"{}"}}]})"),
                chunk(R"({"reasoning":"r1"})"), chunk(R"({"reasoning_content":"r2","reasoning":"no"})"),
                chunk(R"({"reasoning_content":"","reasoning":"skipped"})")},
               false);
  EXPECT_EQ(r.toolCallsByIndex.at(3), (StreamedToolCall{"y", "n", "{}"}));
  EXPECT_EQ(r.thinkingByIndex.at(0), (StreamedThinkingBlock{"r1r2", "reasoning_content", false}));

  // Usage arrives in the last, choice-less chunk.
  r = streamed({chunk(R"({"content":"hi"})", "\"stop\""), R"({"choices":[],"usage":{"prompt_tokens":1}})"}, false);
  EXPECT_EQ(r.textBuffer, "hi");
  EXPECT_EQ(r.usageData, R"({"prompt_tokens":1})");
}

// Random and cut payloads either apply or fail with a sentence; nothing crashes.
TEST(NativeStreamEvents, RandomAndTruncatedPayloads) {
  const std::string seeds[] = {
      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"n","input":{"a":[1,{"b":null}]}}})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"x","arguments":"{}"}}]},"finish_reason":null}]})",
      R"({"type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"\u00e9\ud83d\ude00"}]})"};
  std::mt19937 rng(7);
  for (const auto& seed : seeds) {
    for (std::size_t cut = 0; cut <= seed.size(); ++cut) {
      std::string p = seed.substr(0, cut);
      for (bool anthropic : {false, true}) {
        ModelStreamState s;
        try {
          s.apply(p, anthropic, "p");
          parseCompletion(p, "p", "m", anthropic);
        } catch (const command::CommandFailure&) {
        }
      }
    }
    for (int i = 0; i < 300; ++i) {
      std::string p = seed;
      for (int k = 0; k < 4; ++k) p[rng() % p.size()] = static_cast<char>(rng() % 256);
      ModelStreamState s;
      try {
        s.apply(p, true, "p");
        s.apply(p, false, "p");
      } catch (const command::CommandFailure&) {
      }
    }
  }
}

}  // namespace
}  // namespace velinto::native
