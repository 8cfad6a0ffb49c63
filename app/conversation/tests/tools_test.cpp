// Tool calls: merge precedence, adoption by the committed assistant entry, settlement on
// idle, observations for the ledger, and updates while a snapshot is pending.
#include <gtest/gtest.h>

#include "app/conversation/tests/test_support.hpp"

namespace velinto::conversation {
namespace {

using testing::liveProjection;
using testing::rowIds;
using testing::run;

ToolCall withPhase(ToolPhase p, bool error = false) {
  ToolCall c;
  c.phase = p;
  c.isError = error;
  c.result = "final";
  return c;
}

TEST(ConversationTools, MergePrecedence) {
  const struct {
    const char* name;
    ToolPhase existing;
    bool existingError;
    ToolPhase incoming;
    bool explicitFlag;
    ToolPhase want;
    bool wantError;
  } kCases[] = {
      {"running after failure stays failed", ToolPhase::failed, true, ToolPhase::running, false, ToolPhase::failed, true},
      {"explicit interrupt after failure", ToolPhase::failed, true, ToolPhase::interrupted, true, ToolPhase::interrupted, false},
      {"explicit interrupt after success", ToolPhase::succeeded, false, ToolPhase::interrupted, true, ToolPhase::succeeded, false},
      {"success after plain interrupt", ToolPhase::interrupted, false, ToolPhase::succeeded, false, ToolPhase::succeeded, false},
      {"requested never undoes running", ToolPhase::running, false, ToolPhase::requested, false, ToolPhase::running, false},
      {"unknown keeps the phase", ToolPhase::running, false, ToolPhase::unknown, false, ToolPhase::running, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ToolCall::Update u;
    u.phase = c.incoming;
    u.explicitInterrupted = c.explicitFlag;
    if (c.incoming == ToolPhase::running) u.result = "partial";
    ToolCall merged = withPhase(c.existing, c.existingError).merged(u);
    EXPECT_EQ(merged.phase, c.want);
    EXPECT_EQ(merged.isError, c.wantError);
    if (c.incoming == ToolPhase::running && isTerminal(c.existing)) {
      EXPECT_EQ(merged.result, "final");
    }
  }
  ToolCall a;
  a.parentToolCallId = " p1 ";
  a.startedAtMs = 1000;
  ToolCall::Update u;
  u.durationMs = -5;
  u.startedAtMs = 900;
  u.parentToolCallId = "   ";
  ToolCall m = a.merged(u);
  EXPECT_EQ(m.durationMs, 0);
  EXPECT_EQ(m.startedAtMs, 900);
  EXPECT_EQ(m.parentToolCallId, "p1");
}

TEST(ConversationTools, LateUpdateNeverReplacesTheFinalResult) {
  auto p = liveProjection();
  run(p, R"(
    tool_start toolCallId=t1 toolName=bash args={"b":1,"a":2}
    tool_end toolCallId=t1 isError=true result="boom"
    tool_update toolCallId=t1 partialResult="half"
  )");
  ASSERT_EQ(p.live.size(), 1u);
  const ToolCall& call = *p.live[0].tool->toolCall();
  EXPECT_EQ(call.phase, ToolPhase::failed);
  EXPECT_EQ(call.result, "boom");
  EXPECT_EQ(call.arguments, R"({"a":2,"b":1})");
}

TEST(ConversationTools, AdoptionMovesLiveCallsUnderTheirEntry) {
  auto p = liveProjection();
  run(p, R"(
    state busy=true
    user id=u1 text=go
    tool_start toolCallId=B toolName=read
    tool_start toolCallId=C toolName=grep
    assistant id=a1 text=working calls=A:bash,B:read
  )");
  EXPECT_EQ(rowIds(p.store.rows), (std::vector<std::string>{"u1", "a1", "A", "B"}));
  EXPECT_EQ(p.store.toolCall("A")->phase, ToolPhase::requested);
  EXPECT_EQ(p.store.toolCall("B")->phase, ToolPhase::running);  // kept its live phase
  ASSERT_EQ(p.live.size(), 1u);
  EXPECT_EQ(p.live[0].tool->id, "C");
  EXPECT_TRUE(p.activeRunToolIds.count("A"));
  EXPECT_TRUE(p.pendingToolObservations.count("B"));
  EXPECT_EQ(p.pendingToolObservations["B"].phase, ToolPhase::running);

  // Going idle interrupts what is still in flight, live or stored, and empties `live`.
  p.pendingToolObservations.clear();
  run(p, "state busy=false");
  EXPECT_TRUE(p.live.empty());
  for (const char* id : {"A", "B", "C"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(p.store.toolCall(id));
    EXPECT_EQ(p.store.toolCall(id)->phase, ToolPhase::interrupted);
    EXPECT_FALSE(p.store.toolCall(id)->isError);
    EXPECT_TRUE(p.pendingToolObservations.count(id));
  }
  ASSERT_TRUE(p.settledOverlayTools.count("C"));
  EXPECT_EQ(p.settledOverlayTools["C"].anchorId, "B");
  EXPECT_TRUE(p.activeRunToolIds.empty());
}

TEST(ConversationTools, ResultBeforeOwnerIsPulledUnderIt) {
  auto p = liveProjection();
  run(p, R"(
    toolResult id=r1 call=t1 text=ok
    entry id=u0 kind=usage toolCallId=t1 usage={"input":3}
    user id=u1 text=x
    assistant id=a1 text=y calls=t1:bash
  )");
  EXPECT_EQ(rowIds(p.store.rows), (std::vector<std::string>{"u1", "a1", "t1"}));
  EXPECT_EQ(p.store.toolCall("t1")->phase, ToolPhase::succeeded);
  EXPECT_EQ(p.store.toolCall("t1")->usage->input, 3);  // what it knew survives the move
  EXPECT_EQ(p.store.rowIndex.at("t1"), 2u);
}

TEST(ConversationTools, UpdateDuringPendingSnapshotGoesToThePendingStore) {
  auto p = liveProjection();
  run(p, "toolResult id=r1 call=t1 text=ok\nsnapshot_begin");
  const auto visible = p.store.rows;
  run(p, "tool_end toolCallId=t1 result=\"newer\"");
  EXPECT_EQ(p.store.rows, visible);
  ASSERT_TRUE(p.pending && p.pending->toolCall("t1"));
  EXPECT_EQ(p.pending->toolCall("t1")->result, "newer");
  EXPECT_EQ(p.pending->toolCall("t1")->name, "");  // merged into the empty call
}

TEST(ConversationTools, ObservationsOnlyWhileLive) {
  auto p = testing::newProjection();
  run(p, "hello\ntool_start toolCallId=t1 toolName=x");
  EXPECT_TRUE(p.pendingToolObservations.empty());
  run(p, "snapshot_begin\nsnapshot_end\ntool_start toolCallId=t2 toolName=x\ntool_update toolCallId=t2 partialResult=p");
  ASSERT_EQ(p.pendingToolObservations.size(), 1u);
  // The update of an id already started in this run records nothing new.
  EXPECT_EQ(p.pendingToolObservations["t2"].phase, ToolPhase::running);
}

}  // namespace
}  // namespace velinto::conversation
