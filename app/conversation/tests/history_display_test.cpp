// Earlier-history pages and display preparation: cursors, prepend order, sprint
// numbering, partial regrouping, navigation entries and the live status line.
#include <gtest/gtest.h>

#include "app/conversation/tests/test_support.hpp"

namespace velinto::conversation {
namespace {

using testing::newProjection;
using testing::rowIds;
using testing::run;
using Kind = Outcome::Kind;

ConversationProjection pagedProjection() {
  auto p = newProjection();
  run(p, R"(
    hello
    snapshot_begin historyPaging=true historyBefore=e10 historyFirst=e10
    user id=e10 text=ten
    assistant id=e11 text=eleven calls=t1:bash
    toolResult id=e12 call=t1 text=loaded
    snapshot_end
  )");
  return p;
}

TEST(ConversationHistory, PagingBoundaries) {
  const struct {
    const char* name;
    const char* script;
    Kind want;
    const char* text;
  } kCases[] = {
      {"wrong cursor", "history_begin before=e9", Kind::failed, "Earlier history does not match the active conversation."},
      {"entry without page", "user id=e1 text=x in=history", Kind::failed, "Earlier history arrived without a page."},
      {"end without page", "history_end", Kind::failed, "Earlier history ended without a page."},
      {"begin while loading", "history_begin before=e10\nhistory_begin before=e10", Kind::failed,
       "Earlier history does not match the active conversation."},
      {"cursor changed", "history_begin before=e10\nhistory_end before=e9", Kind::failed,
       "Earlier history cursor changed during loading."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = pagedProjection();
    const auto rows = p.store.rows;
    auto outcomes = run(p, c.script);
    EXPECT_EQ(outcomes.back().kind, c.want);
    EXPECT_EQ(outcomes.back().text, c.text);
    EXPECT_EQ(p.store.rows, rows);
  }
  // A page left open by a cursor mismatch is closed by history_aborted; the cursor stays.
  auto p = pagedProjection();
  run(p, "history_begin before=e10\nhistory_end before=e9\nhistory_aborted");
  EXPECT_FALSE(p.historyLoading);
  EXPECT_FALSE(p.historyPage);
  EXPECT_EQ(p.historyBefore, "e10");
}

TEST(ConversationHistory, PrependKeepsPageOrderWithoutDuplicates) {
  auto p = pagedProjection();
  auto outcomes = run(p, R"(
    history_begin before=e10 first=e1
    user id=e1 text=one in=history
    assistant id=e2 text=two calls=t1:bash in=history
    user id=e10 text=ten in=history
    history_end
  )");
  EXPECT_EQ(outcomes.back(), Outcome::applied(true));
  EXPECT_EQ(rowIds(p.store.rows), (std::vector<std::string>{"e1", "e2", "t1", "e10", "e11"}));
  // The tool call shared by both sides: at the page's place, with the loaded result.
  EXPECT_EQ(p.store.toolCall("t1")->result, "loaded");
  EXPECT_EQ(p.historyFirst, "e1");
  EXPECT_FALSE(p.historyBefore);  // no "historyBefore": the top of the session
  EXPECT_EQ(p.store.rowIndex.at("e10"), 3u);
  // With no cursor left, no further page is accepted.
  EXPECT_EQ(run(p, "history_begin before=e1")[0].kind, Kind::failed);
}

TEST(ConversationHistory, SprintsRenumberedAndSideAnswersResolved) {
  auto p = newProjection();
  run(p, R"(
    hello
    snapshot_begin historyPaging=true historyBefore=c3
    entry id=c3 kind=custom customType=kestrum.work.continuation data={"goalId":"g3"}
    entry id=c4 kind=custom customType=kestrum.work.continuation data={"goalId":"g4"}
    entry id=c5 kind=custom customType=kestrum.work.continuation data={"goalId":"g5"}
    entry id=r kind=custom customType=kestrum.side-answer.result.v1 data={"id":"q","status":"done","answer":"yes"}
    snapshot_end
    history_begin before=c3
    entry id=c1 kind=custom customType=kestrum.work.continuation data={"goalId":"g1"} in=history
    entry id=c2 kind=custom customType=kestrum.work.continuation data={"goalId":"g2"} in=history
    entry id=q kind=custom customType=kestrum.side-answer.request.v1 data={"id":"q","question":"ok?"} in=history
    history_end before=c3
  )");
  std::vector<int> ordinals;
  for (const auto& r : p.store.rows)
    if (auto* s = std::get_if<SprintBoundary>(&r.role)) ordinals.push_back(s->ordinal.value_or(0));
  EXPECT_EQ(ordinals, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_GE(p.store.sprintOrdinalCounter, 5);
  EXPECT_TRUE(p.store.pendingSideAnswers.empty());
  EXPECT_EQ(std::get<SideAnswerItem>(p.store.row("q")->role).answer, "yes");
  EXPECT_TRUE(p.store.orderedSideAnswers().empty());  // known only from a page
}

TEST(ConversationDisplay, GroupingNavigationAndPartialRegroup) {
  auto p = testing::liveProjection();
  run(p, R"(
    user id=u1 text=first
    toolResult id=r1 call=t1 text=a
    entry id=n1 kind=branch_summary summary=left
    entry id=k1 kind=compaction summary=s details={"mechanical":true,"removedMessages":4,"digestBytes":10}
    user id=u2 text=second
    assistant id=a2 text=answer calls=t2:bash
    toolResult id=r2 call=t2 text=b
  )");
  p.prepareForDisplay();
  EXPECT_EQ(rowIds(p.displayTurns()), (std::vector<std::string>{"u1", "t1", "u2", "a2", "t2"}));
  ASSERT_EQ(p.navigationEntries.size(), 5u);
  EXPECT_EQ(p.navigationEntries[1].kind, "activity");  // tool, notice and checkpoint share one entry
  EXPECT_EQ(p.navigationEntries[1].id, "t1");
  EXPECT_EQ(p.targetRowByEntryId.at("k1"), "t1");
  EXPECT_EQ(p.targetRowByEntryId.at("r1"), "t1");
  // The call t2 and its result r2 are aliases of the assistant turn a2 and of the tool
  // turn t2 after it: the later turn takes them over.
  EXPECT_EQ(p.targetRowByEntryId.at("t2"), "t2");
  EXPECT_EQ(p.targetRowByEntryId.at("r2"), "t2");
  EXPECT_EQ(p.targetRowByEntryId.at("a2"), "a2");
  const int revision = p.navigationRevision;

  // A change inside the last turn regroups only that turn.
  const auto firstTurns = std::vector<ConversationItem>(p.displayTurns().begin(), p.displayTurns().begin() + 2);
  run(p, "tool_end toolCallId=t2 result=done");
  EXPECT_FALSE(p.forceFullRegroup);
  p.prepareForDisplay();
  EXPECT_EQ(std::vector<ConversationItem>(p.displayTurns().begin(), p.displayTurns().begin() + 2), firstTurns);
  EXPECT_EQ(p.navigationRevision, revision + 1);
  EXPECT_EQ(p.targetRowByEntryId.at("t2"), "t2");  // the tail rebuilt, the targets as before
  EXPECT_EQ(p.targetRowByEntryId.at("r2"), "t2");
  // A change before the last user row forces a full regroup.
  run(p, "tool_end toolCallId=t1 result=again");
  EXPECT_TRUE(p.forceFullRegroup);
}

// Rebuilding only the last turn gives what a full rebuild gives, frame after frame.
TEST(ConversationDisplay, IncrementalRebuildMatchesFullRebuild) {
  auto p = testing::liveProjection();
  const auto frames = testing::feedFromScript(R"(
    state busy=true
    entry id=s1 kind=custom customType=kestrum.work.continuation data={"goalId":"g1"}
    user id=u1 text=first
    assistant id=a1 text=looking calls=t1:bash
    tool_start toolCallId=t1 toolName=bash
    tool_end toolCallId=t1 result=ok durationMs=40
    toolResult id=r1 call=t1 text=ok
    entry id=n1 kind=branch_summary summary=left
    user id=u2 text=""
    assistant id=a2 text="" calls=t2:read
    toolResult id=r2 call=t2 text=read
    entry id=k1 kind=compaction summary=s details={"mechanical":true,"removedMessages":4,"digestBytes":10}
    user id=u3 text=third
    assistant id=a3 thinking=hmm text=answer
    entry id=s2 kind=custom customType=kestrum.work.continuation data={"goalId":"g2"}
    tool_end toolCallId=t9 result=late
    assistant id=a4 text=more calls=t9:bash
    state busy=false
  )");
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame);
    p.consume(frame);
    p.prepareForDisplay();
    ConversationProjection full = p;
    full.displayDirty = full.forceFullRegroup = true;
    full.prepareForDisplay();
    EXPECT_EQ(p.displayTurns(), full.displayTurns());
    EXPECT_EQ(p.navigationEntries, full.navigationEntries);
    EXPECT_EQ(p.targetRowByEntryId, full.targetRowByEntryId);
  }
}

TEST(ConversationDisplay, SprintStatisticsAndOrdinals) {
  auto p = testing::liveProjection();
  run(p, R"(
    entry id=s1 kind=custom customType=kestrum.work.continuation data={"goalId":"g1"}
    entry id=s2 kind=custom customType=kestrum.work.continuation data={"goalId":"g2"}
    entry id=s3 kind=custom customType=kestrum.work.continuation data={"goalId":"g3"}
  )");
  // Ordinals none, 5 and none give 1, 5 and 6.
  std::get<SprintBoundary>(p.store.rows[0].role).ordinal.reset();
  std::get<SprintBoundary>(p.store.rows[1].role).ordinal = 5;
  std::get<SprintBoundary>(p.store.rows[2].role).ordinal.reset();
  ToolCall a, b;
  a.durationMs = 300;
  b.durationMs = -20;
  ConversationItem asst;
  asst.id = "a";
  asst.role = ConversationItem::Assistant{std::nullopt, "x", std::nullopt, {{"c1", a}, {"c2", b}}};
  p.store.write(asst);
  ConversationItem repeat;
  repeat.id = "c1";
  repeat.role = a;
  p.store.write(repeat);
  p.displayDirty = p.forceFullRegroup = true;
  p.prepareForDisplay();
  std::vector<int> ordinals;
  for (const auto& t : p.displayTurns())
    if (auto* s = std::get_if<SprintBoundary>(&t.role)) ordinals.push_back(*s->ordinal);
  EXPECT_EQ(ordinals, (std::vector<int>{1, 5, 6}));
  const auto& last = std::get<SprintBoundary>(p.displayTurns()[2].role);
  EXPECT_EQ(last.stepCount, 2);
  EXPECT_EQ(last.durationMs, 300);
  // The call c1 is an alias of the assistant turn and the id of the tool turn after it:
  // the later turn takes it over; c2 stays with the assistant turn.
  EXPECT_EQ(testing::rowIds(p.displayTurns()), (std::vector<std::string>{"s1", "s2", "s3", "a", "c1"}));
  EXPECT_EQ(p.targetRowByEntryId.at("c1"), "c1");
  EXPECT_EQ(p.targetRowByEntryId.at("c2"), "a");
}

TEST(ConversationDisplay, LiveStatusLine) {
  auto p = testing::liveProjection();
  p.prepareForDisplay();
  EXPECT_FALSE(p.preparedLiveTranscript.liveActivityOnLast);
  EXPECT_FALSE(p.preparedLiveTranscript.streamingProseId);

  run(p, "state busy=true\ntool_start toolCallId=t1 toolName=bash");
  p.prepareForDisplay();
  ASSERT_TRUE(p.preparedLiveTranscript.liveActivityOnLast);
  EXPECT_EQ(p.preparedLiveTranscript.liveActivityOnLast->statusText, "Running bash\xE2\x80\xA6");
  EXPECT_EQ(p.preparedLiveTranscript.liveActivityOnLast->modelLabel, "Assistant");

  run(p, "delta key=k channel=text text=hello");
  p.prepareForDisplay();
  EXPECT_EQ(p.preparedLiveTranscript.streamingProseId, "k");
  EXPECT_FALSE(p.preparedLiveTranscript.liveActivityOnLast);

  // mergedTranscript: the cached value unless the label or busy flag differ.
  EXPECT_EQ(p.mergedTranscript(false, "Assistant").streamingProseId, "k");
  run(p, "state busy=false");
  p.prepareForDisplay();
  auto fresh = p.mergedTranscript(true, "Claude");
  ASSERT_TRUE(fresh.liveActivityOnLast);
  EXPECT_EQ(fresh.liveActivityOnLast->modelLabel, "Claude");
}

}  // namespace
}  // namespace velinto::conversation

namespace velinto::conversation {
namespace {

ConversationItem activityRow(const std::string& id, std::optional<ToolPhase> phase, std::optional<std::int64_t> input) {
  ConversationItem row;
  row.id = id;
  ConversationItem::ActivityGroup g;
  if (phase) {
    ToolCall call;
    call.name = "bash";
    call.phase = *phase;
    g.events.emplace_back(ToolEntry{id + "-call", call});
  }
  row.role = g;
  if (input) {
    UsageValue usage;
    usage.input = input;
    row.usage = usage;
  }
  return row;
}

ConversationItem userRow(const std::string& id) {
  ConversationItem row;
  row.id = id;
  row.role = ConversationItem::User{"hi"};
  return row;
}

ConversationItem proseRow(const std::string& id) {
  ConversationItem row;
  row.id = id;
  row.role = ConversationItem::Assistant{std::nullopt, "streaming", std::nullopt, {}};
  return row;
}

TEST(ConversationCompose, Cases) {
  using Rows = std::vector<ConversationItem>;
  const struct {
    const char* name;
    Rows turns, live;
    bool working, pending;
    std::vector<std::string> wantIds;
    std::optional<std::string> wantStatus;
    std::optional<std::string> wantStreaming;
  } kCases[] = {
      {"empty", {}, {}, false, false, {}, std::nullopt, std::nullopt},
      {"working after a user row", {userRow("u")}, {}, true, false, {"u", "live-activity-tail"}, "Thinking\xE2\x80\xA6", std::nullopt},
      {"only pending", {activityRow("g", std::nullopt, {})}, {}, false, true, {"g"}, "Thinking\xE2\x80\xA6", std::nullopt},
      {"tool in flight, not working", {userRow("u")}, {activityRow("l", ToolPhase::running, {})}, false, false, {"u", "l"},
       "Running bash\xE2\x80\xA6", std::nullopt},
      {"settled tools", {userRow("u")}, {activityRow("l", ToolPhase::succeeded, {})}, false, false, {"u", "l"}, std::nullopt, std::nullopt},
      {"group then prose", {userRow("u")}, {activityRow("l", ToolPhase::running, {}), proseRow("p")}, true, false, {"u", "l"},
       std::nullopt, "p"},
      {"prose alone", {userRow("u")}, {proseRow("p")}, true, false, {"u"}, std::nullopt, "p"},
      // Only the live group's tools decide: a committed call still marked running does not
      // bring the status line back when the agent is idle ...
      {"committed call running, live settled", {activityRow("g", ToolPhase::running, {})},
       {activityRow("l", ToolPhase::succeeded, {})}, false, false, {"g"}, std::nullopt, std::nullopt},
      // ... and a live call in flight shows it while merged into the committed group.
      {"live call running, merged", {activityRow("g", ToolPhase::succeeded, {})}, {activityRow("l", ToolPhase::running, {})},
       false, false, {"g"}, "Running bash\xE2\x80\xA6", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<const std::vector<ConversationItem>>(c.turns);
    PreparedTranscript t = composeTranscript(shared, c.live, c.working, c.pending, "Model");
    EXPECT_EQ(testing::rowIds(t.turns()), c.wantIds);
    EXPECT_EQ(t.liveActivityOnLast ? std::optional(t.liveActivityOnLast->statusText) : std::nullopt, c.wantStatus);
    EXPECT_EQ(t.streamingProseId, c.wantStreaming);
    if (t.liveActivityOnLast) {
      EXPECT_EQ(t.liveActivityOnLast->hasPending, c.pending);
    }
  }
  // Folding a live group into the last committed group sums the usage and folds the id.
  auto shared = std::make_shared<const std::vector<ConversationItem>>(std::vector{activityRow("g", std::nullopt, 10)});
  PreparedTranscript t = composeTranscript(shared, {activityRow("l", ToolPhase::succeeded, 5)}, false, false, "M");
  ASSERT_EQ(t.turnCount(), 1u);
  EXPECT_EQ(t.turn(0).usage->input, 15);
  EXPECT_EQ(t.turn(0).foldedIds, std::vector<std::string>{"l"});
  EXPECT_EQ(std::get<ConversationItem::ActivityGroup>(shared->front().role).events.size(), 0u);  // shared turns untouched
}

TEST(ConversationCompose, TitlesAndActivities) {
  ConversationItem user = userRow("u");
  std::get<ConversationItem::User>(user.role).text = "```\ncode\n```";
  user.content = {ConversationContentPart::makeOther("[pdf part]")};
  EXPECT_EQ(user.navigationTitle(), "[pdf part]");
  std::get<ConversationItem::User>(user.role).text = std::string(100, 'x');
  EXPECT_EQ(user.navigationTitle(), std::string(88, 'x') + "\xE2\x80\xA6");
  ConversationItem check;
  check.role = Checkpoint{12, 1, ""};
  EXPECT_EQ(check.navigationTitle(), "Checkpoint: 12 messages compacted");
  ConversationItem sprint;
  SprintBoundary boundary;
  boundary.ordinal = 3;
  boundary.objective = "  ";
  sprint.role = boundary;
  EXPECT_EQ(sprint.navigationTitle(), "Sprint 3");

  ConversationActivity skills{"skill_manage", {{"a", {}}, {"b", {}}}};
  EXPECT_FALSE(skills.style());
  skills.calls.pop_back();
  EXPECT_TRUE(skills.style());
  EXPECT_EQ(skills.id(), "activity:a");
  ChildWorkerSummary worker;
  worker.handle = "h";
  EXPECT_EQ(activityEventId(worker), "worker:h");
}

TEST(ConversationCompose, JournalEnrichmentReachesStoredAndLiveCalls) {
  auto p = testing::liveProjection();
  testing::run(p, R"(
    user id=u1 text=go
    assistant id=a1 text=x calls=t1:subagent,t2:bash
    tool_start toolCallId=t3 toolName=bash
  )");
  SessionJournalEnrichment e;
  e.nestedParentByCallID = {{"t2", "t1"}, {"t3", "t1"}, {"t1", "t1"}};
  ChildWorkerSummary worker;
  worker.handle = "w";
  worker.status = "running";
  worker.parentToolCallID = "t1";
  e.workersByKey["w"] = worker;
  p.applyJournalEnrichment(e);
  EXPECT_EQ(p.store.toolCall("t2")->parentToolCallId, "t1");
  EXPECT_FALSE(p.store.toolCall("t1")->parentToolCallId);  // a call is never its own parent
  ASSERT_TRUE(p.store.toolCall("t1")->worker);
  EXPECT_EQ(p.live.back().tool->toolCall()->parentToolCallId, "t1");
  EXPECT_TRUE(p.displayDirty && p.forceFullRegroup);
  // The enrichment is applied again to the rows of the next snapshot.
  testing::run(p, "resync\nsnapshot_begin\nuser id=u1 text=go\nassistant id=a1 text=x calls=t1:subagent,t2:bash\nsnapshot_end");
  EXPECT_EQ(p.store.toolCall("t2")->parentToolCallId, "t1");
}

}  // namespace
}  // namespace velinto::conversation
