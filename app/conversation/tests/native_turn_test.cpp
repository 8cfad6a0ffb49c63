// Native turns through the model: submit on a restored native journal launches a turn on
// a runner double that writes the real journal through the session store's coordinator;
// the launcher returns once the input is committed, callbacks keep the view live, and the
// completion publishes, reports and cleans up. Then the real Pi agent resumes the journal.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/conversation/tests/model_fixture.hpp"
#include "app/native/turn_coordinator.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::conversation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ModelFixture;

const base::Uuid kWorkspace = *base::Uuid::parse("aaaaaaaa-1111-4222-8333-444444444444");
const base::Uuid kSurface = *base::Uuid::parse("0f6a2c3d-1b2e-4c5d-8e9f-a0b1c2d3e4f5");
const std::string kSession = "01a282ac-6d19-72ea-bba7-8a9a1a8cabd1";

OrganizationProfile profile() {
  OrganizationProfile p;
  p.id = *base::Uuid::parse("99999999-2222-4333-8444-555555555555");
  p.name = "Personal";
  return p;
}

kc::Json message(const std::string& role, const std::string& text) {
  kc::Json part = kc::Json::object();
  part.put("type", kc::Json::string("text"));
  part.put("text", kc::Json::string_value(text));
  kc::Json content = kc::Json::array();
  content.push(std::move(part));
  kc::Json m = kc::Json::object();
  m.put("role", kc::Json::string_value(role));
  m.put("content", std::move(content));
  m.put("timestamp", kc::Json::number_value(1797500000000.0));
  if (role == "assistant") m.put("stopReason", kc::Json::string("stop"));
  return m;
}

// Writes the user's message, reports it, thinks a little, answers, as the loop would.
// `mode` chooses a failure: before the commit, after it, or a stop that waits for cancel.
struct RunnerDouble : StoreOnlyTurnRunner {
  enum class Mode { answer, failBeforeCommit, failAfterCommit, waitForCancel };
  std::atomic<Mode> mode{Mode::answer};
  std::atomic<int> cancelRequests{0};
  NativeTurnResult runTurn(NativeTurnRequest r) override {
    if (mode == Mode::failBeforeCommit) throw NativeTurnFailure("The model is not reachable.", false, false);
    auto& coordinator = native::NativeTurnCoordinator::shared();
    auto s = coordinator.appendMessageLocked(r.session, message("user", r.prompt));
    r.onInputCommitted();
    r.onSessionUpdate(s);
    r.onThinkingUpdate("pondering", 1797500000000, true);
    if (mode == Mode::failAfterCommit) throw NativeTurnFailure("The model stopped answering.", true, false);
    if (mode == Mode::waitForCancel) {
      r.cancel.wait_for(10s);
      throw NativeTurnFailure("Cancelled.", true, true);
    }
    std::this_thread::sleep_for(50ms);
    r.onThinkingUpdate("", 1797500000000, false);
    s = coordinator.appendMessageLocked(s, message("assistant", "reply to " + r.prompt));
    r.onSessionUpdate(s);
    return {s, "reply to " + r.prompt};
  }
  void cancelTurn(const native::IndexedSession&) override { ++cancelRequests; }
};

class NativeTurns : public ::testing::Test {
 protected:
  base::testing::ScopedTempDir dir{"conv-native"};
  fs::path agent = dir.path() / "agent";
  fs::path file = agent / "sessions" / "--work--" / ("2026-12-17T06-24-27-930Z_" + kSession + ".jsonl");
  ModelFixture fx;
  ConversationModel& model = fx.model();
  std::shared_ptr<RunnerDouble> runner = std::make_shared<RunnerDouble>();
  TaskRef task = std::make_shared<ModelTask>();

  void SetUp() override {
    fs::create_directories(file.parent_path());
    base::testing::write_file(file, R"({"type":"session","version":3,"id":")" + kSession +
                                         R"(","timestamp":"2026-12-17T06:24:27.930Z","cwd":")" + dir.path().string() +
                                         R"(","native":true})" "\n");
    model.setTimeScaleForTesting(0.05);
    model.setNativeTurnRunner(runner);
    ConversationModel::LoadRequest r;
    r.workspace = kWorkspace;
    r.surface = kSurface;
    r.profile = profile();
    r.profileEpoch = 1;
    r.agentDir = agent.string();
    r.nativeSessionId = kSession;
    r.nativeSessionFile = file.string();
    bool finished = false;
    model.load(r, task, [&] { finished = true; });
    ASSERT_TRUE(fx.runUntil([&] { return finished; }));
    model.surfaceSessions.mutate([&](auto& s) { s[kSurface] = kSession; });
    ASSERT_TRUE(model.isNativeReady()) << model.reason().value_or("");
  }
  std::optional<bool> submit(const std::string& prompt) {
    std::optional<bool> accepted;
    ConversationModel::Submission s;
    s.prompt = prompt;
    s.surface = kSurface;
    s.session = kSession;
    model.submit(s, [&](bool ok) { accepted = ok; });
    fx.runUntil([&] { return accepted.has_value(); });
    return accepted;
  }
  std::vector<std::string> journalTypes() {
    std::vector<std::string> types;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      kc::Json j;
      std::string e;
      if (!kc::parse_json(line, j, e)) continue;
      const kc::Json* t = j.find("type");
      const kc::Json* m = j.find("message");
      const kc::Json* role = m ? m->find("role") : nullptr;
      types.push_back(t->text + (role ? ":" + role->text : ""));
    }
    return types;
  }
  bool shows(const std::string& text) const {
    for (const auto& row : model.projection()->store.rows)
      for (const auto& part : row.content)
        if (part.text == text) return true;
    return false;
  }
};

TEST_F(NativeTurns, SubmitCommitsTheInputThenTheTurnCompletesAndRefreshesTheView) {
  auto accepted = submit("hello native");
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(*accepted) << model.sendError().value_or("");
  EXPECT_FALSE(model.sending());
  ASSERT_TRUE(fx.runUntil([&] { return model.lastCompletedTurn().has_value(); }));
  EXPECT_EQ(model.lastCompletedTurn()->outcome, TurnOutcome::completed);
  EXPECT_EQ(model.lastCompletedTurn()->replyText, std::optional<std::string>("reply to hello native"));
  EXPECT_EQ(model.lastCompletedTurn()->sessionId, std::optional<std::string>(kSession));
  ASSERT_TRUE(fx.runUntil([&] { return model.nativeTurns().empty(); }));
  EXPECT_TRUE(model.liveNativeThinking().empty());
  ASSERT_TRUE(fx.runUntil([&] { return shows("reply to hello native"); }));
  EXPECT_TRUE(shows("hello native"));
  EXPECT_EQ(journalTypes(), (std::vector<std::string>{"session", "message:user", "message:assistant"}));
  EXPECT_FALSE(model.failed());
  EXPECT_FALSE(model.sendError());
}

TEST_F(NativeTurns, FailuresBeforeAndAfterTheCommit) {
  runner->mode = RunnerDouble::Mode::failBeforeCommit;
  EXPECT_EQ(submit("first"), std::optional<bool>(false));
  EXPECT_EQ(model.sendError(), std::optional<std::string>("The model is not reachable."));
  ASSERT_TRUE(fx.runUntil([&] { return model.nativeTurns().empty(); }));
  EXPECT_FALSE(model.lastCompletedTurn());

  runner->mode = RunnerDouble::Mode::failAfterCommit;
  EXPECT_EQ(submit("second"), std::optional<bool>(true));
  ASSERT_TRUE(fx.runUntil([&] { return model.lastCompletedTurn().has_value(); }));
  EXPECT_EQ(model.lastCompletedTurn()->outcome, TurnOutcome::failed);
  ASSERT_TRUE(fx.runUntil([&] { return model.nativeTurns().empty(); }));
  EXPECT_EQ(model.sendError(), std::optional<std::string>("A turn failed: The model stopped answering."));
  ASSERT_TRUE(fx.runUntil([&] { return shows("second"); }));
}

TEST_F(NativeTurns, CancelMidTurnAndASecondSendWhileRunning) {
  runner->mode = RunnerDouble::Mode::waitForCancel;
  EXPECT_EQ(submit("long one"), std::optional<bool>(true));
  ASSERT_FALSE(model.nativeTurns().empty());
  EXPECT_TRUE(model.nativeBusy());
  // A second launch while the turn writes the journal is refused with its reason.
  std::optional<bool> second;
  model.launchNativeTurn({"again", {}, "", agent.string(), std::nullopt, std::nullopt, kWorkspace, kSurface,
                          std::nullopt, std::nullopt, "Normal native delivery."},
                         [&](bool ok) { second = ok; });
  ASSERT_TRUE(fx.runUntil([&] { return second.has_value(); }));
  EXPECT_FALSE(*second);
  EXPECT_EQ(model.sendError(),
            std::optional<std::string>("A turn is already running in this session. Wait for it to finish, or stop it first."));
  bool stopped = false;
  model.cancel(kSurface, kSession, std::nullopt, profile(), [&] { stopped = true; });
  ASSERT_TRUE(fx.runUntil([&] { return stopped; }));
  EXPECT_EQ(runner->cancelRequests.load(), 1);
  ASSERT_TRUE(fx.runUntil([&] { return model.lastCompletedTurn().has_value(); }, 5s));
  EXPECT_EQ(model.lastCompletedTurn()->outcome, TurnOutcome::cancelled);
  ASSERT_TRUE(fx.runUntil([&] { return model.nativeTurns().empty(); }));
  EXPECT_FALSE(model.nativeBusy());
}

// Writes the outcome records it is given into the journal, as the gate's writer would.
struct RecordingGate : StandInInputGate {
  native::IndexedSession recordOutcome(const std::string& occurrence, const std::string& state,
                                       const GateOutcomeDetails& d, const native::IndexedSession& s) override {
    kc::Json data = kc::Json::object();
    data.put("occurrenceId", kc::Json::string_value(occurrence));
    data.put("state", kc::Json::string_value(state));
    data.put("detail", kc::Json::string_value(d.detail.value_or("")));
    kc::Json fields = kc::Json::object();
    fields.put("customType", kc::Json::string("kestrum.gate.outcome"));
    fields.put("data", std::move(data));
    return native::NativeTurnCoordinator::shared().appendEntryLocked(s, "custom", fields);
  }
};

TEST_F(NativeTurns, AGateOccurrenceIsRecordedOnceTheInputIsCommitted) {
  model.setNativeInputGate(std::make_shared<RecordingGate>());
  std::optional<bool> launched;
  model.launchNativeTurn({"gated", {}, "", agent.string(), std::nullopt, std::nullopt, kWorkspace, kSurface,
                          std::nullopt, std::string("occ-1"), "Normal native delivery."},
                         [&](bool ok) { launched = ok; });
  ASSERT_TRUE(fx.runUntil([&] { return launched.has_value(); }));
  EXPECT_TRUE(*launched);
  ASSERT_TRUE(fx.runUntil([&] { return model.nativeTurns().empty(); }));
  ASSERT_TRUE(base::testing::eventually([&] { return journalTypes().size() == 4; }, 5s));
  const std::string text = base::testing::read_file(file);
  EXPECT_NE(text.find(R"("customType":"kestrum.gate.outcome")"), std::string::npos);
  EXPECT_NE(text.find(R"("occurrenceId":"occ-1")"), std::string::npos);
  EXPECT_NE(text.find(R"("state":"sent")"), std::string::npos);
  EXPECT_NE(text.find(R"("detail":"Normal native delivery.")"), std::string::npos);
}

// Without a gate that records, the launch goes on: the failed record is only logged.
TEST_F(NativeTurns, ATurnWhoseOutcomeCannotBeRecordedStillRuns) {
  std::optional<bool> launched;
  model.launchNativeTurn({"unrecorded", {}, "", agent.string(), std::nullopt, std::nullopt, kWorkspace, kSurface,
                          std::nullopt, std::string("occ-2"), "Normal native delivery."},
                         [&](bool ok) { launched = ok; });
  ASSERT_TRUE(fx.runUntil([&] { return launched.has_value(); }));
  EXPECT_TRUE(*launched);
  ASSERT_TRUE(fx.runUntil([&] { return model.nativeTurns().empty(); }));
  EXPECT_EQ(model.lastCompletedTurn()->outcome, TurnOutcome::completed);
  EXPECT_FALSE(model.sendError());
  EXPECT_EQ(journalTypes(), (std::vector<std::string>{"session", "message:user", "message:assistant"}));
}

TEST_F(NativeTurns, ThinkingLevelIsAJournalEntryAndAReload) {
  bool done = false;
  model.selectThinking("high", [&] { done = true; });
  ASSERT_TRUE(fx.runUntil([&] { return done; }));
  EXPECT_FALSE(model.sendError()) << *model.sendError();
  EXPECT_EQ(journalTypes(), (std::vector<std::string>{"session", "thinking_level_change"}));
  ASSERT_TRUE(model.restoredIndexed());
  EXPECT_EQ(model.restoredIndexed()->entries.size(), 1u);
}

}  // namespace
}  // namespace velinto::conversation
