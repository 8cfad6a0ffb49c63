#include <gtest/gtest.h>

#include "context/context.hpp"
#include "test_support.hpp"

using kc::Json;
using kctest::parse;
using kctest::fixture;
using kctest::take;
using kctest::TempDir;

namespace {

std::vector<kc::ResolvedEntry> branch_of(std::string_view array_text) {
  std::vector<kc::ResolvedEntry> out;
  kc::Error err;
  EXPECT_TRUE(kc::resolve_branch_from_json(parse(array_text), out, err));
  return out;
}

kc::ContextBuild build(std::string_view array_text, bool materialize, const kc::ContextOptions& opts = {}) {
  kc::ContextBuild b;
  kc::Error err;
  kc::SessionIndex index;
  kc::build_context_from_branch(index, branch_of(array_text), opts, b, err, materialize);
  return b;
}

}  // namespace

TEST(Measures, ContentTextLengthImages) {
  Json three = parse(R"([{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":"b"}])");
  EXPECT_EQ(kc::content_text(&three), "a\n\nb");
  EXPECT_EQ(kc::content_text_length(&three), 4);
  Json two = parse(R"([{"type":"text","text":""},{"type":"text","text":"b"}])");
  EXPECT_EQ(kc::content_text(&two), "b");
  EXPECT_EQ(kc::content_chars(&two), 1);
  EXPECT_EQ(kc::content_text_length(&two), 2);
  Json odd = parse(R"([{"type":"Text","text":"x"},{"type":"text","text":5},{"type":"image","d":1},{"type":"image"},"image"])");
  EXPECT_EQ(kc::content_text(&odd), "");
  EXPECT_EQ(kc::content_images(&odd), 2);
  Json obj = parse("{}");
  EXPECT_EQ(kc::content_text(&obj), "");
  EXPECT_EQ(kc::content_text(nullptr), "");
}

TEST(Measures, MessageCostTable) {
  std::string big(200000, 'x');
  const struct {
    const char* name;
    std::string message;
    std::uint64_t limit;
    std::int64_t chars, images, tool_chars;
  } kCases[] = {
      {"user", R"({"role":"user","content":"hello"})", 160000, 29, 0, 0},
      {"no role", R"({"content":"hello"})", 160000, 29, 0, 0},
      {"big tool result capped", R"({"role":"toolResult","content":")" + big + "\"}", 160000, 120096, 0, 200000},
      {"big tool result no cap", R"({"role":"toolResult","content":")" + big + "\"}", 0, 200032, 0, 200000},
      {"excluded bash", R"({"role":"bashExecution","command":"ls","output":"x","excludeFromContext":true})", 1, 0, 0, 0},
      {"bash exclude as string", R"({"role":"bashExecution","command":"ls","output":"x","excludeFromContext":"true"})", 1, 35, 0, 0},
      {"assistant tool call", R"({"role":"assistant","content":[{"type":"toolCall","arguments":{}},{"type":"image"}]})", 1,
       32 + 24 + 2, 0, 0},
      {"assistant thinking and name", R"({"role":"assistant","content":[{"type":"thinking","thinking":"abc"},{"type":"toolCall","name":"read"}]})", 1,
       32 + 3 + 24 + 4, 0, 0},
      {"user image", R"({"role":"user","content":[{"type":"image"}]})", 1, 24, 1200, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    kc::MessageCost cost = kc::message_cost(parse(c.message), c.limit);
    EXPECT_EQ(cost.chars, c.chars);
    EXPECT_EQ(cost.image_tokens, c.images);
    EXPECT_EQ(cost.tool_result_chars, c.tool_chars);
  }
}

TEST(Measures, CapOversizedToolOutput) {
  std::string marker8 = "\n\n[... truncated oversized tool output (8 chars) for context safety ...]\n\n";
  EXPECT_EQ(kc::cap_oversized_tool_output("abcdefgh", 8), "abcd" + marker8 + "gh");
  EXPECT_EQ(kc::cap_oversized_tool_output("abcdefgh", 9), "abcdefgh");
  EXPECT_EQ(kc::cap_oversized_tool_output("abcdefgh", 0), "abcdefgh");
  EXPECT_EQ(kc::cap_oversized_tool_output("ab", 1),
            "\n\n[... truncated oversized tool output (2 chars) for context safety ...]\n\n");
  EXPECT_EQ(kc::cap_oversized_tool_output("", 1), "");
}

TEST(ContextOptions, ParsingTable) {
  const struct {
    const char* name;
    const char* doc;
    bool ok;
    std::string message;
    std::int64_t limit, prompt;
  } kCases[] = {
      {"defaults", "{}", true, "", 160000, 0},
      {"array", "[]", false, "options_json must be a JSON object", 0, 0},
      {"number", "5", false, "options_json must be a JSON object", 0, 0},
      {"rounded limit", R"({"toolResultLimitChars":1500.5})", true, "", 1501, 0},
      {"negative limit", R"({"toolResultLimitChars":-3.5})", true, "", -4, 0},
      {"limit as string", R"({"toolResultLimitChars":"10"})", true, "", 160000, 0},
      {"negative prompt", R"({"systemPromptChars":-10})", true, "", 160000, 0},
      {"prompt tokens", R"({"systemPromptTokens":100})", true, "", 160000, 400},
      {"prompt chars win", R"({"systemPromptChars":50,"systemPromptTokens":100})", true, "", 160000, 50},
      {"prompt chars 0", R"({"systemPromptChars":0,"systemPromptTokens":100})", true, "", 160000, 400},
      {"bad action", R"({"salience":{"Read":"skip"}})", false, "salience action for Read must be keep, fold or drop", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    kc::ContextOptions o;
    kc::Error err;
    Json doc = parse(c.doc);
    EXPECT_EQ(kc::parse_context_options(&doc, o, err), c.ok);
    if (!c.ok) {
      EXPECT_EQ(err.code, "invalid_options");
      EXPECT_EQ(err.message, c.message);
      continue;
    }
    EXPECT_EQ(o.tool_result_limit_chars, c.limit);
    EXPECT_EQ(o.system_prompt_chars, c.prompt);
  }
  kc::ContextOptions o;
  kc::Error err;
  Json doc = parse(R"({"salience":{"ReAd":"FOLD","read":"drop","x":5},"stripThoughtSignatures":"no"})");
  ASSERT_TRUE(kc::parse_context_options(&doc, o, err));
  EXPECT_EQ(o.salience_actions.at("read"), "drop");
  EXPECT_EQ(o.salience_actions.count("x"), 0u);
  EXPECT_TRUE(o.strip_thought_signatures);
}

TEST(ContextBuilder, EmptyAndSingleMessage) {
  kc::ContextOptions opts;
  opts.system_prompt_chars = 100;
  auto b = build("[]", true, opts);
  EXPECT_EQ(b.context_chars, 100);
  EXPECT_EQ(b.estimated_tokens, 25);
  b = build("[]", true);
  EXPECT_EQ(b.estimated_tokens, 1);
  b = build(R"([{"type":"message","id":"u","message":{"role":"user","content":"hello"},"timestamp":"1970-01-01T00:00:01.000Z"}])", true);
  EXPECT_EQ(b.context_chars, 29);
  EXPECT_EQ(b.estimated_tokens, 7);
  EXPECT_EQ(kc::write_json(b.messages), R"([{"role":"user","content":"hello","timestamp":1000}])");
}

TEST(ContextBuilder, CompactionSelectionEditsAndSystemMessages) {
  const char* branch = R"([
    {"type":"context_edit","id":"e0","targetId":"k1","replacement":null},
    {"type":"message","id":"old","message":{"role":"user","content":"old"}},
    {"type":"message","id":"k1","message":{"role":"user","content":"kept"}},
    {"type":"message","id":"sys","message":{"role":"system","content":"sys"}},
    {"type":"compaction","id":"c0","summary":"first","firstKeptEntryId":"old"},
    {"type":"compaction","id":"c1","summary":"0123456789","firstKeptEntryId":"k1","tokensBefore":10.5,
     "systemMessage":{"role":"system","content":"abc"}},
    {"type":"message","id":"sys2","message":{"role":"system","content":"s2"}},
    {"type":"context_edit","id":"e1","targetId":"a","replacement":{"content":"replaced"}},
    {"type":"message","id":"a","message":{"role":"assistant","provider":"p","model":"m","content":"orig"}},
    {"type":"branch_summary","id":"b0","summary":""},
    {"type":"branch_summary","id":"b1","summary":"0123456789","fromId":"x"},
    {"type":"message","id":"bash","message":{"role":"bashExecution","command":"ls","output":"o","excludeFromContext":true}}
  ])";
  auto b = build(branch, true);
  std::vector<std::string> roles;
  for (auto& m : b.messages.items) roles.push_back(kc::string_field(m, "role", ""));
  // The edit before the kept range has no effect; k1 is kept; the system message in the
  // kept range and the earlier compaction are left out.
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "compactionSummary", "user", "system", "assistant", "branchSummary"}));
  EXPECT_EQ(kc::write_json(b.compaction), R"({"entryId":"c1","tokensBefore":11,"summaryChars":10})");
  EXPECT_EQ(kc::write_json(*b.messages.items[4].find("content")), R"([{"type":"text","text":"replaced"}])");
  EXPECT_EQ(b.messages.items[1].find("tokensBefore")->number, 11);
  // chars: system 3+24, summary 10+96, user "kept" 4+24, sys2 2+24, assistant 8+32, branch 10+106-10...
  std::int64_t want = (3 + 24) + (10 + 96) + (4 + 24) + (2 + 24) + (8 + 32) + (10 + 96);
  EXPECT_EQ(b.context_chars, want);
  auto m = build(branch, false);
  EXPECT_EQ(m.context_chars, want);
  EXPECT_TRUE(m.messages.items.empty());

  auto none = build(R"([{"type":"message","id":"x","message":{"role":"user","content":"x"}},
                        {"type":"compaction","id":"c","firstKeptEntryId":"zz"},
                        {"type":"message","id":"y","message":{"role":"user","content":"y"}}])", true);
  EXPECT_EQ(none.messages.items.size(), 2u);
  EXPECT_EQ(none.messages.items[0].find("summary")->text, "");
  EXPECT_EQ(none.context_chars, 96 + 25);
}

TEST(ContextBuilder, ModelThinkingAndSignatures) {
  const char* branch = R"([
    {"type":"thinking_level_change","id":"t","thinkingLevel":"high"},
    {"type":"model_change","id":"m","provider":"Auto","modelId":"router"},
    {"type":"message","id":"a","message":{"role":"assistant","provider":"OpenAI","model":"x",
      "content":[{"type":"text","text":"hi","thoughtSignature":"s","thought_signature":"t","textSignature":"u"}]}}
  ])";
  kc::ContextOptions opts;
  opts.target_provider = "openai";
  auto b = build(branch, true, opts);
  EXPECT_EQ(b.thinking_level, "high");
  EXPECT_EQ(kc::write_json(b.model), R"({"provider":"Auto","modelId":"router"})");
  EXPECT_NE(b.messages.items[0].find("content")->items[0].find("thoughtSignature"), nullptr);
  opts.target_provider = "anthropic";
  b = build(branch, true, opts);
  EXPECT_EQ(kc::write_json(b.messages.items[0].find("content")->items[0]), R"({"type":"text","text":"hi"})");
  opts.strip_thought_signatures = false;
  b = build(branch, true, opts);
  EXPECT_NE(b.messages.items[0].find("content")->items[0].find("textSignature"), nullptr);
}

TEST(ContextBuilder, ToolResultsCapAndSalience) {
  std::string big(200000, 'x');
  std::string branch = R"([{"type":"message","id":"r1","message":{"role":"toolResult","toolName":"Read","content":")" + big +
                       R"("}},{"type":"message","id":"r2","message":{"role":"toolResult","toolName":"bash","content":""}},
                           {"type":"message","id":"r3","message":{"role":"toolResult","toolName":"grep","content":[{"type":"text","text":"abcdef"},{"type":"image","d":1}]}}])";
  kc::ContextOptions opts;
  auto b = build(branch, true, opts);
  const std::string& text = b.messages.items[0].find("content")->items[0].find("text")->text;
  EXPECT_EQ(text.substr(0, 80000), big.substr(0, 80000));
  EXPECT_EQ(text.size(), 80000 + 40000 + std::string("\n\n[... truncated oversized tool output (200000 chars) for context safety ...]\n\n").size());
  EXPECT_EQ(kc::write_json(*b.messages.items[1].find("content")), "[]");
  EXPECT_EQ(b.chars_before, 200006);
  EXPECT_EQ(b.keep_count, 3);

  opts.salience_actions = {{"read", "drop"}, {"bash", "drop"}, {"grep", "fold"}};
  opts.salience_keep_chars = 2;
  b = build(branch, true, opts);
  EXPECT_EQ(b.messages.items[0].find("content")->items[0].find("text")->text,
            "[... dropped Read tool output: 120079 chars; salience=drop ...]");
  EXPECT_EQ(b.messages.items[1].find("content")->items[0].find("text")->text,
            "[... dropped bash tool output: 0 chars; salience=drop ...]");
  EXPECT_EQ(kc::write_json(*b.messages.items[2].find("content")),
            R"([{"type":"text","text":"ab\n\n[... folded grep tool output: 6 chars; salience=fold ...]\n\n"},{"type":"image","d":1}])");
  auto m = build(branch, false, opts);
  EXPECT_EQ(m.drop_count, 2);
  EXPECT_EQ(m.fold_count, 1);
  EXPECT_EQ(m.chars_after, 64 + 64 + 2 + 64);
}

TEST(ContextEntryPoint, DocumentForBranchesAndOptions) {
  std::string journal = fixture("journals/two_branches.jsonl");
  Json doc = take(kc_session_build_context_json(journal.c_str(), "a1", R"({"toolResultLimitChars":5000})"));
  EXPECT_EQ(doc.find("leafId")->text, "a1");
  EXPECT_EQ(doc.find("entryCount")->number, 5);
  EXPECT_EQ(doc.find("pathEntryCount")->number, 3);
  EXPECT_EQ(doc.find("contextMessageCount")->number, 2);
  EXPECT_EQ(doc.find("toolResultLimitChars")->number, 5000);
  EXPECT_EQ(kc::write_json(*doc.find("model")), R"({"provider":"openai","modelId":"gpt-x"})");
  std::vector<std::string> keys;
  for (auto& m : doc.members) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "schemaVersion", "sessionId", "cwd", "leafId", "entryCount",
                                            "pathEntryCount", "contextMessageCount", "thinkingLevel", "model",
                                            "estimatedTokens", "contextChars", "messages", "compaction", "salience",
                                            "toolResultLimitChars", "elapsedMicros"}));
  Json unknown = take(kc_session_build_context_json(journal.c_str(), "nope", nullptr));
  EXPECT_EQ(unknown.find("leafId")->text, "u2");

  TempDir dir;
  std::string header_only = dir.write("h.jsonl", R"({"type":"session","version":3,"id":"h"})" "\n");
  Json empty = take(kc_session_build_context_json(header_only.c_str(), nullptr, R"({"systemPromptChars":40})"));
  EXPECT_TRUE(empty.find("leafId")->is_null());
  EXPECT_EQ(empty.find("contextChars")->number, 40);
  EXPECT_EQ(empty.find("estimatedTokens")->number, 10);
  EXPECT_TRUE(empty.find("compaction")->is_null());
  EXPECT_TRUE(empty.find("model")->is_null());
}
