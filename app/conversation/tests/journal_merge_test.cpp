// Journal entries into rows: the row writer, usage parking, notices, message roles,
// duplicates and order, side answers, sprints and workers.
#include <gtest/gtest.h>

#include "app/conversation/json_access.hpp"
#include "app/conversation/tests/test_support.hpp"

namespace velinto::conversation {
namespace {

using testing::parsed;
using testing::rowIds;

std::optional<std::string> mergeText(Store& s, std::string_view entry) { return s.merge(parsed(entry)); }

TEST(ConversationJournal, DuplicatesAndOrder) {
  Store s;
  mergeText(s, R"({"id":"u1","type":"message","message":{"role":"user","content":"first"}})");
  mergeText(s, R"({"id":"a1","type":"message","message":{"role":"assistant","content":"reply","model":"m"}})");
  // The same user entry again with no text: keeps its text and its place.
  mergeText(s, R"({"id":"u1","type":"message","timestamp":"2026-03-01T10:00:00Z","message":{"role":"user","content":""}})");
  EXPECT_EQ(rowIds(s.rows), (std::vector<std::string>{"u1", "a1"}));
  EXPECT_EQ(std::get<ConversationItem::User>(s.rows[0].role).text, "first");
  EXPECT_TRUE(s.rows[0].timestamp);
  EXPECT_TRUE(s.didMutateExistingRow);
  EXPECT_EQ(s.earliestMutatedIndex, 0u);
  // Entries that make no row are still committed; an entry without type is not.
  EXPECT_FALSE(mergeText(s, R"({"id":"mc","type":"model_change"})"));
  EXPECT_TRUE(s.committed.count("mc"));
  EXPECT_EQ(mergeText(s, R"({"id":"nt"})"), "entry has no id or type");
  EXPECT_FALSE(s.committed.count("nt"));
}

TEST(ConversationJournal, UsageParkedUntilItsRow) {
  Store s;
  mergeText(s, R"({"id":"u","type":"usage","messageId":"a1","usage":{"input_tokens":10,"output_tokens":5}})");
  mergeText(s, R"({"id":"u2","type":"usage","messageId":"a1","usage":{"input":99}})");
  ASSERT_EQ(s.pendingUsageByTarget.size(), 1u);
  mergeText(s, R"({"id":"a1","type":"message","message":{"role":"assistant","content":"hi"}})");
  EXPECT_TRUE(s.pendingUsageByTarget.empty());
  ASSERT_TRUE(s.rows[0].usage);
  EXPECT_EQ(s.rows[0].usage->input, 10);
  EXPECT_EQ(s.rows[0].usage->effectiveTotal(), 15);
  // A usage for a row that has one changes nothing; for a tool row it goes on the call.
  mergeText(s, R"({"id":"u3","type":"usage","messageId":"a1","usage":{"input":1}})");
  EXPECT_EQ(s.rows[0].usage->input, 10);
  mergeText(s, R"({"id":"r","type":"message","message":{"role":"toolResult","toolCallId":"t1","content":"ok"}})");
  mergeText(s, R"({"id":"u4","type":"usage","toolCallId":"t1","data":{"total_tokens":7}})");
  const ConversationItem* tool = s.row("t1");
  ASSERT_TRUE(tool && tool->toolCall());
  EXPECT_EQ(tool->toolCall()->usage->total, 7);
  EXPECT_FALSE(tool->usage);
}

TEST(ConversationJournal, NoticesAndCheckpoints) {
  const struct {
    const char* name;
    const char* entry;
    bool row;
    const char* title;
  } kCases[] = {
      {"mechanical compaction", R"({"id":"e","type":"compaction","summary":"s","details":{"mechanical":true,"removedMessages":3,"digestBytes":9}})", true, nullptr},
      {"compaction of zero", R"({"id":"e","type":"compaction","summary":"s","details":{"mechanical":true,"removedMessages":0,"digestBytes":9}})", true, "Compaction"},
      {"branch summary", R"({"id":"e","type":"branch_summary","summary":"went left"})", true, "Branch summary"},
      {"hidden custom message", R"({"id":"e","type":"custom_message","customType":"x","content":"hi"})", false, nullptr},
      {"media custom message", R"({"id":"e","type":"custom_message","display":true,"customType":"kestrum.media","content":[{"type":"media_reference","path":"/a.png","kind":"image"}]})", true, "Attached media"},
      {"empty custom message", R"({"id":"e","type":"custom_message","display":true,"customType":"kestrum.media"})", false, nullptr},
      {"skill notice", R"({"id":"e","type":"custom","customType":"pi-kestrum:skill-notice","data":{"kind":"read","source":{"scope":"local","locator":"fmt"},"via":[{"handle":"w1"}]}})", true, "Skill read"},
      {"skill notice other kind", R"({"id":"e","type":"custom","customType":"pi-kestrum:skill-notice","data":{"kind":"wrote","source":{"scope":"local","locator":"fmt"}}})", false, nullptr},
      {"system message", R"({"id":"e","type":"message","message":{"role":"system","content":"x"}})", false, nullptr},
      {"unknown role", R"({"id":"e","type":"message","message":{"role":"oracle","content":"x"}})", true, "oracle"},
      {"unknown empty role", R"({"id":"e","type":"message","message":{"role":"oracle"}})", false, nullptr},
      {"harness prompt", R"({"id":"e","type":"message","message":{"role":"user","content":"\n fast_session auto-continue: go"}})", true, "Auto-continue"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Store s;
    EXPECT_FALSE(mergeText(s, c.entry));
    ASSERT_EQ(s.rows.size(), c.row ? 1u : 0u);
    if (!c.row) continue;
    if (c.title) {
      auto* n = std::get_if<ConversationItem::Notice>(&s.rows[0].role);
      ASSERT_TRUE(n);
      EXPECT_EQ(n->title, c.title);
    } else {
      EXPECT_TRUE(std::holds_alternative<Checkpoint>(s.rows[0].role));
    }
  }
  Store s;
  mergeText(s, R"({"id":"e","type":"custom","customType":"pi-kestrum:skill-notice","data":{"kind":"read","source":{"scope":"local","locator":"fmt"},"via":[{"handle":"w1"}],"child":{"agentName":"kid"}}})");
  EXPECT_EQ(std::get<ConversationItem::Notice>(s.rows[0].role).text, "w1 / kid: fmt\nlocal fmt");
}

TEST(ConversationJournal, AssistantMessages) {
  Store s;
  // Only thinking: a thinking row and no assistant row; its duration falls back to the message's.
  mergeText(s, R"({"id":"a1","type":"message","message":{"role":"assistant","durationMs":40,"content":[{"type":"thinking","thinking":"  plan  "}]}})");
  EXPECT_EQ(rowIds(s.rows), (std::vector<std::string>{"a1:thinking"}));
  const auto& events = std::get<ConversationItem::ActivityGroup>(s.rows[0].role).events;
  EXPECT_EQ(std::get<ThinkingEvent>(events[0]).text, "plan");
  EXPECT_EQ(std::get<ThinkingEvent>(events[0]).durationMs, 40);
  // Text and two timed blocks: 500 ms of thinking, end time = timestamp + duration.
  mergeText(s, R"({"id":"a2","type":"message","timestamp":1700000000000,"message":{"role":"assistant","durationMs":1000,
      "content":[{"type":"thinking","thinking":"a","durationMs":300},{"type":"thinking","thinking":"b","duration_ms":200},{"type":"text","text":"done"}]}})");
  EXPECT_EQ(std::get<ThinkingEvent>(std::get<ConversationItem::ActivityGroup>(s.row("a2:thinking")->role).events[0]).durationMs, 500);
  EXPECT_EQ(s.row("a2")->endMs, 1700000001000);
  // A duration beyond the 64-bit range gives no end time instead of overflowing.
  mergeText(s, R"({"id":"a5","type":"message","timestamp":1700000000000,"message":{"role":"assistant","durationMs":1e300,
      "content":[{"type":"thinking","thinking":"a","durationMs":9e18},{"type":"thinking","thinking":"b","durationMs":9e18},{"type":"text","text":"t"}]}})");
  EXPECT_FALSE(s.row("a5")->endMs);
  EXPECT_EQ(std::get<ThinkingEvent>(std::get<ConversationItem::ActivityGroup>(s.row("a5:thinking")->role).events[0]).durationMs,
            INT64_MAX);
  // Empty message: nothing; an empty error with one tool call: a row with no error.
  mergeText(s, R"({"id":"a3","type":"message","message":{"role":"assistant","content":[]}})");
  EXPECT_FALSE(s.row("a3"));
  mergeText(s, R"({"id":"a4","type":"message","message":{"role":"assistant","errorMessage":"","content":[{"type":"toolCall","id":"t","name":"x"}]}})");
  ASSERT_TRUE(s.row("a4"));
  EXPECT_FALSE(std::get<ConversationItem::Assistant>(s.row("a4")->role).error);
}

TEST(ConversationJournal, ToolResultsAndShell) {
  Store s;
  mergeText(s, R"({"id":"r1","type":"message","message":{"role":"toolResult","toolCallId":"t1","toolName":"bash","isError":true,"cancelled":true,"content":"partial"}})");
  const ToolCall* call = s.row("t1")->toolCall();
  EXPECT_EQ(call->phase, ToolPhase::interrupted);
  EXPECT_FALSE(call->isError);
  EXPECT_EQ(s.resultEntryIdsByCallId["t1"], std::vector<std::string>{"r1"});
  // Parked usages: the call id's before the entry id's.
  mergeText(s, R"({"id":"u1","type":"usage","toolCallId":"t2","usage":{"input":1}})");
  mergeText(s, R"({"id":"u2","type":"usage","messageId":"r2","usage":{"input":2}})");
  mergeText(s, R"({"id":"r2","type":"message","message":{"role":"toolResult","toolCallId":"t2","content":"ok"}})");
  EXPECT_EQ(s.row("t2")->toolCall()->usage->input, 1);
  mergeText(s, R"({"id":"b1","type":"message","message":{"role":"bashExecution","command":"make","output":"out","exitCode":2,"cancelled":true}})");
  const ToolCall* shell = s.row("b1")->toolCall();
  EXPECT_EQ(shell->name, "bash");
  EXPECT_EQ(shell->result, "out\nexit 2\ncancelled");
  EXPECT_EQ(shell->phase, ToolPhase::interrupted);
  EXPECT_FALSE(shell->isError);
}

TEST(ConversationJournal, SideAnswers) {
  Store s;
  auto entry = [](const char* type, const char* data) {
    return std::string(R"({"id":"e)") + type + R"(","type":"custom","customType":"kestrum.side-answer.)" + type +
           R"(.v1","data":)" + data + "}";
  };
  // The result before its request waits, then fills the request's row.
  EXPECT_FALSE(mergeText(s, entry("result", R"({"id":"q1","status":"done","answer":"42"})")));
  EXPECT_TRUE(s.rows.empty());
  EXPECT_FALSE(mergeText(s, entry("request", R"({"id":"q1","question":"why?"})")));
  EXPECT_TRUE(s.pendingSideAnswers.empty());
  const auto& item = std::get<SideAnswerItem>(s.rows[0].role);
  EXPECT_EQ(item.answer, "42");
  EXPECT_EQ(item.status, "done");
  EXPECT_EQ(mergeText(s, entry("result", R"({"id":"q1","status":"done"})")), "Side answer result has no status or answer");
  EXPECT_EQ(mergeText(s, entry("request", R"({"question":"?"})")), "Side answer entry has no identity");
  mergeText(s, entry("request", R"({"id":"q1","question":"why?"})"));
  EXPECT_EQ(s.orderedSideAnswers().size(), 1u);
  // Live items: a known id keeps its question; an unknown id without question is skipped.
  s.applyLiveSideAnswers(parsed(R"([{"id":"q1","answer":"43"},{"id":"q2"}])"));
  EXPECT_EQ(s.sideAnswers["q1"].question, "why?");
  EXPECT_EQ(s.sideAnswers["q1"].answer, "43");
  EXPECT_FALSE(s.sideAnswers.count("q2"));
}

TEST(ConversationJournal, WorkStateAndSprints) {
  Store s;
  auto work = [&](const char* effects) {
    mergeText(s, std::string(R"({"id":"w","type":"custom","customType":"kestrum.work.v2","data":)") + effects + "}");
  };
  work(R"({"effects":[{"type":"goal_created","goal":{"id":"g1","objective":"ship it"}},
                     {"type":"todo_added","item":{"id":"a","lane":"done"}},{"type":"todo_added","item":{"id":"b","lane":"rejected"}},
                     {"type":"todo_added","item":{"id":"c","lane":"test"}},{"type":"todo_added","item":{"id":"d"}},
                     {"type":"todo_removed","itemId":"d"}]})");
  EXPECT_EQ(s.activeTodoLanes.size(), 3u);
  work(R"({"type":"goal_created","goal":{"id":"g1"}})");
  EXPECT_EQ(s.activeGoalObjective, "ship it");
  // A continuation envelope without lanes takes its counts from the active todos.
  mergeText(s, R"({"id":"c1","type":"message","message":{"role":"user","content":"  [Goal Continuation: \"ship it\" (rev 3)]\nkeep going"}})");
  auto* sprint = std::get_if<SprintBoundary>(&s.rows.at(0).role);
  ASSERT_TRUE(sprint);
  EXPECT_EQ(sprint->objective, "ship it");
  EXPECT_EQ(sprint->totalCount, 2);
  EXPECT_EQ(sprint->doneCount, 1);
  EXPECT_EQ(sprint->inProgressCount, 1);
  EXPECT_EQ(sprint->ordinal, 1);
  // Same epoch twice: one row, two sources, the second id folded and indexed.
  mergeText(s, R"({"id":"c2","type":"custom","customType":"kestrum.work.continuation","data":{"goalId":"g2","epoch":"E","laneCounts":{"todo":2,"in_progress":1,"test":1,"done":3}}})");
  mergeText(s, R"({"id":"c3","type":"custom","customType":"kestrum.work.continuation","data":{"goalId":"g2","epoch":"E"}})");
  ASSERT_EQ(s.rows.size(), 2u);
  sprint = std::get_if<SprintBoundary>(&s.rows[1].role);
  EXPECT_EQ(sprint->ordinal, 2);
  EXPECT_EQ(sprint->totalCount, 7);
  EXPECT_EQ(sprint->sourceEntryIDs, (std::vector<std::string>{"c2", "c3"}));
  EXPECT_EQ(s.rows[1].foldedIds, std::vector<std::string>{"c3"});
  EXPECT_EQ(s.rowIndex["c3"], 1u);
  // A different goal with no matching epoch opens the next sprint.
  mergeText(s, R"({"id":"c4","type":"custom","customType":"kestrum.work.continuation","data":{"goalId":"g3"}})");
  EXPECT_EQ(std::get<SprintBoundary>(s.rows.back().role).ordinal, 3);
}

TEST(ConversationJournal, WorkerEntriesAttachToTheirToolRow) {
  Store s;
  mergeText(s, R"({"id":"r1","type":"message","message":{"role":"toolResult","toolCallId":"t1","interrupted":true,"isError":true,"content":"x"}})");
  auto custom = [&](const char* type, const char* data) {
    mergeText(s, std::string(R"({"id":"x","type":"custom","customType":")") + type + R"(","data":)" + data + "}");
  };
  custom("subagent-managed-child", R"({"status":{"handle":"h1","sessionFile":"/s/2026_child9.jsonl","toolCallId":"t1","task":"   "}})");
  custom("subagent-usage-receipt", R"({"handle":"h1","receiptId":"r","usage":{"input":10,"output":5}})");
  custom("subagent-usage-receipt", R"({"handle":"h1","receiptId":"r","usage":{"input":10,"output":5}})");
  custom("subagent-worker-settlement", R"({"handle":"h1","event":"process_exit"})");
  ASSERT_EQ(s.workersByKey.size(), 1u);
  const ChildWorkerSummary& w = s.workersByKey.at("h1");
  EXPECT_EQ(w.childSessionID, "child9");
  EXPECT_EQ(w.tokens, 15);
  EXPECT_EQ(w.status, "failed");
  EXPECT_EQ(w.agentName, "h1");
  const ToolCall* call = s.row("t1")->toolCall();
  ASSERT_TRUE(call->worker);
  EXPECT_FALSE(call->isError);
  // Found again through its child session id alone.
  custom("worker-supervision", R"({"sessionId":"child9","outcome":"success"})");
  EXPECT_EQ(s.workersByKey.size(), 1u);
  EXPECT_EQ(s.workersByKey.at("h1").status, "complete");
}

}  // namespace
}  // namespace velinto::conversation
