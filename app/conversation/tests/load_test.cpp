// Surface binding and the socket stream: the turn tracker on frame sequences, and `load`
// over the real socket client against a byte-level socket peer (identity checks, closings,
// reconnection with back-off, stale bindings, the publish rate of streamed text).
#include <gtest/gtest.h>

#include <thread>

#include "app/conversation/tests/model_fixture.hpp"
#include "app/conversation/tests/socket_peer.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::conversation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ModelFixture;
using testing::SocketPeer;

const base::Uuid kWorkspace = *base::Uuid::parse("aaaaaaaa-1111-4222-8333-444444444444");
const base::Uuid kSurface = *base::Uuid::parse("0f6a2c3d-1b2e-4c5d-8e9f-a0b1c2d3e4f5");
const base::Uuid kOther = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");

OrganizationProfile profile() {
  OrganizationProfile p;
  p.id = *base::Uuid::parse("99999999-2222-4333-8444-555555555555");
  p.name = "Personal";
  return p;
}

std::string hello(const std::string& session, bool busy = false, const base::Uuid& surface = kSurface,
                  const std::string& workspace = kWorkspace.str_upper()) {
  return "{\"type\":\"hello\",\"workspaceId\":\"" + workspace + "\",\"surfaceId\":\"" + surface.str_upper() +
         "\",\"protocol\":3,\"sessionId\":\"" + session + "\",\"cwd\":\"/work\",\"busy\":" + (busy ? "true" : "false") +
         "}\n";
}
std::string snapshot(const std::string& session, bool busy = false) {
  return hello(session, busy) + "{\"type\":\"snapshot_begin\",\"historyPaging\":true}\n" +
         "{\"type\":\"entry\",\"entry\":{\"type\":\"message\",\"id\":\"u1\",\"timestamp\":\"2026-12-17T10:00:00Z\","
         "\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"hello\"}]}}}\n"
         "{\"type\":\"snapshot_end\"}\n";
}

// ---------------------------------------------------------------- turn tracker

ConversationProjection liveProjection(bool busy = false) {
  ConversationProjection p({"W", "S", 3}, std::nullopt);
  p.consume(R"({"type":"hello","workspaceId":"W","surfaceId":"S","protocol":3,"sessionId":"s1","busy":)" +
            std::string(busy ? "true" : "false") + "}");
  p.consume(R"({"type":"snapshot_begin"})");
  p.consume(R"({"type":"snapshot_end"})");
  return p;
}

const char* kBusy = R"({"type":"state","busy":true})";
const char* kIdle = R"({"type":"state","busy":false})";
const char* kStart = R"({"type":"message_start","key":"k","message":{"role":"assistant"}})";
const char* kBound = R"({"type":"message_bound","key":"k","entryId":"e"})";
std::string entry(const std::string& stop, const std::string& content = R"([{"type":"text","text":"A"},{"type":"text","text":"B"}])",
                  const std::string& role = "assistant") {
  std::string stopMember = stop.empty() ? "" : R"(,"stopReason":")" + stop + "\"";
  return R"({"type":"entry","entry":{"id":"e","message":{"role":")" + role + "\"" + stopMember + R"(,"content":)" +
         content + "}}}";
}

TEST(LiveTurnTracker, FrameSequences) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // after an idle snapshot end
    std::optional<TurnOutcome> outcome;
    std::optional<std::string> reply;
  };
  const std::vector<Case> cases = {
      {"a whole turn", {kBusy, kStart, kBound, entry("stop"), kIdle}, TurnOutcome::completed, "A\nB"},
      {"no entry, no event", {kBusy, kStart, kBound, kIdle}, std::nullopt, std::nullopt},
      {"a second message clears the result", {kBusy, kStart, kBound, entry("stop"), kStart, kIdle}, std::nullopt, std::nullopt},
      {"unknown stop reason clears", {kBusy, kStart, kBound, entry("stop"), entry("toolUse"), kIdle}, std::nullopt,
       std::nullopt},
      {"user role changes nothing", {kBusy, kStart, kBound, entry("stop"), entry("error", "[]", "user"), kIdle},
       TurnOutcome::completed, "A\nB"},
      {"other key", {kBusy, kStart, R"({"type":"message_bound","key":"x","entryId":"e"})", entry("stop"), kIdle},
       std::nullopt, std::nullopt},
      {"length without text", {kBusy, kStart, kBound, entry("length", "[]"), kIdle}, TurnOutcome::completed,
       std::nullopt},
      {"error", {kBusy, kStart, kBound, entry("error"), kIdle}, TurnOutcome::failed, std::nullopt},
      {"aborted", {kBusy, kStart, kBound, entry("aborted"), kIdle}, TurnOutcome::cancelled, std::nullopt},
      {"delta prefix not parsed", {kBusy, kStart, kBound, entry("stop"), R"({"type":"delta" broken)", kIdle},
       TurnOutcome::completed, "A\nB"},
      {"spaced delta parsed and ignored", {kBusy, kStart, kBound, entry("stop"), R"({"type": "delta","key":"k"})", kIdle},
       TurnOutcome::completed, "A\nB"},
      {"snapshot end forgets the run", {kBusy, kStart, kBound, entry("stop"), R"({"type":"snapshot_end"})", kIdle},
       std::nullopt, std::nullopt},
  };
  const base::Uuid surface = base::Uuid::v4();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationProjection p = liveProjection();
    LiveTurnTracker tracker;
    EXPECT_FALSE(tracker.observe(R"({"type":"snapshot_end"})", p, surface));
    std::vector<CompletedTurnEvent> events;
    for (const auto& f : c.frames)
      if (auto e = tracker.observe(f, p, surface)) events.push_back(*e);
    if (!c.outcome) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].outcome, *c.outcome);
    EXPECT_EQ(events[0].replyText, c.reply);
    EXPECT_EQ(events[0].surfaceId, surface);
    EXPECT_EQ(events[0].sessionId, std::optional<std::string>("s1"));
    EXPECT_FALSE(tracker.runID);
    EXPECT_EQ(tracker.lastBusy, std::optional<bool>(false));
  }
}

TEST(LiveTurnTracker, TheTurnRunningAtAttachAndLeavingLive) {
  const base::Uuid surface = base::Uuid::v4();
  ConversationProjection p = liveProjection(true);
  LiveTurnTracker tracker;
  // Attached mid-turn: no lastBusy yet, so no run.
  for (std::string f : {std::string(kBusy), std::string(kStart), std::string(kBound), entry("stop"), std::string(kIdle)})
    EXPECT_FALSE(tracker.observe(f, p, surface));
  // The next idle-to-busy edge starts one.
  EXPECT_FALSE(tracker.observe(kBusy, p, surface));
  EXPECT_TRUE(tracker.runID);
  // Leaving live forgets it and lastBusy.
  ConversationProjection closed = p;
  closed.phase = {ConversationProjection::Phase::Kind::closed, "bye"};
  EXPECT_FALSE(tracker.observe(kStart, closed, surface));
  EXPECT_FALSE(tracker.runID);
  EXPECT_FALSE(tracker.lastBusy);
  // A snapshot end while busy: lastBusy true, no run.
  EXPECT_FALSE(tracker.observe(R"({"type":"snapshot_end"})", p, surface));
  EXPECT_EQ(tracker.lastBusy, std::optional<bool>(true));
  EXPECT_FALSE(tracker.runID);
}

// ---------------------------------------------------------------- load over a socket peer

class Load : public ::testing::Test {
 protected:
  base::testing::ScopedTempDir dir{"conv-load"};
  fs::path agent = dir.path() / "agent";
  ModelFixture fx;
  ConversationModel& model = fx.model();
  std::unique_ptr<SocketPeer> peer;
  TaskRef task = std::make_shared<ModelTask>();
  bool finished = false;

  ConversationModel::LoadRequest request(const base::Uuid& surface = kSurface) {
    ConversationModel::LoadRequest r;
    r.workspace = kWorkspace;
    r.surface = surface;
    r.profile = profile();
    r.profileEpoch = 1;
    r.agentDir = agent.string();
    return r;
  }
  void startPeer() { peer = std::make_unique<SocketPeer>(agent, kSurface.str_upper(), "tok"); }
  void loadNow(ConversationModel::LoadRequest r) {
    finished = false;
    model.load(std::move(r), task, [this] { finished = true; });
  }
};

TEST_F(Load, LiveRowsThenSessionAndStatus) {
  startPeer();
  std::thread accept([&] { peer->accept(); });
  loadNow(request());
  accept.join();
  EXPECT_NE(peer->readLine().find("\"op\":\"snapshot\""), std::string::npos);
  peer->write(snapshot("S-1"));
  ASSERT_TRUE(fx.runUntil([&] { return model.isConnected(kSurface); }));
  EXPECT_EQ(model.sessionId(), std::optional<std::string>("S-1"));
  EXPECT_EQ(model.surfaceSessions().at(kSurface), "S-1");
  EXPECT_FALSE(model.upgradingToSocket());
  EXPECT_FALSE(model.reason());
  EXPECT_EQ(model.projection()->store.rows.size(), 1u);
  EXPECT_FALSE(finished);  // a socket binding lasts as long as its feed

  // A turn seen from its start publishes one completion.
  peer->write(std::string(kBusy) + "\n" + kStart + "\n" + kBound + "\n" + entry("stop") + "\n" + kIdle + "\n");
  ASSERT_TRUE(fx.runUntil([&] { return model.lastCompletedTurn().has_value(); }));
  EXPECT_EQ(model.lastCompletedTurn()->replyText, std::optional<std::string>("A\nB"));
  EXPECT_EQ(model.lastCompletedTurn()->sessionId, std::optional<std::string>("S-1"));
}

TEST_F(Load, IdentityRefusalClosingsAndStaleBindings) {
  struct Case {
    const char* name;
    std::string frames;
    std::string reason;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"another surface's hello", hello("s", false, kOther), "Pi reported a different identity: ", true},
      {"replaced", snapshot("s") + R"({"type":"closed","reason":"replaced"})" + "\n",
       "Another workspace window took over this conversation stream.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startPeer();
    std::thread accept([&] { peer->accept(); });
    loadNow(request());
    accept.join();
    peer->readLine();
    peer->write(c.frames);
    peer->closeClient();
    ASSERT_TRUE(fx.runUntil([&] { return finished; }, 10s)) << model.reason().value_or("<no reason>");
    EXPECT_EQ(model.reason()->substr(0, c.reason.size()), c.reason);
    EXPECT_EQ(model.failed(), c.failed);
    EXPECT_FALSE(model.activeTransport());
    EXPECT_FALSE(model.upgradingToSocket());
    peer.reset();
  }
}

TEST_F(Load, ReconnectsWithBackOffThenGivesUp) {
  // The peer accepts and ends each connection before the feed is live: five closings in a
  // row, with 0.25, 0.5, 1 and 2 s between them, then no further attempt.
  startPeer();
  std::vector<std::chrono::steady_clock::time_point> dials;
  std::atomic<bool> stopPeer{false};
  std::thread server([&] {
    for (int i = 0; i < 5 && !stopPeer; ++i) {
      try {
        peer->accept();
      } catch (...) {
        return;
      }
      dials.push_back(std::chrono::steady_clock::now());
      peer->readLine();
      peer->write(hello("s"));
      peer->closeClient();
    }
  });
  loadNow(request());
  const bool ended = fx.runUntil([&] { return finished; }, 15s);
  stopPeer = true;
  server.join();
  ASSERT_TRUE(ended);
  ASSERT_EQ(dials.size(), 5u);
  const std::vector<int> minimum = {250, 500, 1000, 2000};
  for (std::size_t i = 1; i < dials.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(dials[i] - dials[i - 1]).count();
    EXPECT_GE(gap, minimum[i - 1]) << "attempt " << i;
    EXPECT_LT(gap, minimum[i - 1] + 1500) << "attempt " << i;
  }
  EXPECT_EQ(model.reason(), std::optional<std::string>("Pi closed the conversation socket."));
  EXPECT_FALSE(model.failed());
}

TEST_F(Load, ALiveStreamReconnectsAfterAQuarterSecondAndResyncs) {
  startPeer();
  std::thread accept([&] { peer->accept(); });
  loadNow(request());
  accept.join();
  peer->readLine();
  peer->write(snapshot("s1"));
  ASSERT_TRUE(fx.runUntil([&] { return model.isConnected(); }));
  auto shown = model.projection();
  std::atomic<bool> accepted{false};
  std::thread again([&] {
    peer->accept();
    accepted = true;
  });
  peer->closeClient();
  const auto closedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(fx.runUntil([&] { return !model.activeTransport(); }));
  EXPECT_EQ(model.reason(), std::optional<std::string>("Pi closed the conversation socket; reconnecting…"));
  ASSERT_TRUE(fx.runUntil([&] { return accepted.load(); }, 10s));
  again.join();
  EXPECT_GE(std::chrono::steady_clock::now() - closedAt, 240ms);
  // The whole session was loaded (paging, nothing before): the reconnect hello asks for
  // the session with an empty history anchor.
  const std::string reHello = peer->readLine();
  EXPECT_NE(reHello.find("\"historyBefore\":\"\""), std::string::npos) << reHello;
  EXPECT_NE(reHello.find("\"historySessionId\":\"s1\""), std::string::npos) << reHello;
  // A syncing projection of the same session keeps the live one on screen.
  peer->write(hello("s1") + "{\"type\":\"snapshot_begin\"}\n");
  peer->write("{\"type\":\"state\",\"busy\":true}\n");
  fx.runFor(100ms);
  EXPECT_EQ(model.projection(), shown);
  peer->write("{\"type\":\"snapshot_end\"}\n");
  ASSERT_TRUE(fx.runUntil([&] { return model.isConnected(); }));
  EXPECT_FALSE(model.reason());
}

TEST_F(Load, ALoadForAnotherSurfaceEndsTheOldBindingSilently) {
  startPeer();
  std::thread accept([&] { peer->accept(); });
  loadNow(request());
  accept.join();
  peer->readLine();
  peer->write(snapshot("s1"));
  ASSERT_TRUE(fx.runUntil([&] { return model.isConnected(); }));
  bool oldFinished = false;
  finished = false;
  // The old binding's `finished` is the test's flag; re-bind with a new task.
  auto oldTask = task;
  task = std::make_shared<ModelTask>();
  model.load(request(kOther), task, [&] { oldFinished = true; });
  oldTask->cancel();
  try {
    peer->write(std::string(kBusy) + "\n");  // may find the old connection closed already
  } catch (const std::exception&) {
  }
  peer->closeClient();
  ASSERT_TRUE(fx.runUntil([&] { return finished; }, 5s));
  EXPECT_EQ(model.boundSurface(), std::optional<base::Uuid>(kOther));
  EXPECT_FALSE(model.projection());
  EXPECT_FALSE(model.sessionId());
  // The other surface has no socket file: its own binding reports that, not the old one.
  ASSERT_TRUE(fx.runUntil([&] { return oldFinished; }, 15s));
  EXPECT_EQ(model.reason(), std::optional<std::string>("No Pi session is active on this surface."));
}

TEST_F(Load, StreamedTextIsPublishedAtMostEvery16Ms) {
  startPeer();
  std::thread accept([&] { peer->accept(); });
  loadNow(request());
  accept.join();
  peer->readLine();
  peer->write(snapshot("s1") + kBusy + "\n" + R"({"type":"message_start","key":"k","message":{"role":"assistant","content":[]}})" + "\n");
  ASSERT_TRUE(fx.runUntil([&] { return model.isConnected() && model.projection()->busy; }));
  std::vector<std::chrono::steady_clock::time_point> publishes;
  auto sub = model.changed().subscribe([&](ModelField f) {
    if (f == ModelField::projection) publishes.push_back(std::chrono::steady_clock::now());
  });
  std::thread writer([&] {
    for (int i = 0; i < 10000; ++i) peer->write(R"({"type":"delta","key":"k","channel":"text","text":"w "})" "\n");
    peer->write(std::string(kIdle) + "\n");
  });
  const bool idle = fx.runUntil([&] { return !model.projection()->busy; }, 60s);
  writer.join();
  ASSERT_TRUE(idle);
  ASSERT_GE(publishes.size(), 2u);
  // Streamed text is held for 16 ms between publishes (the idle state goes out at once), so
  // the burst yields about one publish per 16 ms, not one per read batch.
  const double span = std::chrono::duration<double, std::milli>(publishes.back() - publishes.front()).count();
  EXPECT_LE(static_cast<double>(publishes.size()), span / 16.0 + 3.0);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < publishes.size(); ++i)
    gaps.push_back(std::chrono::duration<double, std::milli>(publishes[i] - publishes[i - 1]).count());
  std::sort(gaps.begin(), gaps.end());
  if (!gaps.empty())
    std::printf("publish intervals under a 10,000-delta burst: %zu publishes, max %.1f ms, p99 %.1f ms\n",
                publishes.size(), gaps.back(), gaps[gaps.size() * 99 / 100]);
  EXPECT_EQ(model.projection()->live.size() <= 1, true);
}

}  // namespace
}  // namespace velinto::conversation

namespace velinto::conversation {
namespace {

TEST_F(Load, APromptAnswerShowsTheNoticeOfItsDisposition) {
  startPeer();
  std::thread accept([&] { peer->accept(); });
  loadNow(request());
  accept.join();
  peer->readLine();
  peer->write(snapshot("s1"));
  ASSERT_TRUE(fx.runUntil([&] { return model.isConnected(kSurface); }));
  model.surfaceSessions.mutate([](auto& s) { s[kSurface] = "s1"; });
  struct Case {
    const char* prompt;
    std::string answer;  // the result frame's members after id
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases = {
      {"steer this", R"("ok":true,"disposition":"steer")", "Steering current turn"},
      {"later", R"("ok":true,"disposition":"follow_up")", "Queued for after current turn"},
      {"/ask what now", R"("ok":true)", "Answering on the side"},
      {"/asking", R"("ok":true,"disposition":"started")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    std::optional<bool> accepted;
    ConversationModel::Submission s;
    s.prompt = c.prompt;
    s.surface = kSurface;
    s.session = "s1";
    model.submit(s, [&](bool ok) { accepted = ok; });
    ASSERT_TRUE(fx.runUntil([&] { return peer->lineReady(); }));
    const std::string line = peer->readLine();
    const auto idAt = line.find("\"id\":\"");
    ASSERT_NE(idAt, std::string::npos);
    const std::string id = line.substr(idAt + 6, line.find('"', idAt + 6) - idAt - 6);
    peer->write("{\"type\":\"result\",\"id\":\"" + id + "\"," + c.answer + "}\n");
    ASSERT_TRUE(fx.runUntil([&] { return accepted.has_value(); }));
    EXPECT_TRUE(*accepted);
    EXPECT_EQ(model.routedNotice(), c.notice);
  }
  // A refusal without a reason, and one with.
  for (auto [answer, text] : {std::pair<std::string, std::string>{R"("ok":false)", "Pi rejected the prompt."},
                              {R"("ok":false,"error":{"message":"Busy elsewhere."})", "Busy elsewhere."}}) {
    std::optional<bool> accepted;
    ConversationModel::Submission s;
    s.prompt = "no";
    s.surface = kSurface;
    s.session = "s1";
    model.submit(s, [&](bool ok) { accepted = ok; });
    ASSERT_TRUE(fx.runUntil([&] { return peer->lineReady(); }));
    const std::string line = peer->readLine();
    const auto idAt = line.find("\"id\":\"");
    const std::string id = line.substr(idAt + 6, line.find('"', idAt + 6) - idAt - 6);
    peer->write("{\"type\":\"result\",\"id\":\"" + id + "\"," + answer + "}\n");
    ASSERT_TRUE(fx.runUntil([&] { return accepted.has_value(); }));
    EXPECT_FALSE(*accepted);
    EXPECT_EQ(model.sendError(), std::optional<std::string>(text));
  }
}

}  // namespace
}  // namespace velinto::conversation
