// Feed frames: framing, the hello check, the gate, error frames, snapshots, resync,
// unknown frames, streamed messages and side state.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "app/conversation/tests/test_support.hpp"

namespace velinto::conversation {
namespace {

using testing::liveProjection;
using testing::newProjection;
using testing::rowIds;
using testing::run;
using Kind = Outcome::Kind;

TEST(ConversationFrames, FramingAndGate) {
  const struct {
    const char* name;
    std::string frame;
    Outcome want;
  } kCases[] = {
      {"only a line feed", "\n", Outcome::ignored("frame is empty")},
      {"blanks only", " \r\n ", Outcome::ignored("frame is empty")},
      {"array", "[1]", Outcome::failed("frame is not a JSON object: [1] (3 bytes)")},
      {"truncated object", "{\"type\":\"hel", Outcome::failed("frame is not a JSON object: {\"type\":\"hel (12 bytes)")},
      {"no type", "{\"a\":1}", Outcome::failed("frame has no type: {\"a\":1} (7 bytes)")},
      {"state before hello", "{\"type\":\"state\",\"busy\":true}",
       Outcome::failed("state arrived before a validated hello")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = newProjection();
    EXPECT_EQ(p.consume(c.frame), c.want);
    EXPECT_FALSE(p.busy);
    EXPECT_EQ(p.phase.kind, ConversationProjection::Phase::Kind::awaitingHello);
  }
}

TEST(ConversationFrames, HelloIdentityCheck) {
  const struct {
    const char* name;
    const char* hello;
    Kind want;
    const char* reason;
  } kCases[] = {
      {"accepted", R"({"type":"hello","workspaceId":"w1","surfaceId":"s1","protocol":2,"sessionId":"x"})", Kind::applied, ""},
      {"other workspace accepted", R"({"type":"hello","workspaceId":"zz","surfaceId":"S1","protocol":2,"sessionId":"x"})",
       Kind::applied, ""},
      {"protocol and session", R"({"type":"hello","workspaceId":"W","surfaceId":"S1","protocol":3,"sessionId":""})",
       Kind::failed, "protocol 3 != 2; missing sessionId"},
      {"everything missing", R"({"type":"hello"})", Kind::failed,
       "protocol -1 != 2; surface  != S1; missing workspaceId; missing sessionId"},
      {"strict commands void", R"({"type":"hello","workspaceId":"W","surfaceId":"S1","protocol":2,"sessionId":"x",
          "capabilities":["pi-commands-snapshot-v1"],"commands":[{"name":"a","description":"d"}]})",
       Kind::failed, "Invalid Pi command snapshot"},
      {"bad work", R"({"type":"hello","workspaceId":"W","surfaceId":"S1","protocol":2,"sessionId":"x","work":{"todos":[]}})",
       Kind::failed, "Invalid work snapshot"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = newProjection();
    Outcome o = p.consume(c.hello);
    EXPECT_EQ(o.kind, c.want);
    if (c.want == Kind::failed) {
      EXPECT_EQ(o.text, c.reason);
      EXPECT_EQ(p.phase.kind, ConversationProjection::Phase::Kind::rejected);
      EXPECT_EQ(p.phase.reason, c.reason);
    } else {
      EXPECT_FALSE(o.immediate);
      EXPECT_EQ(p.phase.kind, ConversationProjection::Phase::Kind::syncing);
      ASSERT_TRUE(p.connected);
      EXPECT_EQ(p.sessionId, "x");
    }
  }
}

// A refused hello (another surface, or a broken work snapshot) stops the frames that
// follow it from touching the rows of the session shown before.
TEST(ConversationFrames, FramesAfterARefusedHelloAreRefused) {
  for (const char* refused : {R"({"type":"hello","workspaceId":"W","surfaceId":"OTHER","protocol":2,"sessionId":"x"})",
                              R"({"type":"hello","workspaceId":"W","surfaceId":"S1","protocol":2,"sessionId":"x","work":7})"}) {
    SCOPED_TRACE(refused);
    auto p = liveProjection();
    run(p, "user id=u1 text=mine");
    const auto rows = p.store.rows;
    EXPECT_EQ(p.consume(refused).kind, Kind::failed);
    auto outcomes = run(p, "user id=x1 text=foreign\nsnapshot_begin\nsnapshot_end");
    for (const auto& o : outcomes) EXPECT_EQ(o.kind, Kind::failed);
    EXPECT_EQ(outcomes[0].text, "entry arrived before a validated hello");
    EXPECT_EQ(p.store.rows, rows);
  }
}

TEST(ConversationFrames, InitialStateAndSessionKey) {
  auto p = newProjection();
  EXPECT_EQ(p.phase.kind, ConversationProjection::Phase::Kind::awaitingHello);
  EXPECT_EQ(p.thinkingLevel, "medium");
  EXPECT_TRUE(p.displayDirty && p.forceFullRegroup);
  EXPECT_EQ(p.store.sessionKey, SessionKey{});
  p.cwd = "   ";
  EXPECT_EQ(p.currentSessionKey().project.cwd, "   ");  // blank: kept raw
  p.cwd.reset();
  EXPECT_EQ(p.currentSessionKey().project.cwd, "");
  p.cwd = " /tmp/../tmp\n";
  EXPECT_EQ(p.currentSessionKey().project.cwd, "/tmp");
  EXPECT_EQ(p.currentSessionKey().project.profileRoot, "/tmp");
}

TEST(ConversationFrames, HelloResetsSessionState) {
  auto p = liveProjection();
  run(p, R"(
    user id=u1 text=hello
    result id=r1 ok=true
    delta key=k1 channel=text text=hi
  )");
  ASSERT_EQ(p.store.rows.size(), 1u);
  ASSERT_EQ(p.pendingResults.size(), 1u);
  run(p, R"(hello session=s2 capabilities=["retained-image-input-v1"] commands=[{"name":"x"},{"description":"no name"}])");
  EXPECT_TRUE(p.store.rows.empty());
  EXPECT_TRUE(p.pendingResults.empty());
  EXPECT_TRUE(p.live.empty());
  EXPECT_TRUE(p.retainedImageInput);
  ASSERT_EQ(p.commands.size(), 1u);  // lenient: the nameless command is skipped
  EXPECT_EQ(p.store.sessionKey.sessionID, "s2");
}

TEST(ConversationFrames, ErrorFrames) {
  const struct {
    const char* name;
    const char* frame;
    Kind want;
    const char* message;
  } kCases[] = {
      {"snapshot failed", R"({"type":"error","code":"snapshot_failed"})", Kind::applied,
       "Pi failed while streaming the session snapshot."},
      {"no code", R"({"type":"error"})", Kind::failed, "Pi bridge error: <none>"},
      {"known", R"({"type":"error","code":"unauthorized"})", Kind::failed,
       "Pi rejected the capability token for this surface."},
      {"case sensitive", R"({"type":"error","code":"UNAUTHORIZED"})", Kind::failed, "Pi bridge error: UNAUTHORIZED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = newProjection();
    EXPECT_EQ(p.consume(c.frame).kind, c.want);
    EXPECT_EQ(p.phase.kind, ConversationProjection::Phase::Kind::closed);
    EXPECT_EQ(p.phase.reason, c.message);
  }
}

TEST(ConversationFrames, SnapshotBuffersUntilEndAndResyncKeepsRows) {
  auto p = newProjection();
  auto outcomes = run(p, R"(
    hello
    snapshot_begin leafId=a1
    user id=u1 text=one
    snapshot_begin
    assistant id=a1 text=two
  )");
  EXPECT_EQ(outcomes[2], Outcome::ignored("buffered in pending snapshot"));
  EXPECT_EQ(outcomes[3].text, "snapshot_begin during an unfinished snapshot; kept the entries already applied");
  EXPECT_TRUE(p.store.rows.empty());
  ASSERT_TRUE(p.pending);
  EXPECT_EQ(p.pending->rows.size(), 2u);
  p.prepareForDisplay();  // the first snapshot shows while it arrives
  EXPECT_EQ(rowIds(p.displayTurns()), (std::vector<std::string>{"u1", "a1"}));

  EXPECT_EQ(run(p, "snapshot_end")[0], Outcome::applied(true));
  EXPECT_EQ(p.activeLeafId, "a1");
  EXPECT_EQ(p.phase.kind, ConversationProjection::Phase::Kind::live);

  // A resync keeps the rows shown until the next snapshot ends, which replaces them.
  run(p, "resync\nsnapshot_begin\nuser id=u9 text=fresh");
  EXPECT_EQ(rowIds(p.store.rows), (std::vector<std::string>{"u1", "a1"}));
  run(p, "snapshot_end");
  EXPECT_EQ(rowIds(p.store.rows), (std::vector<std::string>{"u9"}));
  EXPECT_EQ(run(p, "snapshot_end")[0].kind, Kind::ignored);
}

TEST(ConversationFrames, UnknownAndMalformedFramesChangeNoRows) {
  auto p = liveProjection();
  run(p, "user id=u1 text=kept");
  const auto before = p.store.rows;
  const struct {
    const char* frame;
    Outcome want;
  } kCases[] = {
      {R"({"type":"surprise"})", Outcome::ignored("unhandled frame surprise")},
      {R"({"type":"entry"})", Outcome::ignored("entry frame has no entry object")},
      {R"({"type":"entry","entry":{"id":"x"}})", Outcome::ignored("entry has no id or type")},
      {R"({"type":"entry","entry":{"id":"m","type":"message"}})", Outcome::ignored("message m has no message")},
      {R"({"type":"entry","entry":{"id":"t","type":"message","message":{"role":"toolResult"}}})",
       Outcome::ignored("toolResult entry t has no toolCallId")},
      {R"({"type":"message_end"})", Outcome::ignored("message_end content handled by committed entry")},
      {R"({"type":"tool_start"})", Outcome::ignored("tool_start has no toolCallId")},
      {R"({"type":"tool_end","toolCallId":""})", Outcome::ignored("tool_end has no toolCallId")},
      {R"({"type":"workers","items":{}})", Outcome::ignored("workers has no items")},
      {R"({"type":"input_routing"})", Outcome::ignored("input routing has no receipts")},
      {R"({"type":"result"})", Outcome::ignored("result has no id")},
      {R"({"type":"media_preview","id":""})", Outcome::ignored("media_preview has no id")},
      {R"({"type":"work_changed","revision":"x","todos":[]})", Outcome::failed("Work change has invalid data")},
      {R"({"type":"history_entry","entry":{}})", Outcome::failed("Earlier history arrived without a page.")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(p.consume(c.frame), c.want);
    EXPECT_EQ(p.store.rows, before);
  }
  EXPECT_EQ(p.workUpdate, 0);
}

// Random and truncated frames never throw and never touch committed rows.
TEST(ConversationFrames, FuzzedFramesLeaveCommittedRowsAlone) {
  auto p = liveProjection();
  run(p, "user id=u1 text=hello\nassistant id=a1 text=hi calls=t1:bash");
  const auto committedRows = p.store.rows;
  const auto frames = testing::feedFromScript(R"(
    tool_start toolCallId=t1 toolName=bash args={"cmd":"ls"}
    delta key=k channel=text text=abc
    state busy=true monitor={"rssBytes":5,"cost":{"total":0.5}}
    workers items=[{"handle":"h","state":"running","at":3}]
    entry id=c1 kind=custom customType=kestrum.side-answer.request.v1 data={"id":"q","question":"why"}
  )");
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string f = frames[rng() % frames.size()];
    if (round % 2 == 0) {
      f.resize(rng() % (f.size() + 1));  // truncated
    } else {
      for (int k = 0; k < 3; ++k) f[rng() % f.size()] = static_cast<char>(rng() % 256);  // corrupted
    }
    ConversationProjection copy = p;
    Outcome o = copy.consume(f);
    if (o.kind != Kind::applied) {
      EXPECT_EQ(copy.store.rows, committedRows) << f;
    }
    copy.prepareForDisplay();
  }
}

TEST(ConversationFrames, StreamedMessages) {
  auto p = liveProjection();
  auto o = run(p, R"(
    delta key=k1 channel=text text=Hel
    delta key=k1 channel=text text=lo
    delta key=k1 channel=image text=x
    delta key=k1 channel=thinking text=hmm
  )");
  EXPECT_EQ(o[2], Outcome::ignored("non-text/thinking or unkeyed delta"));
  ASSERT_EQ(p.live.size(), 1u);
  const Partial& m = *p.live[0].message;
  EXPECT_EQ(m.text, "Hello");
  ASSERT_EQ(m.content.size(), 1u);
  EXPECT_EQ(m.content[0].text, "Hello");
  auto started = m.thinkingStartedAtMs;
  ASSERT_TRUE(started);
  run(p, "delta key=k1 channel=thinking text=more");
  EXPECT_EQ(p.live[0].message->thinkingStartedAtMs, started);
  EXPECT_EQ(p.liveThinkingText(), "hmmmore");

  // Bound to an entry: dropped once the entry is committed; at once when it already is.
  EXPECT_EQ(run(p, "message_bound key=k9 entryId=a1")[0], Outcome::ignored("unbound key"));
  run(p, "message_bound key=k1 entryId=a1");
  EXPECT_EQ(p.live.size(), 1u);
  run(p, "assistant id=a1 text=Hello");
  EXPECT_TRUE(p.live.empty());
  run(p, R"(message_start key=k2 message={"role":"assistant","content":[{"type":"text","text":"x"}]}
            message_bound key=k2 entryId=a1)");
  EXPECT_TRUE(p.live.empty());
}

TEST(ConversationFrames, SideStateFrames) {
  auto p = liveProjection();
  run(p, R"(
    model_state model={"provider":"p","id":"m1"} thinkingLevel=high models=[{"provider":"p","id":"m1"},{"id":"bad"}]
    state hasPendingMessages=true
    work_changed revision=1 todos=[]
    work_changed revision=1 todos=[]
    workers items=[{"handle":"b","state":"idle","at":50},{"handle":"z","state":"RUNNING","at":10},{"handle":"a","state":"idle","at":50}]
    result id=r1 ok=true error={"code":"busy"}
    result id=r2 error="text only"
    ui_prompt active=true kind="" title=Pick options=["a","b"]
    monitor monitor={"model":"only"}
  )");
  ASSERT_TRUE(p.currentModel);
  EXPECT_EQ(p.currentModel->name, "m1");
  EXPECT_EQ(p.thinkingLevel, "high");
  EXPECT_EQ(p.models.size(), 1u);
  EXPECT_TRUE(p.hasPendingMessages);
  EXPECT_FALSE(p.busy);
  EXPECT_EQ(p.workUpdate, 1);
  std::vector<std::string> handles;
  for (const auto& w : p.managedWorkers) handles.push_back(w.handle);
  EXPECT_EQ(handles, (std::vector<std::string>{"z", "a", "b"}));
  ASSERT_EQ(p.pendingResults.size(), 2u);
  EXPECT_EQ(p.pendingResults[0].error, "busy");
  EXPECT_FALSE(p.pendingResults[1].error);
  ASSERT_TRUE(p.uiPrompt);
  EXPECT_EQ(p.uiPrompt->kind, "prompt");
  EXPECT_FALSE(p.monitor);  // a monitor frame with only a model leaves it unchanged

  run(p, "model_state model=null\nstate monitor={\"model\":\"only\"}");
  EXPECT_FALSE(p.currentModel);
  EXPECT_FALSE(p.monitor);

  run(p, R"(media_preview id=m1 media={"originalPath":"relative.png"})");
  EXPECT_EQ(p.pendingResults.back().error, "Pi answered the media preview request with media this build cannot read.");
  run(p, R"(media_preview id=m2 media={"originalPath":"/tmp/a.png","reference":{"path":"/tmp/a.png"}})");
  EXPECT_EQ(p.pendingMedia.size(), 1u);
}

}  // namespace
}  // namespace velinto::conversation

namespace velinto::conversation {
namespace {

std::string fixture(const char* name) {
  std::ifstream in(std::string(VELINTO_SOURCE_DIR) + "/app/conversation/tests/fixtures/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A whole recorded session: every frame is accepted and the transcript reads as it should.
TEST(ConversationRecordedFeed, WorkingSession) {
  auto p = testing::newProjection();
  const std::string script = fixture("working_session.feed");
  ASSERT_FALSE(script.empty());
  for (const auto& frame : testing::feedFromScript(script)) {
    Outcome o = p.consume(frame);
    EXPECT_NE(o.kind, Outcome::Kind::failed) << frame << ": " << o.text;
    p.prepareForDisplay();
  }
  EXPECT_EQ(p.phase.kind, ConversationProjection::Phase::Kind::live);
  EXPECT_EQ(p.store.sessionKey.sessionID, "sess-42");
  EXPECT_EQ(rowIds(p.store.rows),
            (std::vector<std::string>{"e1", "e2", "e3", "e4", "call-1", "side-answer:q1", "e7", "e8"}));
  const ToolCall* call = p.store.row("call-1")->toolCall();
  EXPECT_EQ(call->phase, ToolPhase::succeeded);
  EXPECT_EQ(call->durationMs, 5300);
  EXPECT_EQ(call->arguments, "{}");  // the committed message's arguments are the newer ones
  EXPECT_EQ(std::get<SideAnswerItem>(p.store.row("side-answer:q1")->role).answer, "Yes");
  const auto& sprint = std::get<SprintBoundary>(p.store.row("e7")->role);
  EXPECT_EQ(sprint.objective, "green build");
  EXPECT_EQ(sprint.totalCount, 4);
  EXPECT_TRUE(p.live.empty());
  EXPECT_EQ(p.targetRowByEntryId.at("e5"), p.targetRowByEntryId.at("call-1"));
  EXPECT_FALSE(p.preparedLiveTranscript.liveActivityOnLast);
  ASSERT_TRUE(p.pendingToolObservations.count("call-1"));
  EXPECT_EQ(p.pendingToolObservations["call-1"].phase, ToolPhase::succeeded);
}

}  // namespace
}  // namespace velinto::conversation
