// The turn coordinator on real journals: per-session state and its keys, the queues, the
// turn bracket, interrupts and stops with their cancelled records, the todo-edit fence,
// the freshness rules and the serialised mutation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/command/command_failure.hpp"
#include "base/uuid.hpp"
#include "gate_fixture.hpp"
#include "session_errors.hpp"
#include "session_runtime.hpp"
#include "shared_turn_coordination.hpp"

namespace velinto::native {
namespace {

using namespace gatetest;
using Clock = std::chrono::steady_clock;
using Images = std::vector<NativeTurnCoordinator::QueuedImage>;

NativeTurnCoordinator& co() { return NativeTurnCoordinator::shared(); }

kc::Json note(const std::string& text) {
  kc::Json f = kc::Json::object();
  f.put("customType", kc::Json::string_value("note"));
  kc::Json data = kc::Json::object();
  data.put("text", kc::Json::string_value(text));
  f.put("data", data);
  return f;
}

class TurnCoordinatorTest : public GateJournal {
 protected:
  std::vector<std::pair<std::string, std::string>> cancelled() {  // (occurrence id, detail)
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& d : gateData(session_, "kestrum.gate.outcome")) {
      EXPECT_EQ(kc::string_field(d, "state", ""), "cancelled");
      out.emplace_back(kc::string_field(d, "occurrenceId", ""), kc::string_field(d, "detail", ""));
    }
    return out;
  }
};

TEST_F(TurnCoordinatorTest, UnknownSessionGivesDefaultsAndCreatesNothing) {
  EXPECT_FALSE(co().isTurnActive(session_));
  EXPECT_FALSE(co().isTurnActive("s1"));
  EXPECT_EQ(co().currentPhase(session_), "idle");
  EXPECT_EQ(co().queueCounts(session_), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_FALSE(co().isInterruptRequested(session_));
  EXPECT_TRUE(co().takeSteerEntries(session_).empty());
  EXPECT_FALSE(co().takeNextFollowUpEntry(session_));
  EXPECT_FALSE(co().takeInterruptReplacementEntry(session_));
  co().waitForPendingTodoEdits(session_);  // returns at once
  EXPECT_FALSE(co().current(session_));
}

TEST_F(TurnCoordinatorTest, OneStatePerFileWhateverPathOrIdCase) {
  std::filesystem::create_symlink(session_.file, dir_ / "link.jsonl");
  IndexedSession viaLink = session_;
  viaLink.file = dir_ / "link.jsonl";
  auto [turnId, s] = co().beginTurn(viaLink);
  EXPECT_TRUE(co().isTurnActive(session_));
  EXPECT_TRUE(co().isTurnActive("S1"));  // the id seen with the session, in another case
  EXPECT_EQ(co().enqueueSteer("by id", {}, std::nullopt, std::string("S1")), 1);
  EXPECT_EQ(co().queueCounts(session_).first, 1);
  co().endTurn(session_, turnId, true);
  EXPECT_FALSE(co().isTurnActive(viaLink));
}

TEST_F(TurnCoordinatorTest, QueuesKeepOrderAndCountFromOne) {
  Images image{{"image/png", "iVBO"}};
  EXPECT_EQ(co().enqueueSteer("a", image, "o1", session_), 1);
  EXPECT_EQ(co().enqueueSteer("b", {}, std::nullopt, session_), 2);
  EXPECT_EQ(co().enqueueSteer("c", {}, "o3", session_), 3);
  auto steers = co().takeSteerEntries(session_);
  ASSERT_EQ(steers.size(), 3u);
  EXPECT_EQ(steers[0], (NativeTurnCoordinator::QueuedInput{"o1", "a", image}));
  EXPECT_EQ(steers[2].text, "c");
  EXPECT_EQ(co().enqueueSteer("d", {}, std::nullopt, session_), 1);

  co().enqueueFollowUp("f1", {}, std::nullopt, session_);
  co().enqueueFollowUp("f2", {}, std::nullopt, session_);
  EXPECT_EQ(co().takeNextFollowUpEntry(session_)->text, "f1");
  EXPECT_EQ(co().takeNextFollowUpEntry(session_)->text, "f2");
  EXPECT_FALSE(co().takeNextFollowUpEntry(session_));
}

TEST_F(TurnCoordinatorTest, TurnBracket) {
  int seenByFirst = 0, seenByRefused = 0;
  auto [turnId, s] = co().beginTurn(session_, std::nullopt, [&](const IndexedSession&) { ++seenByFirst; });
  EXPECT_TRUE(base::Uuid::parse(turnId).ok());
  EXPECT_EQ(co().currentPhase(session_), "streaming");
  EXPECT_EQ(failureOf([&] { co().beginTurn(session_, "t2", [&](const IndexedSession&) { ++seenByRefused; }); }),
            "A turn is already running in this session. Wait for it to finish, or stop it first.");
  co().enqueueSteer("steer", {}, std::nullopt, session_);
  co().enqueueFollowUp("later", {}, std::nullopt, session_);
  co().appendEntryLocked(session_, "custom", note("x"));
  EXPECT_EQ(seenByFirst, 1);
  EXPECT_EQ(seenByRefused, 0);  // the refused turn's observer was never registered

  co().setPhase("tool", session_, "not-this-turn");
  EXPECT_EQ(co().currentPhase(session_), "streaming");
  co().setPhase("tool", session_, turnId);
  EXPECT_EQ(co().currentPhase(session_), "tool");

  co().endTurn(session_, turnId, true);
  EXPECT_EQ(co().currentPhase(session_), "idle");
  EXPECT_EQ(co().queueCounts(session_), std::make_pair(std::int64_t{1}, std::int64_t{1}));  // a clean end keeps them
  auto [second, s2] = co().beginTurn(session_, "t2");
  EXPECT_EQ(second, "t2");
  EXPECT_EQ(co().queueCounts(session_), std::make_pair(std::int64_t{1}, std::int64_t{1}));
  co().endTurn(session_, "t2", true);
}

TEST_F(TurnCoordinatorTest, StaleEndTurnRemovesOnlyItsObserver) {
  int stale = 0;
  auto [turnId, s] = co().beginTurn(session_);
  co().addObserver([&](const IndexedSession&) { ++stale; }, "old-turn", session_);
  co().endTurn(session_, "old-turn", false);
  EXPECT_TRUE(co().isTurnActive(session_));
  co().appendEntryLocked(session_, "custom", note("x"));
  EXPECT_EQ(stale, 0);
  co().endTurn(session_, turnId, true);
}

TEST_F(TurnCoordinatorTest, UncleanEndRecordsEachDroppedOccurrenceOnce) {
  auto [turnId, s] = co().beginTurn(session_);
  co().enqueueSteer("a", {}, "occ-1", session_);
  co().enqueueSteer("b", {}, "occ-1", session_);
  co().enqueueFollowUp("c", {}, std::nullopt, session_);
  co().endTurn(session_, turnId, false);
  EXPECT_EQ(cancelled(), (std::vector<std::pair<std::string, std::string>>{
                             {"occ-1", "Turn ended before queued input was delivered."}}));
  EXPECT_EQ(co().queueCounts(session_), std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

TEST_F(TurnCoordinatorTest, InterruptWhileIdleSupersedesSteersOnly) {
  co().enqueueSteer("a", {}, "occ-a", session_);
  co().enqueueSteer("b", {}, "occ-b", session_);
  co().enqueueFollowUp("f", {}, "occ-f", session_);
  co().requestInterrupt(std::nullopt, std::nullopt, session_);
  EXPECT_EQ(cancelled(), (std::vector<std::pair<std::string, std::string>>{{"occ-a", "Superseded by interrupt."},
                                                                            {"occ-b", "Superseded by interrupt."}}));
  EXPECT_FALSE(co().isInterruptRequested(session_));
  EXPECT_EQ(co().queueCounts(session_), std::make_pair(std::int64_t{0}, std::int64_t{1}));
  // The two cancelled outcomes carry one time.
  auto outcomes = gateData(session_, "kestrum.gate.outcome");
  EXPECT_EQ(outcomes[0].find("at")->number, outcomes[1].find("at")->number);
}

TEST_F(TurnCoordinatorTest, InterruptBeforeTheCancellerIsInstalledCancelsItAtOnce) {
  auto [turnId, s] = co().beginTurn(session_);
  co().requestInterrupt(NativeTurnCoordinator::Replacement{"instead", {}}, "occ-r", session_);
  EXPECT_TRUE(co().isInterruptRequested(session_, turnId));
  EXPECT_FALSE(co().isInterruptRequested(session_, "other"));
  int calls = 0;
  co().setStepCanceller([&] { ++calls; }, session_, turnId);
  EXPECT_EQ(calls, 1);
  auto replacement = co().takeInterruptReplacementEntry(session_);
  ASSERT_TRUE(replacement);
  EXPECT_EQ(replacement->text, "instead");
  EXPECT_EQ(replacement->occurrenceId, "occ-r");
  EXPECT_FALSE(co().isInterruptRequested(session_));
  co().endTurn(session_, turnId, true);
}

TEST_F(TurnCoordinatorTest, StopDropsEverythingAndCancelsTheStep) {
  co().enqueueFollowUp("idle follow-up", {}, "occ-idle", session_);
  co().cancelTurn(session_);  // no turn runs: still recorded
  EXPECT_EQ(cancelled().size(), 1u);

  auto [turnId, s] = co().beginTurn(session_);
  int calls = 0;
  co().setStepCanceller([&] { ++calls; }, session_, turnId);
  co().enqueueSteer("s", {}, "occ-s", session_);
  co().requestInterrupt(NativeTurnCoordinator::Replacement{"r", {}}, "occ-r", session_);  // supersedes occ-s
  co().cancelTurn(session_);
  EXPECT_EQ(calls, 2);  // once by the interrupt, once by the stop
  auto records = cancelled();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1], std::make_pair(std::string("occ-s"), std::string("Superseded by interrupt.")));
  EXPECT_EQ(records[2], std::make_pair(std::string("occ-r"), std::string("Cancelled by user stop.")));
  EXPECT_FALSE(co().takeInterruptReplacementEntry(session_));
  EXPECT_FALSE(co().isInterruptRequested(session_));
  co().endTurn(session_, turnId, false);
}

TEST_F(TurnCoordinatorTest, TodoEditFenceWakesOnReleaseAndEndsHoweverTheEditEnds) {
  std::string edit = co().beginTodoEdit(session_);
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    co().endTodoEdit(edit, session_);
  });
  auto start = Clock::now();
  co().waitForPendingTodoEdits(session_);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  ender.join();
  EXPECT_FALSE(co().current(session_));  // the last edit of an idle session pruned it

  try {
    NativeTurnCoordinator::TodoEditFence fence(session_);
    throw std::runtime_error("edit failed");
  } catch (const std::runtime_error&) {
  }
  co().waitForPendingTodoEdits(session_);  // nothing pending: the fence ended the edit

  auto [turnId, s] = co().beginTurn(session_);
  std::string pending = co().beginTodoEdit(session_);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    co().cancelTurn(session_);
  });
  start = Clock::now();
  EXPECT_THROW(co().waitForPendingTodoEdits(session_), command::CommandCancelled);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  stopper.join();

  base::CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
  });
  co().takeInterruptReplacementEntry(session_);  // clears the stop's interrupt
  EXPECT_THROW(co().waitForPendingTodoEdits(session_, token), command::CommandCancelled);
  canceller.join();
  co().endTodoEdit(pending, session_);
  co().endTurn(session_, turnId, false);
}

TEST_F(TurnCoordinatorTest, LatestSessionPrefersTheCoordinatorsCopyOnTies) {
  IndexedSession written = co().appendEntryLocked(session_, "custom", note("mine"));
  // Another writer appends behind the coordinator's back.
  NativeSessionRuntime::appendEntry(written, "custom", note("theirs"));
  IndexedSession tie = written;
  EXPECT_EQ(co().latestSession(tie).completeBytes, written.completeBytes);  // no disk look on a tie
  // A caller with a longer copy has it checked against the disk: kept while the file is
  // unchanged, indexed again once it changed.
  IndexedSession longer = NativeSessionStore::index(session_.file);
  EXPECT_GT(longer.completeBytes, written.completeBytes);
  EXPECT_EQ(co().latestSession(longer).completeBytes, longer.completeBytes);
  NativeSessionRuntime::appendEntry(longer, "custom", note("more"));
  EXPECT_EQ(co().latestSession(longer).completeBytes,
            static_cast<std::int64_t>(std::filesystem::file_size(session_.file)));
}

TEST_F(TurnCoordinatorTest, MutationStartsFromTheFreshestIndex) {
  IndexedSession first = co().appendEntryLocked(session_, "custom", note("1"));
  // The caller's stale copy gets its change applied on top of the coordinator's index.
  IndexedSession second = co().appendEntryLocked(session_, "custom", note("2"));
  EXPECT_EQ(second.entries.size(), first.entries.size() + 1);
  // Lines appended by another process are seen by the next change.
  NativeSessionRuntime::appendEntry(NativeSessionStore::index(session_.file), "custom", note("other process"));
  IndexedSession third = co().appendEntryLocked(second, "custom", note("3"));
  EXPECT_EQ(entries(third).size(), 5u);
  EXPECT_EQ(third.entries.size(), 5u);
  EXPECT_EQ(*third.leafId, kc::string_field(entries(third).back(), "id", ""));
}

TEST_F(TurnCoordinatorTest, FailedChangesKeepTheStateAndCallNoObserver) {
  int seen = 0, other = 0;
  auto handle = co().observe(session_, [&](const IndexedSession&) { ++seen; });
  IndexedSession neighbour = newSession("two", "s2");
  auto otherHandle = co().observe(neighbour, [&](const IndexedSession&) { ++other; });
  IndexedSession before = co().appendEntryLocked(session_, "custom", note("ok"));
  EXPECT_EQ(seen, 1);

  EXPECT_EQ(failureOf([&] { co().mutateSession(session_, "custom", "[1]"); }), "Invalid serialized session entry payload.");
  EXPECT_EQ(failureOf([&] {
              co().mutateSession(session_, [](IndexedSession s) {
                s = NativeSessionRuntime::appendEntry(std::move(s), "custom", note("half"));
                throw CommandFailure("second append failed");
                return s;
              });
            }),
            "second append failed");
  EXPECT_EQ(co().current(session_)->completeBytes, before.completeBytes);  // the old index stays
  EXPECT_EQ(seen, 1);
  IndexedSession after = co().appendEntryLocked(session_, "custom", note("next"));
  EXPECT_EQ(gateData(after, "note").size(), 3u);  // "ok", "half", "next"

  // A committed-entry failure leaves a fresh index of the file and calls no observer.
  EXPECT_THROW(co().mutateSession(after,
                                  [](IndexedSession s) -> IndexedSession {
                                    NativeSessionRuntime::appendEntry(std::move(s), "custom", note("committed"));
                                    throw CommittedEntryFailure("x", "written but not synced");
                                  }),
               CommittedEntryFailure);
  EXPECT_EQ(co().current(session_)->completeBytes, static_cast<std::int64_t>(std::filesystem::file_size(session_.file)));
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(other, 0);
}

TEST_F(TurnCoordinatorTest, MutationsOfAllSessionsRunOneAtATime) {
  std::vector<IndexedSession> sessions{session_, newSession("two", "s2"), newSession("three", "s3")};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&, w] {
      IndexedSession s = sessions[w % 3];
      for (int i = 0; i < 10; ++i) {
        s = co().mutateSession(s, [&](IndexedSession cur) {
          if (inside.fetch_add(1) != 0) overlapped = true;
          auto next = NativeSessionRuntime::appendEntry(std::move(cur), "custom", note(std::to_string(w)));
          inside.fetch_sub(1);
          return next;
        });
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_FALSE(overlapped);
  for (const auto& s : sessions) {
    auto all = entries(s);
    ASSERT_EQ(all.size(), 21u);
    for (std::size_t i = 1; i < all.size(); ++i) {  // one unbroken chain
      EXPECT_EQ(kc::string_field(all[i], "parentId", ""), kc::string_field(all[i - 1], "id", ""));
    }
  }
}

TEST_F(TurnCoordinatorTest, TheTurnLoopsViewSharesTheCoordinator) {
  TurnCoordination& loop = SharedTurnCoordination::shared();
  auto [turnId, s] = loop.beginTurn(session_, std::nullopt, nullptr);
  EXPECT_TRUE(co().isTurnActive(session_));
  co().enqueueSteer("look here", {{"image/png", "AAAA"}}, "occ", session_);
  auto steers = loop.takeSteerEntries(session_);
  ASSERT_EQ(steers.size(), 1u);
  EXPECT_EQ(steers[0].occurrenceId, "occ");
  ASSERT_EQ(steers[0].images.size(), 1u);
  EXPECT_EQ(steers[0].images[0].mimeType, "image/png");
  EXPECT_EQ(steers[0].images[0].data, "AAAA");
  loop.setPhase(session_, turnId, "tool");
  EXPECT_EQ(co().currentPhase(session_), "tool");
  loop.endTurn(session_, turnId, true);
  EXPECT_FALSE(co().isTurnActive(session_));
}

}  // namespace
}  // namespace velinto::native
