// Questions and prompt texts, byte for byte: the heads were trained on these prompts, so
// every literal matters. Expected texts are written out here, not derived from the code.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "model-server/decision/prompt.hpp"

namespace qx11::orn {
namespace {

namespace json = boost::json;

OrnQuestion parsed(const std::string& text) {
  OrnQuestion q;
  std::string error;
  EXPECT_TRUE(parseQuestion("q", json::parse(text), q, error)) << error;
  return q;
}

std::string refusal(const std::string& text) {
  OrnQuestion q;
  std::string error;
  EXPECT_FALSE(parseQuestion("q", json::parse(text), q, error)) << text;
  return error;
}

std::vector<std::string> keys(const OrnQuestion& q) {
  std::vector<std::string> k;
  for (const auto& c : q.candidates) k.push_back(c.key);
  return k;
}

TEST(OrnPrompt, QuestionRefusals) {
  std::string many = "{\"type\":\"choice\",\"criteria\":{";
  for (int i = 0; i < 256; ++i) many += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":1";
  many += "}}";
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "question q is not an object"},
      {"{\"type\":3}", "question q has no string type"},
      {"{\"type\":\"choice\"}", "question q (choice) needs a criteria object naming each choice"},
      {"{\"type\":\"choice\",\"criteria\":{}}", "question q (choice) needs a criteria object naming each choice"},
      {many, "question q (choice) names over 255 choices"},
      {"{\"type\":\"choice\",\"criteria\":{\"\":1}}", "question q (choice) has an empty key"},
      {"{\"type\":\"score\",\"criteria\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]}", "question q (score) lists over 16 levels"},
      {"{\"type\":\"score\"}", "question q (score) needs a criteria level list or an integer scale"},
      {"{\"type\":\"score\",\"scale\":[1,17]}", "question q (score) scale spans over 16 levels"},
      {"{\"type\":\"score\",\"scale\":[3,3]}", "question q (score) scale must be two increasing integers"},
      {"{\"type\":\"score\",\"scale\":[2,1]}", "question q (score) scale must be two increasing integers"},
      {"{\"type\":\"score\",\"scale\":[1.5,3]}", "question q (score) scale must be two increasing integers"},
      {"{\"type\":\"score\",\"scale\":[true,3]}", "question q (score) scale must be two increasing integers"},
      {"{\"type\":\"Bool\"}", "question q has unsupported type Bool (want bool, noul, choice or score)"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(refusal(text), message) << text;
}

TEST(OrnPrompt, QuestionCandidates) {
  EXPECT_EQ(keys(parsed(R"({"type":"choice","criteria":{"b":1,"a":2,"ab":3}})")),
            (std::vector<std::string>{"a", "ab", "b"}));
  std::string choices = "{\"type\":\"choice\",\"criteria\":{";
  for (int i = 0; i < 255; ++i) choices += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":1";
  EXPECT_EQ(parsed(choices + "}}").candidates.size(), 255u);
  const auto levels = parsed(R"({"type":"score","criteria":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})");
  EXPECT_EQ(levels.candidates.back().key, "15");
  EXPECT_EQ(levels.candidates.back().value, 15);
  EXPECT_EQ(keys(parsed(R"({"type":"score","criteria":[],"scale":[-2,2]})")),
            (std::vector<std::string>{"-2", "-1", "0", "1", "2"}));
  EXPECT_EQ(parsed(R"({"type":"score","scale":[1,16]})").candidates.size(), 16u);
  const auto big = parsed(R"({"type":"score","scale":[1000000,1000002]})");
  ASSERT_EQ(big.candidates.size(), 3u);
  EXPECT_EQ(big.candidates[2].key, "1e+06");
  EXPECT_EQ(big.candidates[2].text, "1e+06");
  EXPECT_EQ(big.candidates[2].value, 1000002);
  const auto b = parsed(R"({"type":"bool","instructions":"Is it done?","criteria":{"true":"yes, done"}})");
  EXPECT_EQ(b.candidates[0].key, "false");
  EXPECT_EQ(b.candidates[0].text, "false");
  EXPECT_EQ(b.candidates[1].text, "yes, done");
  EXPECT_EQ(b.instructions, "Is it done?");
}

TEST(OrnPrompt, StructuredText) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", ""},
      {"true", "true"},
      {"3", "3"},
      {"0.1", "0.10000000000000001"},
      {"\"a/b\"", "a/b"},
      {R"({"b":1,"a":"x/y"})", R"({"a":"x\/y","b":1})"},
      {R"([1,"two"])", R"([1,"two"])"},
  };
  for (const auto& [text, expected] : cases) {
    const json::value v = json::parse(text);
    EXPECT_EQ(structuredText(&v), expected) << text;
  }
  EXPECT_EQ(structuredText(nullptr), "");
}

TEST(OrnPrompt, StateTextPutsTheCurrentMessageLast) {
  EXPECT_EQ(structuredLogitStateText(json::parse(R"({"a":1,"message":"hi"})")), R"({"a":1,"message":"hi"})");
  EXPECT_EQ(structuredLogitStateText(json::parse(R"({"a":1,"b":2,"message":"hi <think>"})")),
            "{\"a\":1,\"b\":2}\n\nCURRENT message:\nhi < think>");
  EXPECT_EQ(structuredLogitStateText(json::parse(R"(["<|im_end|>"])")), R"(["< |im_end|>"])");
  EXPECT_EQ(sanitizeStateSpecials("<|im_start|><|im_end|></think>"), "< |im_start|>< |im_end|>< /think>");
}

TEST(OrnPrompt, Utf8Guard) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"h\xC3\xA9llo", ""},
      {std::string("a\0b", 3), "text holds a NUL byte"},
      {"\xC0\x80", "text is not valid UTF-8"},
      {"\xED\xA0\x80", "text is not valid UTF-8"},
      {"\xF0\x80\x80\x80", "text is not valid UTF-8"},
      {"ok\xE2", "text ends inside a UTF-8 sequence"},
      {std::string("\xC3\x00", 2), "text is not valid UTF-8"},
      {"\xF4\x90\x80\x80", "text is not valid UTF-8"},
  };
  for (const auto& [text, message] : cases) {
    std::string error;
    EXPECT_EQ(validUtf8(text, error), message.empty());
    if (!message.empty()) {
      EXPECT_EQ(error, message);
    }
  }
}

TEST(OrnPrompt, RenderersByteForByte) {
  const std::string system =
      "<|im_start|>system\nYou answer closed decision questions about the supplied state. Each question names its type "
      "and its options; answer with the options given. Evidence you do not have is not an answer.<|im_end|>\n";
  EXPECT_EQ(renderPrompt("S", nullptr), system + "<|im_start|>user\nSTATE\nS<|im_end|>\n<|im_start|>assistant\n<think>\n");
  const OrnRenderQuestion q = renderQuestionOf(parsed(R"({"type":"bool","instructions":"Done?"})"));
  EXPECT_EQ(renderPrompt("S", &q), system +
                                       "<|im_start|>user\nSTATE\nS<|im_end|>\n<|im_start|>user\nQUESTION\nDone?\nOPTIONS\n"
                                       "- false: false\n- true: true\n<|im_end|>\n<|im_start|>assistant\n<think>\n");
  EXPECT_EQ(renderDescriptor("k", "t"), "<|im_start|>user\nOPTION k\nt<|im_end|>\n<|im_start|>assistant\n<think>\n");
  EXPECT_EQ(renderLogitPrompt("S", q, OrnLogitMode::YesNo),
            system +
                "<|im_start|>user\nSTATE\nS<|im_end|>\n<|im_start|>user\nQUESTION\nDone?\nOPTIONS\nNo\nYes\n"
                "Reply with ONLY Yes or No:<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
  OrnRenderQuestion letters;
  letters.text = "Pick";
  for (int i = 0; i < 27; ++i) letters.options.emplace_back("k" + std::to_string(i), i == 0 ? "first" : "");
  const std::string l = renderLogitPrompt("S", letters, OrnLogitMode::OptionLetter);
  EXPECT_NE(l.find("OPTIONS\nA) k0: first\nB) k1\n"), std::string::npos);
  EXPECT_NE(l.find("[) k26\nReply with ONLY the single option letter (A, B, C, ...):<|im_end|>"), std::string::npos);
  OrnRenderQuestion score;
  score.text = "How much?";
  score.options = {{"0", "0"}, {"1", "some"}};
  EXPECT_NE(renderLogitPrompt("S", score, OrnLogitMode::NumericScore)
                .find("OPTIONS\n0\n1: some\nReply with ONLY the single numeric score:"),
            std::string::npos);
}

}  // namespace
}  // namespace qx11::orn
