// The conversation model: its stored state and announcements, the derived binding and
// readiness state, completions and the submission echo, notices, awaited socket requests,
// history paging and jumps. Socket-bound cases run the real socket client and stream
// reader against a byte-level socket peer, so timing is under the test's control.
#include <gtest/gtest.h>

#include <thread>

#include "app/conversation/tests/bound_model.hpp"

namespace velinto::conversation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// ---------------------------------------------------------------- stored state

TEST(ConversationModelState, StartsUnboundAndAnnouncesOnlyRealChanges) {
  ModelFixture fx;
  auto& m = fx.model();
  EXPECT_EQ(m.visibleLimit(), 30);
  EXPECT_EQ(m.navigationRevision(), -1);
  EXPECT_FALSE(m.boundSurface());
  EXPECT_TRUE(m.completedTurns().empty() && m.pendingWaiters().empty() && m.surfaceSessions().empty());
  EXPECT_FALSE(m.isReadyForInput(kSurface));

  auto sub = fx.recordAnnouncements();
  m.boundSurface.set(kSurface);
  m.boundSurface.set(kSurface);
  EXPECT_EQ(fx.count(ModelField::boundSurface), 1);
  m.boundSurface.set(kOtherSurface);
  EXPECT_EQ(fx.count(ModelField::boundSurface), 2);
  m.boundProfileEpoch.set(0);  // none and 0 differ
  EXPECT_EQ(fx.count(ModelField::boundProfileEpoch), 1);
  auto task = std::make_shared<ModelTask>();
  m.preparingAttachments.set(task);
  m.preparingAttachments.set(task);
  EXPECT_EQ(fx.count(ModelField::preparingAttachments), 1);
  m.preparingAttachments.set(std::make_shared<ModelTask>());
  EXPECT_EQ(fx.count(ModelField::preparingAttachments), 2);
  // Types without equality announce every write.
  m.projection.set(nullptr);
  m.projection.set(nullptr);
  EXPECT_EQ(fx.count(ModelField::projection), 2);
}

// ---------------------------------------------------------------- derived state

std::shared_ptr<ConversationProjection> projectionIn(const std::string& frames) {
  auto p = std::make_shared<ConversationProjection>(ConversationProjection::Identity{"W1", kSurfaceText, 3},
                                                    std::nullopt);
  std::size_t at = 0;
  while (at < frames.size()) {
    auto lf = frames.find('\n', at);
    p->consume(std::string_view(frames).substr(at, lf - at));
    at = lf + 1;
  }
  p->prepareForDisplay();
  return p;
}

TEST(ConversationModelDerived, ReadinessOfEachBackend) {
  ModelFixture fx;
  auto& m = fx.model();
  m.boundSurface.set(kSurface);
  const std::string syncing = hello("s1") + "{\"type\":\"snapshot_begin\"}\n";
  const std::string live = syncing + "{\"type\":\"snapshot_end\"}\n";

  // Pi: connected only once live.
  m.activeTransport.set(ConversationTransport::create());
  m.projection.set(projectionIn(syncing));
  EXPECT_FALSE(m.isConnected());
  EXPECT_FALSE(m.isReadyForInput(kSurface));
  m.projection.set(projectionIn(live));
  EXPECT_TRUE(m.isConnected());
  EXPECT_TRUE(m.isReadyForInput(kSurface));
  EXPECT_FALSE(m.isReadyForInput(kOtherSurface));
  m.activeTransport.set(nullptr);

  // Native: the journal index must be complete, and owned when the surface is an external agent's.
  native::IndexedSession indexed;
  indexed.sessionId = "s1";
  indexed.complete = false;
  m.restoredIndexed.set(indexed);
  EXPECT_FALSE(m.isNativeReady());
  indexed.complete = true;
  m.restoredIndexed.set(indexed);
  EXPECT_TRUE(m.isNativeReady());
  m.restoredSurfaceHasExternalAgent.set(true);
  EXPECT_FALSE(m.isNativeReady());
  indexed.nativeOwned = true;
  m.restoredIndexed.set(indexed);
  EXPECT_TRUE(m.isNativeReady());
  m.restoredIndexed.set(std::nullopt);

  // External: disconnected but active in zuzi still counts, given a hello identity.
  struct Runtime : ExternalSessionRuntime {
    void loadEarlier(const std::string&, const std::string&, const base::Uuid&,
                     ConversationTransport::Completion) override {}
  };
  m.activeExternalRuntime.set(std::make_shared<Runtime>());
  m.externalControl.set(ExternalControlState{false, false, true});
  EXPECT_TRUE(m.isExternalReady());
  m.externalControl.set(ExternalControlState{false, false, false});
  EXPECT_FALSE(m.isExternalReady());
}

TEST(ConversationModelDerived, BusyFinishedThinkingAndModel) {
  ModelFixture fx;
  auto& m = fx.model();
  m.projection.set(projectionIn(hello("s1", true, kSurfaceText,
                                      ",\"model\":{\"provider\":\"velinto-local-mlx\",\"id\":\"q\",\"reasoning\":true,"
                                      "\"authenticated\":true}")));
  EXPECT_TRUE(m.busy());  // the projection alone says busy

  // A rejected hello is not finished by itself; a failed stop is.
  m.projection.set(projectionIn(hello("s1", false, "WRONG")));
  EXPECT_FALSE(m.connectionFinished());
  m.failed.set(true);
  EXPECT_TRUE(m.connectionFinished());

  // A local model the inventory does not list is shown as not ready; over a socket unchanged.
  m.projection.set(projectionIn(hello("s1", false, kSurfaceText,
                                      ",\"model\":{\"provider\":\"velinto-local-mlx\",\"id\":\"q\",\"reasoning\":true,"
                                      "\"authenticated\":true}")));
  auto model = m.currentModel();
  ASSERT_TRUE(model);
  EXPECT_FALSE(model->reasoning || model->authenticated);
  m.activeTransport.set(ConversationTransport::create());
  EXPECT_TRUE(m.currentModel()->reasoning && m.currentModel()->authenticated);
  m.activeTransport.set(nullptr);

  // An external runtime's thinking wins, even when empty.
  struct Runtime : ExternalSessionRuntime {
    void loadEarlier(const std::string&, const std::string&, const base::Uuid&,
                     ConversationTransport::Completion) override {}
  };
  auto p = projectionIn(hello("s1") + "{\"type\":\"snapshot_begin\"}\n{\"type\":\"snapshot_end\"}\n" +
                        "{\"type\":\"delta\",\"key\":\"m1\",\"channel\":\"thinking\",\"text\":\"hmm\"}\n");
  m.projection.set(p);
  EXPECT_EQ(m.liveThinkingText(), "hmm");
  m.activeExternalRuntime.set(std::make_shared<Runtime>());
  EXPECT_EQ(m.liveThinkingText(), "");
}

TEST(ConversationModelDerived, CommandSnapshotOnlyForItsOwnTab) {
  ModelFixture fx;
  auto& m = fx.model();
  const std::string caps = ",\"capabilities\":[\"pi-commands-snapshot-v1\"],\"commands\":[]";
  auto bindLive = [&](const std::string& surfaceText) {
    m.boundSurface.set(kSurface);
    m.boundProfile.set(profile());
    m.boundProfileEpoch.set(3);
    m.activeTransport.set(ConversationTransport::create());
    m.sessionId.set("s1");
    m.surfaceSessions.set({{kSurface, "s1"}});
    m.projection.set(projectionIn(hello("s1", false, surfaceText, caps) + "{\"type\":\"snapshot_begin\"}\n" +
                                  "{\"type\":\"snapshot_end\"}\n"));
  };
  bindLive(kSurfaceText);
  auto snapshot = m.commandSnapshot(kSurface, profile(), 3);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->workspace, "W1");
  EXPECT_EQ(snapshot->cwd, "/work");
  EXPECT_FALSE(m.commandSnapshot(kSurface, profile(), 4));
  EXPECT_FALSE(m.commandSnapshot(kOtherSurface, profile(), 3));
  m.surfaceSessions.set({{kSurface, "s0"}});
  EXPECT_FALSE(m.commandSnapshot(kSurface, profile(), 3));
}

// ---------------------------------------------------------------- completions, echo, gate

TEST(ConversationModelTurns, CompletionsQueueAndTheEchoFollowsTheTurn) {
  ModelFixture fx;
  auto& m = fx.model();
  auto sub = fx.recordAnnouncements();
  CompletedTurnEvent a{base::Uuid::v4(), kSurface, "s1", TurnOutcome::completed, "done"};
  CompletedTurnEvent b{base::Uuid::v4(), kSurface, "s1", TurnOutcome::failed, std::nullopt};
  m.publishCompletion(a);
  m.publishCompletion(b);
  EXPECT_EQ(m.takeCompletedTurns(), (std::vector<CompletedTurnEvent>{a, b}));
  EXPECT_TRUE(m.takeCompletedTurns().empty());
  EXPECT_EQ(m.lastCompletedTurn(), b);
  EXPECT_EQ(fx.count(ModelField::completedTurns), 4);

  m.boundSurface.set(kSurface);
  m.sessionId.set("abc");
  m.recordLocalSubmission(kSurface, "ABC", "fix it");
  EXPECT_FALSE(m.activeJustSentAt());  // neither busy nor sending
  m.sending.set(true);
  EXPECT_EQ(m.activeJustSentPrompt(), "fix it");  // sessions compared without case
  m.sessionId.set("other");
  EXPECT_FALSE(m.activeJustSentAt());
  m.recordLocalSubmission(kSurface, std::nullopt, "any session");
  EXPECT_EQ(m.activeJustSentPrompt(), "any session");
  m.sending.set(false);
  EXPECT_FALSE(m.activeJustSentAt());
  m.projection.set(projectionIn(hello("other", true)));
  EXPECT_TRUE(m.activeJustSentAt());  // busy again on the same surface
}

TEST(ConversationModelTurns, CommitGateKeepsTheFirstResult) {
  NativeInputCommitGate early;
  early.resolve(nullptr);
  early.resolve(std::make_exception_ptr(std::runtime_error("late")));
  bool committed = false;
  early.wait([&](std::exception_ptr e) { committed = !e; });
  EXPECT_TRUE(committed);

  NativeInputCommitGate later;
  std::string seen;
  later.wait([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      seen = x.what();
    }
  });
  std::thread other([&] { later.resolve(std::make_exception_ptr(std::runtime_error("The journal is locked."))); });
  other.join();
  EXPECT_EQ(seen, "The journal is locked.");
}

// ---------------------------------------------------------------- notices, anchor, pruning

TEST(ConversationModelNotices, RoutedNoticeClearsItselfOnlyForItsOwnEpoch) {
  ModelFixture fx;
  auto& m = fx.model();
  m.setTimeScaleForTesting(0.04);  // 4.5 s -> 180 ms
  m.showRoutedNotice("Steered into the turn.");
  fx.runFor(40ms);
  m.showRoutedNotice("Queued as a follow-up.");
  fx.runFor(160ms);  // the first timer's time has passed
  EXPECT_EQ(m.routedNotice(), "Queued as a follow-up.");
  EXPECT_TRUE(fx.runUntil([&] { return !m.routedNotice(); }, 2s));

  m.showRoutedNotice("soon replaced");
  m.showRoutedNotice("");  // empty: no timer, the earlier one cancelled
  fx.runFor(300ms);
  EXPECT_EQ(m.routedNotice(), "");
  m.showRoutedNotice("x");
  m.showRoutedNotice(std::nullopt);
  EXPECT_FALSE(m.routedNotice());
  EXPECT_FALSE(m.routedNoticeTask());
}

TEST(ConversationModelNotices, AnchorAndPruning) {
  ModelFixture fx;
  auto& m = fx.model();
  m.anchorHistory(std::nullopt);
  EXPECT_EQ(m.historyRevision(), 0);
  m.scrollInteraction.set(4);
  m.historyAnchorIsJump.set(true);
  m.anchorHistory("r1");
  m.anchorHistory("r1");
  EXPECT_EQ(m.historyRevision(), 2);
  EXPECT_EQ(m.historyAnchor(), "r1");
  EXPECT_FALSE(m.historyAnchorIsJump());
  EXPECT_EQ(m.historyAnchorInteraction(), 4);

  NativeTurnKey key;
  key.surface = kOtherSurface;
  m.surfaceSessions.set({{kSurface, "a"}, {kOtherSurface, "b"}});
  m.nativeTurnFailures.set({{key, "failed"}});
  m.pruneSurfaces({kSurface, kOtherSurface});
  EXPECT_EQ(m.surfaceSessions().size(), 2u);
  m.pruneSurfaces({kSurface});
  EXPECT_EQ(m.surfaceSessions(), (std::map<base::Uuid, std::string>{{kSurface, "a"}}));
  EXPECT_TRUE(m.nativeTurnFailures().empty());
  m.pruneSurfaces({});
  EXPECT_TRUE(m.surfaceSessions().empty());
}

// ---------------------------------------------------------------- awaited requests

TEST_F(BoundModel, ResultsFindTheirWaitersInAnyOrder) {
  bind(liveSnapshot(1, 2, false));
  ASSERT_TRUE(live());
  Awaited first, second, unknown;
  model.sendAndWait("A", {{"id", "A"}, {"op", "thinking"}, {"level", "high"}}, {}, model.activeTransport(), 5s,
                    first.callback());
  model.sendAndWait("B", {{"id", "B"}, {"op", "model"}}, {}, model.activeTransport(), 5s, second.callback());
  EXPECT_EQ(model.pendingWaiters().size(), 2u);
  // A second waiter under an id that still waits is refused; the first keeps waiting.
  Awaited duplicate;
  model.sendAndWait("A", {{"id", "A"}, {"op", "thinking"}}, {}, model.activeTransport(), 5s, duplicate.callback());
  EXPECT_TRUE(duplicate.done);
  EXPECT_NE(duplicate.error.find("still waiting"), std::string::npos);
  EXPECT_EQ(model.pendingWaiters().size(), 2u);

  EXPECT_EQ(member(peer->readLine(), "op"), "thinking");
  EXPECT_EQ(member(peer->readLine(), "op"), "model");
  peer->write(result("nobody", true) + result("B", false, "Pi has no key for that model.") + result("A", true));
  ASSERT_TRUE(fx.runUntil([&] { return first.done && second.done; }));
  EXPECT_TRUE(first.result && first.result->ok);
  ASSERT_TRUE(second.result);
  EXPECT_FALSE(second.result->ok);
  EXPECT_EQ(second.result->error, "Pi has no key for that model.");
  EXPECT_TRUE(model.pendingWaiters().empty());
}

TEST_F(BoundModel, TimeOutSendFailureRebindAndStreamEnd) {
  bind(liveSnapshot(1, 1, false));
  ASSERT_TRUE(live());
  // No reply: the time-out names the operation (empty when the payload has none).
  Awaited noOp, named;
  model.sendAndWait("T1", {{"id", "T1"}}, {}, model.activeTransport(), 100ms, noOp.callback());
  model.sendAndWait("T2", {{"id", "T2"}, {"op", "todo_add"}}, {}, model.activeTransport(), 100ms, named.callback());
  ASSERT_TRUE(fx.runUntil([&] { return noOp.done && named.done; }));
  EXPECT_EQ(noOp.error, "No reply to the  request. Its outcome is unknown.");
  EXPECT_EQ(named.error, "No reply to the todo_add request. Its outcome is unknown.");

  // A send that fails ends the wait with the socket's failure.
  Awaited tooBig;
  model.sendAndWait("X", {{"id", "X"}, {"op", "prompt"}, {"text", std::string(ConversationTransport::kRecordLimit, 'a')}},
                    {}, model.activeTransport(), 5s, tooBig.callback());
  ASSERT_TRUE(fx.runUntil([&] { return tooBig.done; }));
  EXPECT_NE(tooBig.error.find("Your draft is retained."), std::string::npos);

  // Re-binding fails every waiter with "Switched surface."
  Awaited switched;
  model.sendAndWait("S", {{"id", "S"}, {"op", "cancel"}}, {}, model.activeTransport(), 5s, switched.callback());
  bind(liveSnapshot(1, 1, false, "s2"));
  EXPECT_TRUE(switched.done);
  EXPECT_EQ(switched.error, "Switched surface.");
  ASSERT_TRUE(live());

  // The end of the stream fails the rest.
  Awaited closed;
  model.sendAndWait("C", {{"id", "C"}, {"op", "cancel"}}, {}, model.activeTransport(), 5s, closed.callback());
  peer->readLine();
  peer->endStream();
  ASSERT_TRUE(fx.runUntil([&] { return closed.done; }));
  EXPECT_EQ(closed.error, "The Pi conversation socket closed.");
  EXPECT_EQ(model.reason(), "The Pi conversation socket closed.");
}

TEST_F(BoundModel, GarbageAndAHalfRecordLeaveCommittedRowsAlone) {
  bind(liveSnapshot(1, 3, false));
  ASSERT_TRUE(live());
  const auto rowsBefore = model.projection()->store.rows.size();
  Awaited waiting;
  model.sendAndWait("W", {{"id", "W"}, {"op", "cancel"}}, {}, model.activeTransport(), 5s, waiting.callback());
  peer->readLine();
  const std::string half = "{\"type\":\"entry\",\"entry\":{\"type\":\"mess";
  peer->write("not json\n{\"type\":\"unknown_kind\"}\n[1,2]\n{\"type\":\"result\"}\n" + result("stranger", true) + half);
  peer->endStream();
  ASSERT_TRUE(fx.runUntil([&] { return waiting.done; }));
  EXPECT_EQ(waiting.error, "Pi closed the conversation socket inside a record; " + std::to_string(half.size()) +
                               " trailing bytes were not a complete line.");
  EXPECT_EQ(model.projection()->store.rows.size(), rowsBefore);
  EXPECT_TRUE(model.failed());
}

// A waiter answered early has its time-out timer cancelled, not left to sleep out.
TEST(ConversationModelWaiters, AnAnsweredWaiterCancelsItsTimer) {
  struct CountingTimers : MainTimers {
    std::unique_ptr<MainTimers> real;
    std::vector<TaskRef> tasks;
    TaskRef after(std::chrono::milliseconds d, std::function<void(bool)> fire) override {
      tasks.push_back(real->after(d, std::move(fire)));
      return tasks.back();
    }
  };
  boost::asio::io_context io;
  auto main = base::make_io_context_executor(io);
  CountingTimers timers;
  timers.real = makeMainTimers(*main);
  ConversationModel model(*main, timers);
  bool answered = false;
  model.waitForResult("R", "history", 60s, [](ConversationTransport::Completion sent) { sent(nullptr); },
                      [&](std::optional<CommandResult> r, std::exception_ptr) { answered = r.has_value(); });
  for (int i = 0; i < 100 && timers.tasks.empty(); ++i) io.run_for(5ms);
  ASSERT_EQ(timers.tasks.size(), 1u);  // started once the send finished
  EXPECT_FALSE(timers.tasks[0]->cancelled());
  model.deliverResults({{"R", true, std::nullopt, std::nullopt}});
  EXPECT_TRUE(answered);
  EXPECT_TRUE(timers.tasks[0]->cancelled());
  EXPECT_TRUE(model.pendingWaiters().empty());
}

// ---------------------------------------------------------------- paging and jumps

TEST_F(BoundModel, EarlierPageKeepsTheFirstVisibleTurn) {
  bind(liveSnapshot(100, 5, true));
  ASSERT_TRUE(live());
  auto sub = fx.recordAnnouncements();
  const int revision = model.historyRevision();
  model.loadEarlier(true, std::nullopt, std::nullopt);
  EXPECT_TRUE(model.loadingEarlier());
  model.loadEarlier(true, std::nullopt, std::nullopt);  // a second call returns at once
  answerHistory(90, 100, true);
  ASSERT_TRUE(fx.runUntil([&] { return !model.loadingEarlier(); }));
  EXPECT_EQ(fx.count(ModelField::loadingEarlier), 2);
  EXPECT_FALSE(model.historyError());
  EXPECT_EQ(model.historyAnchor(), "u100");
  EXPECT_FALSE(model.historyAnchorIsJump());
  EXPECT_EQ(model.historyRevision(), revision + 1);
  EXPECT_EQ(model.projection()->store.rows.front().id, "u90");

  // A page that adds no visible row while more history exists shows the notice.
  model.loadEarlier(true, std::nullopt, std::nullopt);
  std::string cmd = peer->readLine();
  peer->write("{\"type\":\"history_begin\",\"before\":\"u90\",\"first\":\"u90\"}\n"
              "{\"type\":\"history_end\",\"before\":\"u90\",\"historyBefore\":\"u80\"}\n" +
              result(member(cmd, "id"), true));
  ASSERT_TRUE(fx.runUntil([&] { return !model.loadingEarlier(); }));
  EXPECT_EQ(model.historyNotice(), "No visible messages in this page. Earlier history is available.");

  // A refused page: the agent's text, else the fallback.
  model.loadEarlier(true, std::nullopt, std::nullopt);
  cmd = peer->readLine();
  peer->write(result(member(cmd, "id"), false));
  ASSERT_TRUE(fx.runUntil([&] { return !model.loadingEarlier(); }));
  EXPECT_EQ(model.historyError(), "Could not load earlier messages.");
  EXPECT_FALSE(model.historyNotice());
}

TEST_F(BoundModel, ScrollingOrSwitchingWhileAPageLoads) {
  bind(liveSnapshot(100, 5, true));
  ASSERT_TRUE(live());
  // The reader scrolls meanwhile: the page stays, the anchor goes, the revision still moves.
  const int revision = model.historyRevision();
  model.loadEarlier(true, std::nullopt, std::nullopt);
  model.scrollInteraction.mutate([](int& s) { ++s; });
  answerHistory(95, 100, true);
  ASSERT_TRUE(fx.runUntil([&] { return !model.loadingEarlier(); }));
  EXPECT_FALSE(model.historyAnchor());
  EXPECT_EQ(model.historyRevision(), revision + 1);

  // The surface is switched: nothing of the late answer is applied, no error shown.
  model.loadEarlier(true, std::nullopt, std::nullopt);
  std::string cmd = peer->readLine();
  auto oldPeer = std::move(peer);
  bind(liveSnapshot(1, 2, false, "s2"));
  ASSERT_TRUE(live());
  EXPECT_FALSE(model.historyError());
  EXPECT_FALSE(model.loadingEarlier());  // the new binding's value
  oldPeer.reset();
}

TEST_F(BoundModel, SyncingOrFullyLoadedLoadsNothing) {
  bind(hello("s1") + "{\"type\":\"snapshot_begin\",\"historyPaging\":true,\"historyBefore\":\"u5\"}\n");
  ASSERT_TRUE(fx.runUntil([&] { return model.projection()->phase.kind == ConversationProjection::Phase::Kind::syncing; }));
  model.loadEarlier(true, std::nullopt, std::nullopt);
  EXPECT_FALSE(model.loadingEarlier());
}

TEST_F(BoundModel, JumpsResolveRaiseTheWindowAndPageBack) {
  bind(liveSnapshot(1000, 500, true));
  ASSERT_TRUE(live());
  model.setTimeScaleForTesting(0.05);
  // A target near the top of 500 turns: the window covers it and one more page loads.
  model.jumpToTurn("u1010");
  EXPECT_EQ(model.jumpTargetId(), "u1010");
  EXPECT_EQ(model.highlightedTurnId(), "u1010");
  EXPECT_GE(model.visibleLimit(), 500);
  EXPECT_TRUE(model.loadingEarlier());
  answerHistory(990, 1000, true);
  ASSERT_TRUE(fx.runUntil([&] { return !model.loadingEarlier(); }));
  EXPECT_EQ(model.historyAnchor(), "u1010");
  EXPECT_TRUE(model.historyAnchorIsJump());
  // The highlight goes after its time.
  ASSERT_TRUE(fx.runUntil([&] { return !model.highlightedTurnId(); }, 3s));

  // A target deep in the loaded turns loads nothing more.
  model.visibleLimit.set(30);
  model.jumpToTurn("u1300");
  EXPECT_GE(model.visibleLimit(), 400);
  EXPECT_FALSE(model.loadingEarlier());

  // An empty id changes nothing.
  const int requests = model.jumpRequests();
  model.jumpToTurn("");
  EXPECT_EQ(model.jumpRequests(), requests);

  // A target not loaded yet is searched page by page, each page anchored at it.
  model.jumpToTurn("u975");
  for (int page = 0; page < 2; ++page) {
    answerHistory(990 - 10 * (page + 1), 990 - 10 * page, true);
  }
  ASSERT_TRUE(fx.runUntil([&] { return model.jumpTargetId() == "u975"; }));
  EXPECT_EQ(model.highlightedTurnId(), "u975");
}

TEST_F(BoundModel, JumpSearchGivesUpAfter24Pages) {
  bind(liveSnapshot(10000, 5, true));
  ASSERT_TRUE(live());
  model.jumpToTurn("nowhere");
  int pages = 0;
  for (;;) {
    if (!fx.runUntil([&] { return peer->lineReady(); }, 1s)) break;
    const int top = 10000 - pages;
    answerHistory(top - 1, top, true);
    ++pages;
  }
  EXPECT_EQ(pages, 24);
  EXPECT_EQ(model.jumpRequests(), 1);
  // A newer jump's highlight is left alone by an older jump's timer.
  model.setTimeScaleForTesting(0.1);
  model.jumpToTurn("u10001");
  fx.runFor(100ms);
  model.jumpToTurn("u10002");
  fx.runFor(150ms);  // the first jump's 220 ms have passed, not the second's
  EXPECT_EQ(model.highlightedTurnId(), "u10002");
}

}  // namespace
}  // namespace velinto::conversation
