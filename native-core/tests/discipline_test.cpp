#include <gtest/gtest.h>

#include "planners/discipline.hpp"
#include "test_support.hpp"

using kc::Json;
using kctest::parse;
using kctest::take;

namespace {

// Small builders of journal entries for branches given as JSON.
std::string esc(const std::string& s) {
  std::string out;
  kc::append_escaped(out, s);
  return out;
}
std::string user(const std::string& id, const std::string& text) {
  return R"({"type":"message","id":")" + id + R"(","message":{"role":"user","content":)" + esc(text) + "}}";
}
std::string call(const std::string& id, const std::string& name, const std::string& args) {
  return R"({"type":"toolCall","id":")" + id + R"(","name":")" + name + R"(","arguments":)" + args + "}";
}
std::string assistant(const std::string& id, const std::vector<std::string>& calls, const std::string& text = "") {
  std::string parts = text.empty() ? "" : R"({"type":"text","text":)" + esc(text) + "}";
  for (const auto& c : calls) parts += (parts.empty() ? "" : ",") + c;
  return R"({"type":"message","id":")" + id + R"(","message":{"role":"assistant","content":[)" + parts + "]}}";
}
std::string result(const std::string& id, const std::string& call_id, const std::string& tool, const std::string& text,
                   const std::string& extra = "") {
  return R"({"type":"message","id":")" + id + R"(","message":{"role":"toolResult","toolCallId":")" + call_id +
         R"(","toolName":")" + tool + R"(","content":[{"type":"text","text":)" + esc(text) + "}]" + extra + "}}";
}
std::string compaction(const std::string& id, const std::string& summary = "s") {
  return R"({"type":"compaction","id":")" + id + R"(","summary":)" + esc(summary) + R"(,"firstKeptEntryId":null})";
}
std::string array(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]";
}
std::vector<kc::ResolvedEntry> branch(const std::vector<std::string>& entries) {
  std::vector<kc::ResolvedEntry> out;
  kc::Error err;
  EXPECT_TRUE(kc::resolve_branch_from_json(parse(array(entries)), out, err));
  return out;
}
Json plan_memory(const std::vector<std::string>& entries, const std::string& options) {
  return take(kc_session_plan_discipline_memory_json(array(entries).c_str(), options.c_str()));
}
std::string read_call(const std::string& id, const std::string& path) {
  return call(id, "read", R"({"path":")" + path + R"("})");
}

}  // namespace

TEST(DisciplineOptions, Table) {
  const struct {
    const char* name;
    const char* doc;
    std::string regime;
    double ratio;
    std::int32_t window;
  } kCases[] = {
      {"defaults", "{}", "cloud", 8, 200000},
      {"local capitals", R"({"regime":"LOCAL"})", "local", 1, 200000},
      {"unknown regime", R"({"regime":"edge"})", "cloud", 8, 200000},
      {"claude family", R"({"providerFamily":"Claude"})", "cloud", 12.5, 200000},
      {"ratio below 1", R"({"providerFamily":"gemini","cacheWriteReadRatio":0.5})", "cloud", 4, 200000},
      {"explicit ratio", R"({"providerFamily":"openai","cacheWriteReadRatio":3})", "cloud", 3, 200000},
      {"small window", R"({"contextWindowTokens":10})", "cloud", 8, 1024},
      {"rounded window", R"({"contextWindowTokens":1500.5})", "cloud", 8, 1501},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    kc::DisciplineOptions o;
    kc::Error err;
    Json doc = parse(c.doc);
    ASSERT_TRUE(kc::parse_discipline_options(&doc, o, err));
    EXPECT_EQ(o.regime, c.regime);
    EXPECT_EQ(o.cache_write_read_ratio, c.ratio);
    EXPECT_EQ(o.context_window_tokens, c.window);
  }
  kc::DisciplineOptions o;
  kc::Error err;
  Json doc = parse(R"({"foldMinBytes":100,"horizonTurns":0,"reserveTokens":-5,"foldChunkTurns":4,"enableFolding":"no","providerFamily":"Claude"})");
  ASSERT_TRUE(kc::parse_discipline_options(&doc, o, err));
  EXPECT_EQ(o.fold_min_bytes, 512);
  EXPECT_EQ(o.horizon_turns, 1);
  EXPECT_EQ(o.reserve_tokens, 0);
  EXPECT_TRUE(o.fold_chunk_turns_set);
  EXPECT_TRUE(o.enable_folding);
  EXPECT_EQ(o.provider_family, "Claude");
  Json arr = parse("[]");
  EXPECT_FALSE(kc::parse_discipline_options(&arr, o, err));
  EXPECT_EQ(err.message, "discipline options must be a JSON object");
  Json bad_salience = parse(R"({"salience":[1]})");
  EXPECT_FALSE(kc::parse_discipline_options(&bad_salience, o, err));
  EXPECT_EQ(err.code, "invalid_salience");
}

TEST(SpanIO, ToolCallsFlagsAndUserInput) {
  auto b = branch({
      assistant("a1", {call("c1", "Read", R"({"path":"src/a.ts"})"), call("c2", "grep", R"({"pattern":"x"})"),
                       call("c3", "read", R"({"path":"http://x/y.z"})"), call("c4", "list", "{}")}),
      user("u1", "Skill recall after compaction. blah"),
      user("u2", "   "),
      R"({"type":"custom_message","id":"cm","customType":"kestrum-inbox","details":{"gateSnapshot":true}})",
  });
  kc::SpanIO io = kc::collect_span_io(b, 0, 100);
  EXPECT_EQ(io.read_files, (std::set<std::string>{"src/a.ts"}));
  EXPECT_EQ(io.tool_calls, 4);
  EXPECT_FALSE(io.has_edit);
  EXPECT_TRUE(io.has_execution);  // "list" is not read-only
  EXPECT_FALSE(io.has_user_input);
  EXPECT_EQ(kc::collect_span_io(b, 1, 1).tool_calls, 0);
  auto w = branch({assistant("a", {call("c", "write", R"({"path":"http://x"})")}),
                   R"({"type":"custom_message","id":"cm","customType":"kestrum.session.message.v1"})"});
  io = kc::collect_span_io(w, 0, 2);
  EXPECT_TRUE(io.has_edit);
  EXPECT_TRUE(io.modified_files.empty());
  EXPECT_TRUE(io.has_user_input);
}

TEST(SpanIO, CodemodeScripts) {
  kc::CodemodeIO r = kc::extract_codemode_io("await tools.read({ path: 'src/a.ts' })");
  EXPECT_EQ(r.read_files, (std::set<std::string>{"src/a.ts"}));
  EXPECT_TRUE(r.has_read);
  r = kc::extract_codemode_io(R"(tools.edit({"path": "x/y.md", old: 1}))");
  EXPECT_EQ(r.written_files, (std::set<std::string>{"x/y.md"}));
  EXPECT_TRUE(r.has_write);
  r = kc::extract_codemode_io(R"(tools.read({filepath: "a/bfile"}))");
  EXPECT_TRUE(r.read_files.empty());
  r = kc::extract_codemode_io(R"(const p = "src/lib/util.py"; await tools.read({path: p}))");
  EXPECT_EQ(r.read_files, (std::set<std::string>{"src/lib/util.py"}));
  r = kc::extract_codemode_io("const p = `src/lib/util.py`; await tools.read({path: p})");
  EXPECT_TRUE(r.read_files.empty());
  r = kc::extract_codemode_io("tools.Read({path:'a/b.c'}); tools.bash({command:'ls'})");
  EXPECT_FALSE(r.has_read);
  EXPECT_TRUE(r.has_bash);
}

TEST(SpanIO, PathLabelAndCleanHelpers) {
  const struct {
    const char* text;
    bool want;
  } kPaths[] = {{"a.b", true}, {"ab", false}, {"abc", false}, {".ab", false}, {"a.abcdefgh", false},
                {"a b.c", false}, {"dir/with space/x", true}, {"dir/two  spaces", false}, {"a.abcdefg", true}};
  for (const auto& c : kPaths) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kc::looks_like_file_path(c.text), c.want);
  }
  EXPECT_FALSE(kc::looks_like_file_path(std::string(301, 'a') + "/"));
  EXPECT_EQ(kc::short_file_label("/home/u/project/src/main.cpp"), "src/main.cpp");
  EXPECT_EQ(kc::short_file_label("src/main.cpp"), "main.cpp");
  EXPECT_EQ(kc::short_file_label("/x/" + std::string(40, 'd') + "/" + std::string(20, 'f')), std::string(20, 'f'));
  EXPECT_EQ(kc::short_file_label("dir/"), "dir/");
  EXPECT_EQ(kc::one_line_clean("  a\n\n b  ", 80), "a b");
  EXPECT_EQ(kc::one_line_clean("ab", 1), "a");
  EXPECT_EQ(kc::one_line_clean("a\xE2\x82", 5), "a");
  std::string out;
  std::size_t end = 0;
  EXPECT_TRUE(kc::read_js_string_literal(R"("a\nb")", 0, out, end));
  EXPECT_EQ(out, "anb");
  EXPECT_FALSE(kc::read_js_string_literal("`a${b}`", 0, out, end));
}

TEST(ThrashGuard, DetectionTable) {
  auto read_only_span = [](const std::string& tag, const std::string& path) {
    return assistant("a" + tag, {read_call("c" + tag, path)});
  };
  {
    auto b = branch({read_only_span("1", "src/a.c"), compaction("k1"), read_only_span("2", "src/a.c"), compaction("k2"),
                     read_only_span("3", "src/a.c"), compaction("k3"), read_only_span("4", "src/a.c")});
    kc::ThrashAnalysis t = kc::analyze_thrash(b);
    EXPECT_TRUE(t.detected);
    EXPECT_TRUE(t.repeated_read_loop);
    EXPECT_EQ(t.consecutive_read_only_compactions, 3);
    EXPECT_EQ(t.thrash_streak, 3);
    EXPECT_EQ(t.latest_compaction_id, "k3");
    EXPECT_EQ(t.nudge.rfind("Context guard: repeated reads after compaction (a.c).", 0), 0u);
  }
  {
    auto b = branch({read_only_span("1", "x/a.c"), compaction("k1"), read_only_span("2", "x/b.c"), compaction("k2"),
                     read_only_span("3", "x/new.c")});
    kc::ThrashAnalysis t = kc::analyze_thrash(b);
    EXPECT_TRUE(t.detected);
    EXPECT_FALSE(t.repeated_read_loop);
    EXPECT_EQ(t.thrash_streak, 1);
    EXPECT_EQ(t.nudge.rfind("Context guard: 2 consecutive compactions without edits or new user input.", 0), 0u);
  }
  {
    std::vector<std::string> calls, again;
    for (int i = 0; i < 6; ++i) {
      calls.push_back(read_call("c" + std::to_string(i), "d/f" + std::to_string(i) + ".c"));
      again.push_back(read_call("r" + std::to_string(i), "d/f" + std::to_string(i) + ".c"));
    }
    auto b = branch({assistant("a1", calls), compaction("k1"), assistant("a2", again)});
    kc::ThrashAnalysis t = kc::analyze_thrash(b);
    EXPECT_TRUE(t.detected);
    EXPECT_NE(t.nudge.find("(f0.c, f1.c, f2.c, f3.c (+2 more))"), std::string::npos) << t.nudge;
  }
  {
    auto b = branch({read_only_span("1", "a/a.c"), compaction("k1"), read_only_span("2", "a/a.c"), compaction("k2"),
                     assistant("e", {call("w", "edit", R"({"path":"a/a.c"})")})});
    EXPECT_FALSE(kc::analyze_thrash(b).detected);
    b = branch({read_only_span("1", "a/a.c"), compaction("k1"), read_only_span("2", "a/a.c"), compaction("k2"),
                user("u", "please continue")});
    EXPECT_FALSE(kc::analyze_thrash(b).detected);
  }
  {
    std::vector<std::string> entries;
    for (int i = 0; i < 6; ++i) {
      entries.push_back(read_only_span(std::to_string(i), "z/z.c"));
      entries.push_back(compaction("k" + std::to_string(i)));
    }
    entries.push_back(read_only_span("last", "z/z.c"));
    EXPECT_EQ(kc::analyze_thrash(branch(entries)).consecutive_read_only_compactions, 4);
  }
  auto none = kc::analyze_thrash(branch({read_only_span("1", "a/a.c")}));
  EXPECT_TRUE(none.active_span_pure_read);
  EXPECT_TRUE(kc::thrash_to_json(none).find("latestCompactionId")->is_null());
}

TEST(ToolFolding, DuplicatesStaleOutputsAndGate) {
  std::string big(2000, 'q');
  std::string source;
  for (int i = 0; i < 400; ++i) source += i == 0 ? "def main():\n" : i == 1 ? "class A:\n" : "    x = " + std::to_string(i) + "\n";
  std::vector<std::string> entries;
  entries.push_back(user("u", "go"));
  entries.push_back(assistant("a0", {read_call("c0", "a.txt")}));
  entries.push_back(result("r0", "c0", "read", big));
  entries.push_back(assistant("a1", {call("c1", "read", R"({"path":"src/m.py","offset":40,"limit":50})")}));
  entries.push_back(result("r1", "c1", "read", source, R"(,"details":{"kestrumObsId":"obs-9"})"));
  entries.push_back(assistant("a2", {read_call("c2", "a.txt")}));
  entries.push_back(result("r2", "c2", "read", big));
  entries.push_back(assistant("a3", {call("c3", "bash", R"({"command":"make"})")}));
  entries.push_back(result("r3", "c3", "bash", big, R"(,"isError":true)"));
  for (int i = 4; i < 10; ++i) entries.push_back(assistant("a" + std::to_string(i), {}, "step"));
  Json doc = plan_memory(entries, R"({"regime":"local","foldMinGainTokens":1,"foldMinBytes":1024,"enableCompaction":false})");
  const Json* fold = doc.find("fold");
  ASSERT_TRUE(fold->find("shouldFold")->is_true()) << kc::write_json(*fold);
  EXPECT_EQ(fold->find("totalTurns")->number, 10);
  EXPECT_EQ(fold->find("watermarkTurn")->number, 8);
  const auto& edits = fold->find("edits")->items;
  // r0 is a duplicate of r2; r1 and r2 lie behind the watermark; the failed r3 stays.
  ASSERT_EQ(edits.size(), 3u) << kc::write_json(*fold);
  EXPECT_EQ(edits[2].find("targetId")->text, "r2");
  EXPECT_EQ(edits[2].find("reason")->text, "stale");
  EXPECT_EQ(edits[0].find("targetId")->text, "r0");
  EXPECT_EQ(edits[0].find("reason")->text, "duplicate");
  EXPECT_EQ(edits[0].find("preview")->text, "superseded by r2");
  EXPECT_EQ(edits[0].find("replacement")->find("content")->items[0].find("text")->text,
            "[folded duplicate: read a.txt (2000 B) superseded by newer result r2; recall: obs_recall({ id: \"r0\" })]");
  EXPECT_EQ(edits[1].find("targetId")->text, "r1");
  EXPECT_EQ(edits[1].find("reason")->text, "stale");
  EXPECT_EQ(edits[1].find("preview")->text, "symbols: def main():; class A:");
  const std::string& stub = edits[1].find("replacement")->find("content")->items[0].find("text")->text;
  EXPECT_EQ(stub.rfind("[folded: read src/m.py:40+50 \xC2\xB7 401 lines / ", 0), 0u) << stub;
  EXPECT_NE(stub.find("recall: obs_recall({ id: \"obs-9\" })]"), std::string::npos);
  EXPECT_LT(doc.find("compaction")->find("tokensAfterFold")->number, doc.find("tokensBefore")->number);

  // The same with the default cloud gate: the saving is below it.
  Json gated = plan_memory(entries, R"({"regime":"cloud","foldKeepRecentTurns":2,"foldChunkTurns":4,"enableCompaction":false})");
  EXPECT_EQ(gated.find("fold")->find("reason")->text, "below_gain_gate");
  EXPECT_TRUE(gated.find("fold")->find("edits")->items.empty());
  EXPECT_EQ(gated.find("fold")->find("minGainTokens")->number, 4000);
  EXPECT_EQ(gated.find("compaction")->find("tokensAfterFold")->number, gated.find("tokensBefore")->number);

  Json few = plan_memory({assistant("a", {}, "x")}, R"({"enableCompaction":false})");
  EXPECT_EQ(few.find("fold")->find("reason")->text, "too_few_turns");
  Json off = plan_memory({assistant("a", {}, "x")}, R"({"enableFolding":false,"enableCompaction":false})");
  EXPECT_EQ(off.find("fold")->find("reason")->text, "disabled");
}

TEST(ToolFolding, StructuralPreviews) {
  EXPECT_EQ(kc::structural_preview("  "), "empty");
  EXPECT_EQ(kc::structural_preview(R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8})"),
            "JSON object{k1,k2,k3,k4,k5,k6,...}");
  EXPECT_EQ(kc::structural_preview(R"([{"a":1,"b":2},{},{}])"), "JSON array[3] of {a,b}");
  EXPECT_EQ(kc::structural_preview("{not json\nsecond"), "head: {not json");
  EXPECT_TRUE(kc::is_folded_stub("[folded: x"));
  EXPECT_TRUE(kc::is_folded_stub("[folded duplicate: x"));
  EXPECT_FALSE(kc::is_folded_stub("[folded x"));
}

TEST(Digest, MergeParseAndRender) {
  kc::SummarizedFacts facts;
  facts.user_texts = {"a", "b", "b", "c"};
  facts.round_conclusions = {"r1", "r1", "r2"};
  facts.dead_ends = {"d1", "d1"};
  facts.modified_files = {"m.c"};
  facts.read_files = {"m.c", "r.c"};
  facts.removed_messages = 4;
  Json state;
  std::string text = kc::build_flat_v2_digest({}, facts, "", "", "mechanical-v2", 100000, state);
  EXPECT_EQ(kc::write_json(state),
            R"({"objectiveTurn1":"a","userTurns":["b","c"],"deadEnds":["d1"],"roundConclusions":["r1","r2"],"readFiles":["r.c"],"modifiedFiles":["m.c"]})");
  EXPECT_EQ(text.rfind("Mechanical context digest (mechanical-v2). Span: 4 messages", 0), 0u);
  EXPECT_NE(text.find("<user-turns>\nUser: b\n\nUser: c\n</user-turns>"), std::string::npos);
  // Read back from the text alone, the structure survives.
  kc::ParsedPriorDigest back = kc::parse_prior_digest(text, nullptr);
  EXPECT_EQ(back.objective_turn1, "a");
  EXPECT_EQ(back.user_turns, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(back.modified_files, (std::set<std::string>{"m.c"}));
  // Legacy text and escaping of owned closing tags.
  kc::ParsedPriorDigest legacy = kc::parse_prior_digest("  old free text  ", nullptr);
  EXPECT_EQ(legacy.legacy_summary, "old free text");
  EXPECT_EQ(kc::sanitize_xml_body("x</user-turns>y"), "x&lt;/user-turns>y");
  kc::ParsedPriorDigest salience_text = kc::parse_prior_digest("Mechanical context digest (salience-v2).", nullptr);
  EXPECT_FALSE(salience_text.legacy_summary.empty());
  // A budget smaller than the header gives the header alone; budget 0 means no hard cap.
  std::string tiny = kc::build_flat_v2_digest({}, facts, "", "", "mechanical-v2", 10, state);
  EXPECT_EQ(tiny.find("\n\n"), std::string::npos);
  std::string zero = kc::build_flat_v2_digest({}, facts, "", "", "mechanical-v2", 0, state);
  EXPECT_NE(zero.find("Recovery:"), std::string::npos);
  EXPECT_EQ(kc::split_blocks("a\n\n\n\nb\n\n"), (std::vector<std::string>{"a", "b"}));
}

TEST(DisciplineCompaction, BudgetsByRegime) {
  Json cloud = plan_memory({user("u", "x")}, "{}");
  const Json* c = cloud.find("compaction");
  EXPECT_EQ(c->find("conversationBudgetTokens")->number, 150000);
  EXPECT_EQ(c->find("digestBudgetBytes")->number, 32000);
  EXPECT_EQ(c->find("keepRecentTokensBudget")->number, 20000);
  EXPECT_EQ(c->find("cloudMinConvTokens")->number, 64000);
  EXPECT_EQ(c->find("reason")->text, "too_few_messages");
  Json local = plan_memory({user("u", "x")}, R"({"regime":"local","contextWindowTokens":32768})");
  c = local.find("compaction");
  EXPECT_EQ(c->find("conversationBudgetTokens")->number, 10813);
  EXPECT_EQ(c->find("digestBudgetBytes")->number, 8648);
  EXPECT_EQ(c->find("keepRecentTokensBudget")->number, 3243);
  EXPECT_EQ(c->find("cloudMinConvTokens"), nullptr);
  Json big = plan_memory({user("u", "x")}, R"({"contextWindowTokens":1000000})");
  c = big.find("compaction");
  EXPECT_EQ(c->find("conversationBudgetTokens")->number, 750000);
  EXPECT_EQ(c->find("keepRecentTokensBudget")->number, 48000);
  EXPECT_EQ(c->find("cloudMinConvTokens")->number, 120000);
  EXPECT_EQ(c->find("digestBudgetBytes")->number, 32768);
}

TEST(DisciplineCompaction, ForcedCollapseAndProtection) {
  std::vector<std::string> entries = {user("u1", "first ask"), assistant("a1", {read_call("c1", "src/a.c")}, "reading"),
                                      result("r1", "c1", "read", "contents"), user("u2", "second ask"),
                                      assistant("a2", {}, "done")};
  Json protectedd = plan_memory(entries, R"({"minMessagesSinceCompaction":1})");
  EXPECT_EQ(protectedd.find("compaction")->find("reason")->text, "working_set_protected");
  Json no_self = plan_memory(entries, R"({"forceCompact":true,"allowSelfRetaining":false})");
  EXPECT_EQ(no_self.find("compaction")->find("reason")->text, "cannot_split_tool_batch");
  Json forced = plan_memory(entries, R"({"forceCompact":true,"includeWorkSnapshot":true,"workSnapshot":"Goal: x"})");
  const Json* c = forced.find("compaction");
  ASSERT_TRUE(c->find("shouldCompact")->is_true()) << kc::write_json(*c);
  EXPECT_EQ(c->find("reason")->text, "forced");
  EXPECT_TRUE(c->find("firstKeptEntryId")->is_null());
  const Json* details = c->find("entry")->find("details");
  EXPECT_TRUE(details->find("collapsedOverflowTail")->is_true());
  EXPECT_EQ(details->find("version")->text, "mechanical-v2");
  EXPECT_EQ(details->find("v2State")->find("objectiveTurn1")->text, "first ask");
  EXPECT_NE(c->find("summary")->text.find("<work-state>\nGoal: x\n</work-state>"), std::string::npos);
  EXPECT_EQ(kc::write_json(*c->find("readFiles")), R"(["src/a.c"])");
  std::vector<std::string> keys;
  for (auto& m : c->members) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"shouldCompact", "reason", "compactionVersion", "tokensBefore",
                                            "estimatedTokensAfter", "reclaimableTokens", "messagesSinceCompaction",
                                            "tokensAfterFold", "conversationBudgetTokens", "keepRecentTokensBudget",
                                            "digestBudgetBytes", "cloudMinConvTokens", "removedMessages",
                                            "firstKeptEntryId", "digestBytes", "deadEndsCount", "thrashSuppressed",
                                            "readFiles", "modifiedFiles", "summary", "entry"}));
  Json salience = plan_memory(entries, R"({"forceCompact":true,"salience":{"tools":{"read":0.9}}})");
  EXPECT_EQ(salience.find("compaction")->find("entry")->find("details")->find("version")->text, "salience-v2");
  Json internal = plan_memory({R"({"type":"custom_message","id":"n","customType":"kestrum-context-nudge","content":"x"})",
                               R"({"type":"custom_message","id":"m","customType":"kestrum-skill-recall","content":"y"})",
                               user("u", "z")},
                              R"({"forceCompact":true,"keepRecentTokens":1})");
  EXPECT_EQ(internal.find("compaction")->find("reason")->text, "nothing_to_summarize");
}

TEST(DisciplineCompaction, OverBudgetKeepsTailAndToolBatches) {
  std::string big(40000, 'w');
  std::vector<std::string> entries;
  for (int i = 0; i < 6; ++i) {
    std::string n = std::to_string(i);
    entries.push_back(user("u" + n, "ask " + n + " " + big));
    entries.push_back(assistant("a" + n, {call("c" + n, "bash", R"({"command":"ls"})")}, "answer " + n));
    entries.push_back(result("r" + n, "c" + n, "bash", "out " + n, R"(,"isError":true)"));
  }
  Json doc = plan_memory(entries, R"({"regime":"local","contextWindowTokens":32768,"enableFolding":false})");
  const Json* c = doc.find("compaction");
  EXPECT_EQ(c->find("reason")->text, "safety_ceiling") << kc::write_json(*c);
  // The kept tail starts at the assistant message that called the last tool.
  EXPECT_EQ(c->find("firstKeptEntryId")->text, "a5");
  EXPECT_GT(c->find("deadEndsCount")->number, 0);
  EXPECT_NE(c->find("summary")->text.find("[bash ls ERROR] out 0"), std::string::npos);
}

TEST(DisciplinePlanner, EntryPointsAndEmptyBranch) {
  Json empty = plan_memory({}, "");
  EXPECT_EQ(empty.find("fold")->find("reason")->text, "no_entries");
  // Without an options document the ratio is still derived from the default family.
  EXPECT_EQ(empty.find("cacheWriteReadRatio")->number, 8);
  EXPECT_EQ(empty.find("compaction")->find("reason")->text, "no_entries");
  EXPECT_FALSE(empty.find("thrash")->find("detected")->is_true());
  std::vector<std::string> keys;
  for (auto& m : empty.members) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "schemaVersion", "regime", "providerFamily", "cacheWriteReadRatio",
                                            "tokensBefore", "systemPromptTokens", "conversationTokens", "fold",
                                            "compaction", "thrash", "elapsedMicros"}));
  Json mixed = take(kc_session_plan_discipline_memory_json(("[1,2," + user("u", "hello") + "]").c_str(), nullptr));
  EXPECT_EQ(mixed.find("compaction")->find("messagesSinceCompaction")->number, 1);
  EXPECT_EQ(kctest::error_message(take(kc_session_plan_discipline_memory_json("{}", nullptr))),
            "entries must be a JSON array");
  EXPECT_EQ(kctest::error_code(take(kc_session_plan_discipline_memory_json("[]", "[]"))), "invalid_options");
  std::string journal = kctest::fixture("journals/compaction.jsonl");
  Json file = take(kc_session_plan_discipline_json(journal.c_str(), nullptr, R"({"forceCompact":true,"includeWorkSnapshot":true})"));
  ASSERT_TRUE(file.find("compaction")->find("shouldCompact")->is_true()) << kc::write_json(file);
  EXPECT_NE(file.find("compaction")->find("summary")->text.find("<work-state>\nGoal: Fix the parser"), std::string::npos);
}

TEST(DisciplineCompaction, CloudRentRuleAndFloor) {
  // About 100k tokens of conversation: 10 rounds of a short ask and a 40 KB answer.
  std::vector<std::string> entries;
  for (int i = 0; i < 10; ++i) {
    std::string n = std::to_string(i);
    entries.push_back(user("u" + n, "question " + n));
    entries.push_back(assistant("a" + n, {}, std::string(40000, static_cast<char>('a' + i))));
  }
  Json rent = plan_memory(entries, R"({"enableFolding":false})");
  const Json* c = rent.find("compaction");
  EXPECT_EQ(c->find("reason")->text, "folio_rent_rebuild") << kc::write_json(*c).substr(0, 600);
  EXPECT_TRUE(c->find("shouldCompact")->is_true());
  // The same reclaim does not pay for a cache rewrite 100 times dearer over one turn.
  Json dear = plan_memory(entries, R"({"enableFolding":false,"cacheWriteReadRatio":100,"horizonTurns":1})");
  EXPECT_EQ(dear.find("compaction")->find("reason")->text, "below_threshold");
  // A small conversation behind a large system prompt is under the cloud floor.
  std::vector<std::string> small(entries.begin(), entries.begin() + 8);
  Json floor = plan_memory(small, R"({"enableFolding":false,"systemPromptTokens":50000})");
  EXPECT_EQ(floor.find("compaction")->find("reason")->text, "below_cloud_floor")
      << kc::write_json(*floor.find("compaction")).substr(0, 600);
}

TEST(DisciplineCompaction, ThrashBacksOffBelowTheThreshold) {
  auto reads = [](const std::string& tag) {
    return assistant("r" + tag, {read_call("c" + tag + "a", "x/a.c"), read_call("c" + tag + "b", "y/b.c")});
  };
  std::vector<std::string> entries = {reads("1"), compaction("k1"), reads("2"), compaction("k2"), reads("3")};
  for (int i = 0; i < 12; ++i) {
    entries.push_back(assistant("t" + std::to_string(i), {}, std::string(40000, static_cast<char>('a' + i))));
  }
  Json doc = plan_memory(entries, R"({"enableFolding":false})");
  const Json* thrash = doc.find("thrash");
  EXPECT_TRUE(thrash->find("detected")->is_true());
  EXPECT_EQ(thrash->find("thrashStreak")->number, 2);
  EXPECT_TRUE(thrash->find("activeSpanPureRead")->is_true());
  EXPECT_EQ(thrash->find("backoffThresholdTokens")->number, 150000);
  EXPECT_TRUE(thrash->find("suppressed")->is_true());
  const Json* c = doc.find("compaction");
  EXPECT_EQ(c->find("reason")->text, "thrash_backoff") << kc::write_json(*c).substr(0, 600);
  EXPECT_TRUE(c->find("thrashSuppressed")->is_true());
  EXPECT_EQ(c->find("keepRecentTokensBudget")->number, 32000);
  // Forcing skips the backoff.
  Json forced = plan_memory(entries, R"({"enableFolding":false,"forceCompact":true})");
  EXPECT_EQ(forced.find("compaction")->find("reason")->text, "forced");
  EXPECT_EQ(forced.find("thrash")->find("backoffThresholdTokens")->number, 0);
}

TEST(ToolFolding, PriorStubHoldsTheChunkBoundary) {
  // Ten assistant turns with keep 2 and chunk 4: watermark 8. An output already folded at
  // turn 8 means the boundary has not advanced since the last fold.
  std::vector<std::string> entries;
  for (int i = 1; i <= 10; ++i) {
    std::string n = std::to_string(i);
    entries.push_back(assistant("a" + n, {read_call("c" + n, "f" + n + ".txt")}));
    entries.push_back(result("r" + n, "c" + n, "read", std::string(9000, 'z') + n));
  }
  entries.push_back(R"({"type":"context_edit","id":"e8","targetId":"r8","replacement":{"content":[{"type":"text","text":"[folded: read f8.txt"}]}})");
  Json doc = plan_memory(entries, R"({"regime":"local","enableCompaction":false})");
  const Json* fold = doc.find("fold");
  EXPECT_EQ(fold->find("watermarkTurn")->number, 8);
  EXPECT_EQ(fold->find("reason")->text, "awaiting_chunk_boundary") << kc::write_json(*fold).substr(0, 400);
  // Without the earlier stub the same outputs are stale and fold.
  entries.pop_back();
  Json fresh = plan_memory(entries, R"({"regime":"local","enableCompaction":false})");
  EXPECT_EQ(fresh.find("fold")->find("reason")->text, "gain_gate_passed");
  EXPECT_EQ(fresh.find("fold")->find("edits")->items.size(), 8u);  // turns 1 to 8
}

TEST(Digest, LimitsOnFilesAndEvidence) {
  kc::SummarizedFacts facts;
  for (int i = 0; i < 151; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%03d.c", i);
    facts.modified_files.insert(name);
  }
  for (int i = 0; i < 17; ++i) facts.salience_items.emplace_back(1.0, "item" + std::to_string(i));
  Json state;
  std::string text = kc::build_flat_v2_digest({}, facts, "", "", "salience-v2", 1000000, state);
  EXPECT_EQ(state.find("modifiedFiles")->items.size(), 151u);
  EXPECT_NE(text.find("m149.c\n</modified-files>"), std::string::npos);
  EXPECT_EQ(text.find("m150.c"), std::string::npos);
  EXPECT_NE(text.find("item15"), std::string::npos);
  EXPECT_EQ(text.find("item16"), std::string::npos);
  kc::ParsedPriorDigest prior;
  prior.objective_turn1 = "x";
  kc::SummarizedFacts again;
  again.user_texts = {"x", "y", "x"};
  text = kc::build_flat_v2_digest(prior, again, "", "", "mechanical-v2", 100000, state);
  EXPECT_EQ(kc::write_json(*state.find("userTurns")), R"(["y","x"])");
}

TEST(DisciplineCompaction, LocalInsufficientReduction) {
  // Local regime, window 32768: the one large answer must stay in the tail, so a
  // compaction would hardly shrink the context.
  std::vector<std::string> entries = {user("u0", "a"), assistant("a0", {}, "b"), user("u1", "c"),
                                      assistant("a1", {}, "d"), user("u2", "e"),
                                      assistant("a2", {}, std::string(56000, 'x'))};
  Json doc = plan_memory(entries, R"({"regime":"local","contextWindowTokens":32768,"enableFolding":false})");
  const Json* c = doc.find("compaction");
  EXPECT_EQ(c->find("reason")->text, "insufficient_reduction") << kc::write_json(*c).substr(0, 600);
  EXPECT_FALSE(c->find("shouldCompact")->is_true());
  EXPECT_EQ(c->find("firstKeptEntryId")->text, "a2");
}
