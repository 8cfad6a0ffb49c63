// The Anthropic form of the loop's messages and the thinking level a model offers.
#include <gtest/gtest.h>

#include "anthropic_messages.hpp"
#include "app/command/command_failure.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;

std::vector<kc::Json> list(const std::string& text) {
  kc::Json doc;
  std::string error;
  EXPECT_TRUE(kc::parse_json(text, doc, error)) << error;
  return doc.items;
}

std::string convert(const std::string& messages, const std::string& provider = "anthropic") {
  try {
    auto r = NSR::convertToAnthropicMessages(list(messages), provider, "claude-x");
    kc::Json out = kc::Json::array();
    for (auto& m : r.messages) out.push(m);
    return "system=" + r.system + " messages=" + kc::write_json(out);
  } catch (const command::CommandFailure& f) {
    return f.what();
  }
}

const char* kPng = "iVBORw0KGgo=";

TEST(NativeAnthropic, RolesSystemAndMerging) {
  EXPECT_EQ(convert("[]"), "system= messages=[]");
  EXPECT_EQ(convert(R"([{"role":"system","content":"A"},{"content":"no role"},{"role":"assistant","content":"hi"},
      {"role":"system","content":"B"},{"role":"critic","content":"odd"},{"role":"user","content":""}])"),
            R"(system=A

B messages=[{"role":"assistant","content":[{"type":"text","text":"hi"}]},{"role":"user","content":[{"type":"text","text":"odd"}]}])");
  // Two results after two calls share one user message, and the next user text joins it.
  EXPECT_EQ(convert(R"([{"role":"assistant","pi_content":[{"type":"toolCall","id":"a","name":"ls","arguments":{}},
      {"type":"toolCall","id":"b","name":"pwd","arguments":{"x":1}}]},
      {"role":"tool","tool_call_id":"a","content":"one"},{"role":"tool","tool_call_id":"b","pi_content":[{"type":"text","text":"two"}]},
      {"role":"user","content":"next"}])"),
            R"(system= messages=[{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"ls","input":{}},)"
            R"({"type":"tool_use","id":"b","name":"pwd","input":{"x":1}}]},{"role":"user","content":[)"
            R"({"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"one"}],"is_error":false},)"
            R"({"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"two"}],"is_error":false},)"
            R"({"type":"text","text":"next"}]}])");
  // An empty journal list drops the message; none at all keeps its content.
  EXPECT_EQ(convert(R"([{"role":"assistant","pi_content":[],"content":"lost"},{"role":"tool","tool_call_id":"t","content":5}])"),
            R"(system= messages=[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":""}],"is_error":false}]}])");
}

TEST(NativeAnthropic, ThinkingReplay) {
  auto thinking = [](const std::string& origin, const std::string& block) {
    return convert(R"([{"role":"assistant",)" + origin + R"(,"pi_content":[)" + block + "]}]");
  };
  const std::string mine = R"("pi_provider":"anthropic","pi_api":"anthropic-messages")";
  const std::string signed_ = R"({"type":"thinking","thinking":"t","thinkingSignature":"sig","thoughtSignature":"x"})";
  EXPECT_EQ(thinking(mine, signed_),
            R"(system= messages=[{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"sig"}]}])");
  EXPECT_EQ(thinking(mine + R"(,"pi_model":"claude-x")", R"({"type":"thinking","thinkingSignature":"opaque","redacted":true})"),
            R"(system= messages=[{"role":"assistant","content":[{"type":"redacted_thinking","data":"opaque"}]}])");
  EXPECT_EQ(thinking(R"("pi_provider":"other","pi_api":"anthropic-messages")", signed_),
            R"(system= messages=[{"role":"assistant","content":[{"type":"text","text":"t"}]}])");
  EXPECT_EQ(thinking(mine + R"(,"pi_model":"claude-y")", R"({"type":"thinking","thinking":"","thinkingSignature":"s"})"),
            "system= messages=[]");
}

TEST(NativeAnthropic, ImagesAndFailures) {
  const std::string png = kPng;
  EXPECT_EQ(convert(R"([{"role":"tool","tool_call_id":"c1","is_error":true,"pi_content":[{"type":"text","text":"bad"},
      {"type":"image","mimeType":"image/png","data":")" + png + R"("}]},{"role":"tool","tool_call_id":"c2","is_error":true,
      "pi_content":[{"type":"image","mimeType":"image/png","data":")" + png + R"("}]}])"),
            R"(system= messages=[{"role":"user","content":[)"
            R"({"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"bad"}],"is_error":true},)"
            R"J({"type":"tool_result","tool_use_id":"c2","content":[{"type":"text","text":"(see attached image)"}],"is_error":true},)J"
            R"({"type":"text","text":"Images from tool result c1:"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                png + R"("}},)"
            R"({"type":"text","text":"Images from tool result c2:"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                png + R"("}}]}])");
  EXPECT_EQ(convert(R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,)" + png + R"("}}]}])"),
            R"(system= messages=[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                png + R"("}}]}])");

  const struct {
    const char* name;
    std::string messages, want;
  } kCases[] = {
      {"system not string", R"([{"role":"system","content":[]}])", "Invalid system message."},
      {"assistant block type", R"([{"role":"assistant","pi_content":[{"type":"image"}]}])", "Unsupported assistant block in session history."},
      {"assistant empty block", R"([{"role":"assistant","pi_content":[{}]}])", "Unsupported assistant block in session history."},
      {"assistant text", R"([{"role":"assistant","pi_content":[{"type":"text","text":1}]}])", "Invalid assistant text block."},
      {"tool call", R"([{"role":"assistant","pi_content":[{"type":"toolCall","id":"","name":"n","arguments":{}}]}])",
       "Invalid tool call in conversation."},
      {"no call id", R"([{"role":"tool","content":"x"}])", "Tool result is missing its call ID."},
      {"result block", R"([{"role":"tool","tool_call_id":"c","pi_content":[{"type":"toolCall"}]}])", "Unsupported tool result content."},
      {"result text", R"([{"role":"tool","tool_call_id":"c","pi_content":[{"type":"text"}]}])", "Invalid tool result text."},
      {"result image type", R"([{"role":"tool","tool_call_id":"c","pi_content":[{"type":"image","mimeType":"image/bmp","data":"AAAA"}]}])",
       "Invalid tool result image."},
      {"result image base64", R"([{"role":"tool","tool_call_id":"c","pi_content":[{"type":"image","mimeType":"image/png","data":"AA AA"}]}])",
       "Invalid tool result image."},
      {"part type", R"([{"role":"user","content":[{"type":"audio"}]}])", "Unsupported conversation content for Anthropic."},
      {"text part", R"([{"role":"user","content":[{"type":"text","text":null}]}])", "Invalid text content."},
      {"not a data URL", R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/y.png"}}]}])", "Unsupported image content."},
      {"no base64", R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png,AAAA"}}]}])", "Unsupported image encoding."},
      {"bmp", R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/bmp;base64,AAAA"}}]}])",
       "Invalid or unsupported image attachment."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(c.messages), c.want);
  }
}

TEST(NativeThinking, Levels) {
  const struct {
    const char* requested;
    const char* model;
    const char* want;
  } kCases[] = {
      {"medium", R"({})", "off"},
      {"xhigh", R"({"reasoning":true})", "high"},
      {"xhigh", R"({"reasoning":true,"thinkingLevelMap":{"xhigh":"x"}})", "xhigh"},
      {"minimal", R"({"reasoning":true,"thinkingLevelMap":{"minimal":null,"low":null}})", "medium"},
      {"off", R"({"reasoning":true,"thinkingLevelMap":{"off":null}})", "minimal"},
      {"extreme", R"({"reasoning":true})", "off"},
      {"max", R"({"reasoning":true,"thinkingLevelMap":{"high":null,"medium":null}})", "low"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.requested) + " " + c.model);
    kc::Json model;
    std::string error;
    ASSERT_TRUE(kc::parse_json(c.model, model, error));
    EXPECT_EQ(NSR::effectiveThinking(c.requested, model), c.want);
  }
}

TEST(NativeMessageHelpers, TextMarkersAndNames) {
  auto messages = list(R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url"},{"type":"text","text":"b"}]},
      {"role":"system","content":"x <brisel_grounding> y"}])");
  EXPECT_EQ(NSR::extractText(messages[0].find("content")), "a\nb");
  EXPECT_EQ(NSR::extractText(nullptr), "");
  EXPECT_TRUE(NSR::hasSystemMarker(messages, "<brisel_grounding>"));
  EXPECT_FALSE(NSR::hasSystemMarker(messages, "<kestrum_work_state>"));
  EXPECT_EQ(NSR::declarationNames(list(R"([{"function":{"name":"read"}},{"type":"function"}])")),
            (std::vector<std::string>{"read", ""}));
}

}  // namespace
}  // namespace velinto::native
