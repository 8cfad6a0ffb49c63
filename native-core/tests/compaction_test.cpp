#include <gtest/gtest.h>

#include "planners/salience.hpp"
#include "test_support.hpp"

using kc::Json;
using kctest::parse;
using kctest::fixture;
using kctest::take;
using kctest::TempDir;

namespace {

Json plan(const std::string& path, int window, int keep, const char* scores) {
  return take(kc_session_plan_compaction_json(path.c_str(), window, keep, scores));
}

std::vector<kc::ResolvedEntry> branch_of(std::string_view text) {
  std::vector<kc::ResolvedEntry> out;
  kc::Error err;
  EXPECT_TRUE(kc::resolve_branch_from_json(parse(text), out, err));
  return out;
}

}  // namespace

TEST(Salience, ReadScoresTable) {
  kc::SalienceScores s;
  kc::Error err;
  Json flat = parse(R"({"a1":0.9,"keepThreshold":0.7,"force":true,"systemPromptTokens":1234.5})");
  ASSERT_TRUE(kc::read_scores(&flat, s, err));
  EXPECT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries.at("a1"), 0.9);
  EXPECT_EQ(s.keep_threshold, 0.7);
  EXPECT_TRUE(s.force);
  EXPECT_EQ(s.system_prompt_tokens, 1235);
  kc::SalienceScores t;
  Json tools = parse(R"({"a1":0.9,"tools":{"Read":1,"read":0.2},"systemPromptTokens":-3.7})");
  ASSERT_TRUE(kc::read_scores(&tools, t, err));
  EXPECT_TRUE(t.entries.empty());
  EXPECT_EQ(t.tools.at("read"), 0.2);
  EXPECT_EQ(t.system_prompt_tokens, 0);
  Json arr = parse("[]");
  EXPECT_FALSE(kc::read_scores(&arr, t, err));
  EXPECT_EQ(err.code, "invalid_salience");
  Json null;
  EXPECT_TRUE(kc::read_scores(&null, t, err));

  kc::SalienceScores sc;
  sc.entries = {{"low", -5}, {"mid", 0.2}};
  sc.tools = {{"read", 0.8}};
  EXPECT_EQ(kc::score_for(sc, "low", ""), -1);
  EXPECT_EQ(kc::score_for(sc, "mid", "READ"), 0.8);
  EXPECT_EQ(kc::score_for(sc, "none", ""), -1);
}

TEST(Salience, TrimExcerptAndEntry) {
  EXPECT_EQ(kc::trim(" \t\r\na b\n"), "a b");
  EXPECT_EQ(kc::trim("\v x"), "\v x");
  std::string hundred(100, 'a');
  EXPECT_EQ(kc::excerpt_bytes(hundred, 120), hundred);
  std::string thousand(1000, 'b');
  std::string ex = kc::excerpt_bytes(thousand, 120);
  EXPECT_EQ(ex, std::string(80, 'b') + "\n[... stripped 880 bytes; original in session history ...]\n" + std::string(40, 'b'));
  kc::SummarizedFacts facts;
  facts.read_files = {"b", "a"};
  Json entry = kc::build_entry("sum", "", 5, facts, "mechanical-v1", 7, false, nullptr);
  EXPECT_EQ(kc::write_json(entry),
            R"({"type":"compaction","summary":"sum","firstKeptEntryId":null,"tokensBefore":5,"details":{"mechanical":true,"version":"mechanical-v1","removedMessages":0,"digestBytes":3,"userMessages":0,"deadEndsCount":0,"readFiles":["a","b"],"modifiedFiles":[],"compactedAt":7}})");
}

TEST(Salience, ActiveSpan) {
  auto b = branch_of(R"([{"type":"message","id":"m1","message":{"role":"user","content":"1"}},
                          {"type":"message","id":"m2","message":{"role":"user","content":"2"}},
                          {"type":"compaction","id":"c","firstKeptEntryId":"m2","details":{"readFiles":["a"]}},
                          {"type":"message","id":"m3","message":{"role":"user","content":"3"}}])");
  auto span = kc::collect_active_span(b);
  EXPECT_EQ(span.active, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(span.messages_since_compaction, 1);
  b = branch_of(R"([{"type":"compaction","id":"c0","summary":"s0","details":{"readFiles":["a"]}},
                    {"type":"message","id":"m","message":{"role":"user","content":"1"}},
                    {"type":"compaction","id":"c","summary":"s1","firstKeptEntryId":"zz","details":{"readFiles":["b"]}},
                    {"type":"message","id":"sys","message":{"role":"system","content":"s"}},
                    {"type":"message","id":"bash","message":{"role":"bashExecution","excludeFromContext":true}},
                    {"type":"message","id":"m3","message":{"role":"user","content":"3"}},
                    {"type":"context_edit","id":"e","targetId":"m3","replacement":null}])");
  span = kc::collect_active_span(b);
  EXPECT_EQ(span.active, (std::vector<std::uint64_t>{4, 5, 6}));
  EXPECT_EQ(span.messages_since_compaction, 0);
  EXPECT_EQ(span.read_files, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(span.previous_summary, "s1");
  const Json* rep = nullptr;
  EXPECT_FALSE(kc::resolve_edit(span.edits, "m3", &rep));
}

TEST(CompactionPlanner, DefaultsAndDeclines) {
  std::string journal = fixture("journals/compaction.jsonl");
  Json doc = plan(journal, 0, 0, nullptr);
  EXPECT_EQ(doc.find("contextWindowTokens")->number, 200000);
  EXPECT_EQ(doc.find("thresholdTokens")->number, 66000);
  EXPECT_EQ(doc.find("keepRecentMessages")->number, 6);
  EXPECT_EQ(doc.find("reason")->text, "below_threshold");
  EXPECT_EQ(doc.find("messageCount")->number, 13);
  EXPECT_EQ(plan(journal, 1000, 0, nullptr).find("thresholdTokens")->number, 330);

  TempDir dir;
  std::string empty = dir.write("e.jsonl", R"({"type":"session","version":3,"id":"e"})" "\n");
  Json none = plan(empty, 0, 0, nullptr);
  EXPECT_EQ(none.find("reason")->text, "no_entries");
  EXPECT_EQ(none.find("messageCount"), nullptr);
  EXPECT_FALSE(none.find("shouldCompact")->is_true());

  std::string two = dir.write("t.jsonl", R"({"type":"session","version":3,"id":"e"})" "\n"
                                         R"({"type":"message","id":"a","parentId":null,"message":{"role":"user","content":"x"}})" "\n"
                                         R"({"type":"message","id":"b","parentId":"a","message":{"role":"user","content":"y"}})" "\n");
  EXPECT_EQ(plan(two, 0, 0, R"({"force":true})").find("reason")->text, "already_compact");
  EXPECT_EQ(plan(two, 0, 0, nullptr).find("reason")->text, "too_few_messages");
  EXPECT_EQ(kctest::error_code(plan(journal, 0, 0, "[1]")), "invalid_salience");
  EXPECT_EQ(kctest::error_code(plan(journal, 0, 0, "{")), "invalid_json");
}

TEST(CompactionPlanner, ForcedPlanBuildsDigestAndEntry) {
  std::string journal = fixture("journals/compaction.jsonl");
  Json doc = plan(journal, 0, 6, R"({"force":true,"entries":{"u1":0.9},"focus":"  parser  "})");
  ASSERT_TRUE(doc.find("shouldCompact")->is_true()) << kc::write_json(doc);
  EXPECT_EQ(doc.find("reason")->text, "forced");
  EXPECT_EQ(doc.find("firstKeptEntryId")->text, "u2");
  EXPECT_EQ(doc.find("removedMessages")->number, 6);
  EXPECT_EQ(doc.find("compactionVersion")->text, "salience-v2");
  const std::string& summary = doc.find("summary")->text;
  EXPECT_EQ(summary.rfind("Mechanical context digest (salience-v2). Span: 6 messages (1 user, 2 assistant, 3 tool "
                          "results, 3 tool calls) replaced without an AI call.", 0), 0u);
  EXPECT_NE(summary.find("## Focus\nparser"), std::string::npos);
  EXPECT_NE(summary.find("## Active goal and tasks\nGoal: Fix the parser"), std::string::npos);
  EXPECT_NE(summary.find("## High-salience evidence\nUser: Please fix the parser"), std::string::npos);
  EXPECT_NE(summary.find("## Tool-call index\nread src/parse.c \xC2\xB7 edit src/parse.c \xC2\xB7 read src/lex.c"),
            std::string::npos);
  EXPECT_NE(summary.find("<read-files>\nsrc/lex.c\n</read-files>"), std::string::npos);
  EXPECT_NE(summary.find("<modified-files>\nsrc/parse.c\n</modified-files>"), std::string::npos);
  EXPECT_NE(summary.find("## Round conclusions\nEditing it."), std::string::npos);
  EXPECT_EQ(summary.substr(summary.size() - 20), "ations or paid jobs.");
  const Json* entry = doc.find("entry");
  EXPECT_EQ(entry->find("summary")->text, summary);
  EXPECT_EQ(entry->find("tokensBefore")->number, doc.find("tokensEstimate")->number);
  const Json* details = entry->find("details");
  EXPECT_EQ(details->find("version")->text, "salience-v2");
  EXPECT_EQ(details->find("collapsedOverflowTail"), nullptr);
  EXPECT_EQ(details->find("v2State"), nullptr);
  EXPECT_EQ(kc::write_json(*details->find("readFiles")), R"(["src/lex.c"])");

  // A kept window never starts on a tool result: the cut moves back to the caller.
  Json batch = plan(journal, 0, 3, R"({"force":true})");
  EXPECT_EQ(batch.find("firstKeptEntryId")->text, "a3");
  EXPECT_EQ(batch.find("compactionVersion")->text, "mechanical-v1");
  EXPECT_EQ(batch.find("summary")->text.find("High-salience"), std::string::npos);

  // Not forced: a tiny window passes the threshold.
  Json threshold = plan(journal, 100, 6, nullptr);
  EXPECT_EQ(threshold.find("reason")->text, "threshold");
  Json no_work = plan(journal, 100, 6, R"({"includeWorkSnapshot":false})");
  EXPECT_EQ(no_work.find("summary")->text.find("Active goal"), std::string::npos);
}

TEST(CompactionPlanner, ToolBatchAndNothingToSummarize) {
  TempDir dir;
  std::string j = R"({"type":"session","version":3,"id":"e"})" "\n";
  j += R"({"type":"message","id":"a","parentId":null,"message":{"role":"assistant","content":"x"}})" "\n";
  j += R"({"type":"message","id":"r1","parentId":"a","message":{"role":"toolResult","content":"1"}})" "\n";
  j += R"({"type":"message","id":"r2","parentId":"r1","message":{"role":"toolResult","content":"2"}})" "\n";
  std::string path = dir.write("b.jsonl", j);
  EXPECT_EQ(plan(path, 0, 1, R"({"force":true})").find("reason")->text, "cannot_split_tool_batch");
  std::string g = R"({"type":"session","version":3,"id":"e"})" "\n";
  g += R"({"type":"custom_message","id":"g","parentId":null,"details":{"gateSnapshot":true}})" "\n";
  g += R"({"type":"message","id":"u","parentId":"g","message":{"role":"user","content":"x"}})" "\n";
  g += R"({"type":"message","id":"v","parentId":"u","message":{"role":"user","content":"y"}})" "\n";
  EXPECT_EQ(plan(dir.write("g.jsonl", g), 0, 2, R"({"force":true})").find("reason")->text, "nothing_to_summarize");
}
