// Native turns through the conversation model on the real agent loop: a journal created by
// the session store, the model's provider from Pi's own agent folder pointing at the
// scripted endpoint, the real native tools reading a file of the workspace, and at the end
// the real Pi agent resuming the journal the model's turns wrote (`pi --continue`).
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "app/conversation/admitted_model.hpp"
#include "app/conversation/native_loop_runner.hpp"
#include "app/conversation/tests/model_fixture.hpp"
#include "app/native/runtime/ready_model.hpp"
#include "app/native/session_runtime.hpp"
#include "app/native/turn_coordinator.hpp"
#include "gate_journal.hpp"
#include "app/cloud/account_store.hpp"
#include "app/settings/keychain.hpp"
#include "base/tests/test_support.hpp"
#include "testing/peers/peers.hpp"

namespace velinto::conversation {
namespace {

namespace fs = std::filesystem;
namespace peers = testbed::peers;
namespace NSR = native::NativeSessionRuntime;
using namespace std::chrono_literals;
using testing::ModelFixture;

const base::Uuid kWorkspace = *base::Uuid::parse("bbbbbbbb-1111-4222-8333-444444444444");
const base::Uuid kSurface = *base::Uuid::parse("1f6a2c3d-1b2e-4c5d-8e9f-a0b1c2d3e4f5");

OrganizationProfile profile() {
  OrganizationProfile p;
  p.id = *base::Uuid::parse("99999999-2222-4333-8444-555555555555");
  p.name = "Personal";
  return p;
}

class NativeLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::VelintoKeychain::useStore(settings::makeFileSecretStore(scratch.path() / "keys"));
    cloud::KestrumAccountStore::useKeychain(settings::makeFileSecretStore(scratch.path() / "cloud-keys"));
    native::NativeSessionStore::clearIndexCache();
    auto ep = peers::ScriptedEndpoint::start("{}");
    ASSERT_TRUE(ep) << ep.error().message;
    endpoint = std::move(*ep);
    auto pi = peers::pi(scratch.path(), endpoint->port());
    ASSERT_TRUE(pi) << pi.error().message;
    setup = std::move(*pi);
    // From here on nothing of the machine's own account or keys is read (the test peers
    // were found in the real home above).
    home.emplace("HOME", (scratch.path() / "home").string());
    config.emplace("XDG_CONFIG_HOME", (scratch.path() / "home" / ".config").string());
    base::testing::write_file(setup.workdir / "notes.txt", "the password is heliotrope\n");
    native::NativeModelServices services;
    session = NSR::createSession({.cwd = setup.workdir.string(), .agentDir = agentDir(), .provider = "fake",
                                  .modelId = "fake-model"},
                                 services);
    model.setTimeScaleForTesting(0.05);
    model.setNativeTurnRunner(runner);
    ConversationModel::LoadRequest r;
    r.workspace = kWorkspace;
    r.surface = kSurface;
    r.profile = profile();
    r.profileEpoch = 1;
    r.agentDir = agentDir();
    r.nativeSessionId = session.sessionId;
    r.nativeSessionFile = session.file.string();
    bool finished = false;
    model.load(r, task, [&] { finished = true; });
    ASSERT_TRUE(fx.runUntil([&] { return finished; }));
    model.surfaceSessions.mutate([&](auto& s) { s[kSurface] = session.sessionId; });
    ASSERT_TRUE(model.isNativeReady()) << model.reason().value_or("");
  }
  std::string agentDir() const { return setup.config_dir.string(); }
  void script(const std::string& json) { ASSERT_TRUE(endpoint->load_script(json)); }

  std::optional<bool> submit(const std::string& prompt, const std::string& deliverAs = "auto",
                             std::vector<ComposerAttachment> attachments = {}) {
    std::optional<bool> accepted;
    ConversationModel::Submission s;
    s.prompt = prompt;
    s.surface = kSurface;
    s.session = session.sessionId;
    s.deliverAs = deliverAs;
    s.attachments = std::move(attachments);
    model.submit(s, [&](bool ok) { accepted = ok; });
    fx.runUntil([&] { return accepted.has_value(); }, 30s);
    return accepted;
  }
  // Binds the surface to `other` (a tab switch to another session).
  void bindTo(const native::IndexedSession& other) {
    ConversationModel::LoadRequest r;
    r.workspace = kWorkspace;
    r.surface = kSurface;
    r.profile = profile();
    r.profileEpoch = 1;
    r.agentDir = agentDir();
    r.nativeSessionId = other.sessionId;
    r.nativeSessionFile = other.file.string();
    bool finished = false;
    model.load(r, std::make_shared<ModelTask>(), [&] { finished = true; });
    ASSERT_TRUE(fx.runUntil([&] { return finished; }));
    model.surfaceSessions.mutate([&](auto& s) { s[kSurface] = other.sessionId; });
  }
  // The custom entries of the journal as "customType" or "customType:state:detail".
  std::vector<std::string> records() {
    std::vector<std::string> out;
    std::ifstream in(session.file);
    for (std::string line; std::getline(in, line);) {
      kc::Json j;
      std::string e;
      if (!kc::parse_json(line, j, e) || j.find("type")->text != "custom") continue;
      std::string item = j.find("customType")->text;
      if (const kc::Json* data = j.find("data"); data && data->find("state"))
        item += ":" + data->find("state")->text + ":" + (data->find("detail") ? data->find("detail")->text : "");
      out.push_back(item);
    }
    return out;
  }
  bool hasRecord(const std::string& r) {
    auto all = records();
    return std::find(all.begin(), all.end(), r) != all.end();
  }
  // The journal's entries as "type" or "message:role:text".
  std::vector<std::string> journalShape() {
    std::vector<std::string> shape;
    std::ifstream in(session.file);
    for (std::string line; std::getline(in, line);) {
      kc::Json j;
      std::string e;
      if (!kc::parse_json(line, j, e)) continue;
      std::string item = j.find("type")->text;
      if (const kc::Json* m = j.find("message")) {
        item += ":" + m->find("role")->text;
        if (const kc::Json* content = m->find("content"); content && content->is_array())
          for (const auto& part : content->items)
            if (const kc::Json* text = part.find("text")) item += ":" + text->text;
      }
      shape.push_back(item);
    }
    return shape;
  }
  bool shows(const std::string& text) const {
    for (const auto& row : model.projection()->store.rows)
      for (const auto& part : row.content)
        if (part.text == text) return true;
    return false;
  }
  std::vector<std::string> chatRequests() const {
    std::vector<std::string> out;
    for (const auto& line : endpoint->log_lines())
      if (line.find("chat/completions") != std::string::npos) out.push_back(line);
    return out;
  }

  // Sets a variable for the test's life and restores it after.
  struct ScopedEnv {
    std::string name;
    std::optional<std::string> old;
    ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
      if (const char* v = std::getenv(name.c_str())) old = v;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  };
  std::optional<ScopedEnv> home, config;
  peers::ScratchDir scratch{"conv-native-loop"};
  std::unique_ptr<peers::ScriptedEndpoint> endpoint;
  peers::AgentSetup setup;
  native::IndexedSession session;
  ModelFixture fx;
  ConversationModel& model = fx.model();
  std::shared_ptr<NativeLoopTurnRunner> runner = std::make_shared<NativeLoopTurnRunner>();
  TaskRef task = std::make_shared<ModelTask>();
};

TEST_F(NativeLoop, ATurnWithAToolRoundRunsEndToEndAndPiResumesTheJournal) {
  script(R"({"turns":[
    {"match":{"user_contains":"password"},"reply":{"text":"Reading.","tool_calls":[{"name":"read","arguments":{"path":"notes.txt"},"id":"call_n1"}]}},
    {"match":{"tool_result":true},"reply":{"text":"It is heliotrope."}},
    {"match":{"user_contains":"which file"},"reply":{"text":"notes.txt"}}]})");
  const auto before = journalShape();
  auto accepted = submit("What is the password?");
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(*accepted) << model.sendError().value_or("");
  ASSERT_TRUE(fx.runUntil([&] { return model.lastCompletedTurn().has_value(); }, 60s));
  EXPECT_EQ(model.lastCompletedTurn()->outcome, TurnOutcome::completed);
  EXPECT_EQ(model.lastCompletedTurn()->replyText, std::optional<std::string>("It is heliotrope."));
  ASSERT_TRUE(fx.runUntil([&] { return model.nativeTurns().empty() && shows("It is heliotrope."); }));
  EXPECT_TRUE(shows("What is the password?"));
  EXPECT_FALSE(model.sendError());
  EXPECT_FALSE(runner->isTurnActive(session));

  // Exactly the user's message, the model's tool call, the tool's result and the answer.
  auto after = journalShape();
  ASSERT_EQ(after.size(), before.size() + 4) << ::testing::PrintToString(after);
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(before.size()), after.end()),
            (std::vector<std::string>{"message:user:What is the password?", "message:assistant:Reading.",
                                      "message:toolResult:the password is heliotrope\n",
                                      "message:assistant:It is heliotrope."}));
  ASSERT_EQ(chatRequests().size(), 2u);

  // The real Pi agent continues the same journal and sees the whole turn.
  auto run = peers::run_agent(setup, {"--session-dir", session.file.parent_path().string(), "--continue", "-p",
                                      "which file was it in?"});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->status.success()) << run->err;
  auto requests = chatRequests();
  ASSERT_EQ(requests.size(), 3u);
  for (const char* needle : {"What is the password?", "call_n1", "heliotrope", "It is heliotrope.", "which file was it in?"})
    EXPECT_NE(requests[2].find(needle), std::string::npos) << needle;
}

TEST_F(NativeLoop, CancelMidStreamThenTheNextTurnRuns) {
  script(R"({"turns":[
    {"match":{"user_contains":"slow"},"reply":{"text":"never seen"},"fault":{"delay_first_ms":15000}},
    {"match":{"user_contains":"quick"},"reply":{"text":"Quick answer."}}]})");
  auto accepted = submit("a slow question");
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(*accepted) << model.sendError().value_or("");
  ASSERT_TRUE(fx.runUntil([&] { return chatRequests().size() == 1; }));
  EXPECT_TRUE(runner->isTurnActive(session));
  EXPECT_TRUE(model.nativeBusy());
  const auto started = std::chrono::steady_clock::now();
  bool stopped = false;
  model.cancel(kSurface, session.sessionId, std::nullopt, profile(), [&] { stopped = true; });
  ASSERT_TRUE(fx.runUntil([&] { return stopped && model.lastCompletedTurn().has_value(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // not the endpoint's delay
  EXPECT_EQ(model.lastCompletedTurn()->outcome, TurnOutcome::cancelled);
  ASSERT_TRUE(fx.runUntil([&] { return model.nativeTurns().empty(); }));
  EXPECT_FALSE(model.sendError()) << *model.sendError();
  EXPECT_FALSE(runner->isTurnActive(session));
  auto shape = journalShape();
  EXPECT_EQ(shape.back(), "message:user:a slow question");  // the stopped step wrote no answer

  EXPECT_EQ(submit("a quick one"), std::optional<bool>(true)) << model.sendError().value_or("");
  ASSERT_TRUE(fx.runUntil([&] { return model.nativeTurns().empty() && shows("Quick answer."); }, 30s));
  EXPECT_EQ(model.lastCompletedTurn()->outcome, TurnOutcome::completed);
}

TEST_F(NativeLoop, AProviderFailureAfterTheCommitShowsTheTurnFailure) {
  script(R"({"turns":[{"match":{"api":"chat"},"fault":{"status":500,"body":{"error":{"message":"boom"}}}}]})");
  EXPECT_EQ(submit("hello"), std::optional<bool>(true));
  ASSERT_TRUE(fx.runUntil([&] { return model.nativeTurns().empty() && model.lastCompletedTurn().has_value(); }, 30s));
  EXPECT_EQ(model.lastCompletedTurn()->outcome, TurnOutcome::failed);
  ASSERT_TRUE(model.sendError());
  EXPECT_EQ(model.sendError()->rfind("A turn failed: ", 0), 0u) << *model.sendError();
  EXPECT_NE(model.sendError()->find("500"), std::string::npos) << *model.sendError();
  EXPECT_EQ(journalShape().back(), "message:user:hello");
}

// ------------------------------------------------------------------ routed input

kc::Json object(std::initializer_list<std::pair<const char*, std::string>> members) {
  kc::Json o = kc::Json::object();
  for (const auto& [k, v] : members) o.put(k, kc::Json::string_value(v));
  return o;
}

native::NativeTurnCoordinator& co() { return native::NativeTurnCoordinator::shared(); }

native::IndexedSession appendCustom(const native::IndexedSession& s, const std::string& type, kc::Json data) {
  kc::Json fields = kc::Json::object();
  fields.put("customType", kc::Json::string_value(type));
  fields.put("data", std::move(data));
  return native::NativeTurnCoordinator::shared().appendEntryLocked(s, "custom", fields);
}

// An input gate that decides by the message's first word and writes its records into the
// real journal; steers and follow-ups go to the real coordinator's queues, so the running
// loop delivers them. `hold` keeps routeInput waiting until released.
struct TestGate : StandInInputGate {
  native::IndexedSession recordOutcome(const std::string& occurrence, const std::string& state,
                                       const GateOutcomeDetails& d, const native::IndexedSession& s) override {
    return native::NativeInputGate::recordOutcome(occurrence, state, {.detail = d.detail, .queue = d.queue}, s);
  }
  std::mutex lock;
  std::condition_variable changed;
  bool hold = false;
  std::string lastOccurrence;
  void release() {
    std::lock_guard g(lock);
    hold = false;
    changed.notify_all();
  }
  NativeGateRouteAction routeInput(const std::string& text, const std::vector<EncodedImageAttachment>&,
                                   const std::optional<std::string>& deliverAs, const native::IndexedSession& session,
                                   const std::optional<std::string>&) override {
    {
      std::unique_lock g(lock);
      changed.wait(g, [&] { return !hold; });
    }
    using Kind = NativeGateRouteAction::Kind;
    NativeGateRouteAction a;
    a.occurrenceId = "occ-" + std::to_string(++occurrences);
    lastOccurrence = *a.occurrenceId;
    a.session = recordReceipt(*a.occurrenceId, text, "Auto", session);
    if (text.rfind("throw cancelled", 0) == 0) throw NativeTurnFailure("The turn was stopped.", true, true);
    if (text.rfind("throw", 0) == 0) throw NativeTurnFailure("The gate broke.", false, false);
    if (text.rfind("steer", 0) == 0) {
      a.position = co().enqueueSteer(text, {}, a.occurrenceId, session);
      a.kind = Kind::queuedSteer;
    } else if (deliverAs == std::optional<std::string>("followUp")) {
      a.position = co().enqueueFollowUp(text, {}, a.occurrenceId, session);
      a.kind = Kind::queuedFollowUp;
    } else if (text == "show work") {
      a.kind = Kind::snapshotShown;
      a.session = recordOutcome(*a.occurrenceId, "snapshot", {.detail = "Current goal and task facts. No work started."},
                                a.session);
    } else if (text.rfind("refuse", 0) == 0) {
      a.kind = Kind::failed;
      a.message = "The gate refused this.";
    } else {
      a.kind = Kind::sendNow;
    }
    return a;
  }
  native::IndexedSession recordReceipt(const std::string& occurrence, const std::string& text, const std::string& mode,
                                       const native::IndexedSession& s) override {
    return native::NativeInputGate::recordReceipt(occurrence, text, mode, s);
  }
  QueuedTodo queueTodo(const std::string& text, const std::string& occurrence, bool,
                       const native::IndexedSession& s) override {
    auto after = appendCustom(s, "test.todo", object({{"title", text}}));
    after = recordOutcome(occurrence, "todo_queued", {.detail = "Automatic pickup in normal queue order."}, after);
    return {after, "t1", text, "ev1"};
  }
  SideAnswerAdmission admitSideAnswerCustody(const std::string& question, const std::string& occurrence,
                                             const native::IndexedSession& s, const std::optional<std::string>&,
                                             bool) override {
    askedQuestion = question;
    auto after = appendCustom(s, "kestrum.side-answer.request.v1", object({{"id", occurrence}, {"question", question}}));
    after = recordOutcome(occurrence, "answering", {.detail = "Answering separately."}, after);
    return {after, "fake", "fake-model", 0};
  }
  SideAnswer completeSideAnswer(const std::string& question, const std::string& occurrence, const SideAnswerAdmission& a,
                                bool, const std::optional<std::string>&) override {
    std::this_thread::sleep_for(300ms);
    auto latest = co().latestSession(a.session);
    auto after = appendCustom(latest, "kestrum.side-answer.result.v1",
                              object({{"id", occurrence}, {"status", "answered"}, {"answer", "Side: " + question}}));
    return {after, "Side: " + question};
  }
  std::atomic<int> occurrences{0};
  std::string askedQuestion;
};

class NativeRouting : public NativeLoop {
 protected:
  void SetUp() override {
    NativeLoop::SetUp();
    if (HasFatalFailure()) return;
    model.setNativeInputGate(gate);
    subscription = model.changed().subscribe([this](ModelField f) {
      if (f == ModelField::routedNotice && model.routedNotice()) notices.push_back(*model.routedNotice());
    });
  }
  void waitUntilStreaming() {
    ASSERT_TRUE(fx.runUntil([&] {
      return co().currentPhase(session) == "streaming" && chatRequests().size() >= 1;
    }));
  }
  std::shared_ptr<TestGate> gate = std::make_shared<TestGate>();
  std::vector<std::string> notices;
  base::Subscription subscription;
};

TEST_F(NativeRouting, SteerAndFollowUpRoutedWhileATurnRunsReachTheRealLoop) {
  script(R"({"turns":[
    {"match":{"user_contains":"start"},"reply":{"text":"First."},"fault":{"delay_first_ms":1500}},
    {"match":{"user_contains":"steer left"},"reply":{"text":"Steered."}},
    {"match":{"user_contains":"then tidy"},"reply":{"text":"Followed."}}]})");
  EXPECT_EQ(submit("start the work"), std::optional<bool>(true)) << model.sendError().value_or("");
  waitUntilStreaming();
  EXPECT_EQ(submit("steer left"), std::optional<bool>(true)) << model.sendError().value_or("");
  EXPECT_EQ(submit("then tidy", "followUp"), std::optional<bool>(true)) << model.sendError().value_or("");
  EXPECT_EQ(notices, (std::vector<std::string>{"Steering current turn", "Queued for after current turn"}));
  ASSERT_TRUE(fx.runUntil([&] { return model.nativeTurns().empty() && shows("Followed."); }, 30s));
  EXPECT_EQ(model.lastCompletedTurn()->replyText, std::optional<std::string>("Followed."));
  EXPECT_FALSE(model.sendError());

  std::vector<std::string> said;
  for (const auto& e : journalShape())
    if (e.rfind("message:", 0) == 0) said.push_back(e);
  EXPECT_EQ(said, (std::vector<std::string>{"message:user:start the work", "message:assistant:First.",
                                            "message:user:steer left", "message:assistant:Steered.",
                                            "message:user:then tidy", "message:assistant:Followed."}));
  // The first message started through the gate: its receipt, then the launch's record.
  EXPECT_TRUE(base::testing::eventually([&] { return hasRecord("kestrum.gate.outcome:sent:Normal native delivery."); }, 5s));
  EXPECT_TRUE(hasRecord("kestrum.gate.outcome:delivered:Steer delivered to active turn."));
  EXPECT_TRUE(hasRecord("kestrum.gate.outcome:delivered:Follow-up started."));
}

// The app's own gate adapter: the first message starts at once, the interrupt writes its
// receipt and outcomes through the gate's writers.
TEST_F(NativeRouting, InterruptNowStopsTheRunningTurnAndStartsTheReplacement) {
  model.setNativeInputGate(std::make_shared<NativeLoopInputGate>());
  script(R"({"turns":[
    {"match":{"user_contains":"slow"},"reply":{"text":"never seen"},"fault":{"delay_first_ms":15000}},
    {"match":{"user_contains":"instead"},"reply":{"text":"Replaced."}}]})");
  EXPECT_EQ(submit("a slow task"), std::optional<bool>(true));
  waitUntilStreaming();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(submit("do this instead", "interruptNow"), std::optional<bool>(true)) << model.sendError().value_or("");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_EQ(notices, std::vector<std::string>{"Interrupted and started now"});
  ASSERT_TRUE(fx.runUntil([&] { return model.nativeTurns().empty() && shows("Replaced."); }, 30s));
  EXPECT_FALSE(model.sendError()) << *model.sendError();

  std::vector<std::string> said;
  for (const auto& e : journalShape())
    if (e.rfind("message:", 0) == 0) said.push_back(e);
  EXPECT_EQ(said, (std::vector<std::string>{"message:user:a slow task", "message:user:do this instead",
                                            "message:assistant:Replaced."}));
  EXPECT_TRUE(hasRecord("kestrum.gate.receipt"));
  EXPECT_FALSE(hasRecord("kestrum.gate.outcome:sent:Normal native delivery."));  // the first send bypassed the gate
  EXPECT_TRUE(hasRecord(
      "kestrum.gate.outcome:interrupt_stopping:Stopping the current run before starting your replacement."));
  EXPECT_TRUE(base::testing::eventually(
      [&] { return hasRecord("kestrum.gate.outcome:sent:Your replacement run is active."); }, 5s));
}

TEST_F(NativeRouting, RoutedOutcomesAndCommandsOnAnIdleSession) {
  struct Case {
    std::string prompt, deliverAs;
    bool attach;
    bool result;
    std::optional<std::string> notice, error, record;
  };
  const std::vector<Case> cases = {
      {"show work", "auto", false, true, "Displayed current tasks", std::nullopt,
       "kestrum.gate.outcome:snapshot:Current goal and task facts. No work started."},
      {"refuse this", "auto", false, false, std::nullopt, "The gate refused this.", std::nullopt},
      {"throw cancelled", "auto", false, true, std::nullopt, std::nullopt, std::nullopt},
      {"throw now", "auto", false, false, std::nullopt, "The gate broke.", std::nullopt},
      {"remember the milk", "queueTodo", false, true, "Added to Todo", std::nullopt,
       "kestrum.gate.outcome:todo_queued:Automatic pickup in normal queue order."},
      {"/ask", "auto", false, false, std::nullopt, "Provide a question after /ask.", std::nullopt},
      {"/ask    ", "auto", false, false, std::nullopt, "Provide a question after /ask.", std::nullopt},
      {"/ask cancel that", "auto", false, false, std::nullopt, "Side answer cancellation requires a bridged Pi session.",
       std::nullopt},
      {"/compact", "auto", true, false, std::nullopt, "Remove attachments before sending a slash command.", std::nullopt},
  };
  base::testing::write_file(setup.workdir / "pic.png", "not really a png");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt + " / " + c.deliverAs);
    notices.clear();
    std::vector<ComposerAttachment> attachments;
    if (c.attach) attachments.push_back({(setup.workdir / "pic.png").string(), ComposerAttachment::Kind::image, {}, {}});
    EXPECT_EQ(submit(c.prompt, c.deliverAs, attachments), std::optional<bool>(c.result));
    EXPECT_FALSE(model.sending());
    EXPECT_EQ(model.sendError(), c.error);
    EXPECT_EQ(notices, c.notice ? std::vector<std::string>{*c.notice} : std::vector<std::string>{});
    if (c.record) {
      EXPECT_TRUE(hasRecord(*c.record)) << ::testing::PrintToString(records());
    }
  }
  EXPECT_TRUE(chatRequests().empty());  // none of these reached the model
}

TEST_F(NativeRouting, ASideAnswerIsShownOnceTheGateRecordsIt) {
  notices.clear();
  EXPECT_EQ(submit("/ask reply r1 what is the plan?"), std::optional<bool>(true)) << model.sendError().value_or("");
  EXPECT_EQ(notices, std::vector<std::string>{"Answering on the side"});
  EXPECT_EQ(gate->askedQuestion, "what is the plan?");
  // The observer reloads the conversation when the answer lands in the journal.
  ASSERT_TRUE(fx.runUntil([&] {
    for (const auto& item : model.projection()->store.orderedSideAnswers())
      if (item.status == "answered" && item.answer == "Side: what is the plan?") return true;
    return false;
  }, 10s));
  EXPECT_TRUE(chatRequests().empty());
}

TEST_F(NativeRouting, ASwitchWhileTheGateRoutesShowsNothingOnTheNewSession) {
  native::NativeModelServices services;
  const auto other = NSR::createSession({.cwd = setup.workdir.string(), .agentDir = agentDir(), .provider = "fake",
                                         .modelId = "fake-model"},
                                        services);
  script(R"({"turns":[{"match":{"api":"chat"},"reply":{"text":"Unexpected."}}]})");
  struct Case {
    std::string prompt;
    bool result;
    std::optional<std::string> record;
  };
  // A routed steer stays routed (true); a sendNow that can no longer start records why.
  for (const Case& c : {Case{"steer there", true, std::nullopt},
                        Case{"plain message", false,
                             "kestrum.gate.outcome:cancelled:Conversation switched before prompt started; draft retained."},
                        Case{"refuse that", false, std::nullopt}}) {
    SCOPED_TRACE(c.prompt);
    bindTo(session);
    ASSERT_TRUE(model.isNativeReady());
    notices.clear();
    gate->hold = true;
    std::optional<bool> accepted;
    ConversationModel::Submission s;
    s.prompt = c.prompt;
    s.surface = kSurface;
    s.session = session.sessionId;
    model.submit(s, [&](bool ok) { accepted = ok; });
    fx.runFor(100ms);
    ASSERT_FALSE(accepted);
    bindTo(other);
    gate->release();
    ASSERT_TRUE(fx.runUntil([&] { return accepted.has_value(); }));
    EXPECT_EQ(*accepted, c.result);
    EXPECT_TRUE(notices.empty());
    EXPECT_FALSE(model.sendError());
    EXPECT_FALSE(model.sending());
    if (c.record) {
      EXPECT_TRUE(base::testing::eventually([&] { return hasRecord(*c.record); }, 5s)) << ::testing::PrintToString(records());
    }
    co().takeSteerEntries(session);
  }
  EXPECT_TRUE(chatRequests().empty());
}

TEST_F(NativeLoop, WithoutAGateASendWhileATurnRunsIsRefusedWithItsReason) {
  script(R"({"turns":[{"match":{"user_contains":"slow"},"reply":{"text":"Done slowly."},"fault":{"delay_first_ms":1500}}]})");
  EXPECT_EQ(submit("a slow task"), std::optional<bool>(true));
  ASSERT_TRUE(fx.runUntil([&] { return runner->isTurnActive(session); }));
  EXPECT_EQ(submit("and another"), std::optional<bool>(false));
  EXPECT_EQ(model.sendError(), std::optional<std::string>("Sending while a native turn runs is not available in this "
                                                          "build. Wait for the current turn to finish."));
  ASSERT_TRUE(fx.runUntil([&] { return model.nativeTurns().empty() && shows("Done slowly."); }, 30s));
}

// "/compact" runs the loop's compaction through the coordinator; the notice counts what
// the compaction entry in the journal says it removed.
TEST_F(NativeLoop, CompactCommandCompactsTheJournalAndCountsTheRemovedMessages) {
  script(R"({"turns":[{"match":{"api":"chat"},"reply":{"text":"Noted."},"repeat":true}]})");
  std::vector<std::string> notices;
  auto sub = model.changed().subscribe([&](ModelField f) {
    if (f == ModelField::routedNotice && model.routedNotice()) notices.push_back(*model.routedNotice());
  });
  EXPECT_EQ(submit("/compact"), std::optional<bool>(false));
  ASSERT_TRUE(model.sendError());
  EXPECT_EQ(model.sendError()->rfind("Session does not yet have enough messages to compact", 0), 0u) << *model.sendError();

  const std::string filler(3000, 'w');
  native::IndexedSession s = *model.restoredIndexed();
  for (int i = 0; i < 12; ++i) {
    NativeTurnRequest r;
    r.session = s;
    r.prompt = "Step " + std::to_string(i) + " " + filler;
    r.agentDir = agentDir();
    s = runner->runTurn(std::move(r)).session;
  }
  bindTo(session);  // shows the grown journal
  EXPECT_EQ(submit("/compact   keep the step numbers  "), std::optional<bool>(true)) << model.sendError().value_or("");
  std::ifstream in(session.file);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  kc::Json entry;
  std::string error;
  ASSERT_TRUE(kc::parse_json(last, entry, error));
  ASSERT_EQ(entry.find("type")->text, "compaction");
  const auto removed = static_cast<long long>(entry.find("details")->find("removedMessages")->number);
  EXPECT_GT(removed, 0);
  EXPECT_EQ(notices, std::vector<std::string>{"Compacted " + std::to_string(removed) + " messages"});
  EXPECT_EQ(model.restoredIndexed()->completeBytes, static_cast<std::int64_t>(std::filesystem::file_size(session.file)));
}

// ------------------------------------------------------------------ admitted models

TEST_F(NativeLoop, PinningChecksTheJournalAgainstTheAdmission) {
  native::NativeModelServices services;
  auto fresh = [&] {
    return NSR::createSession({.cwd = setup.workdir.string(), .agentDir = agentDir()}, services);
  };
  auto count = [](const native::IndexedSession& s, const std::string& type) {
    auto indexed = native::NativeSessionStore::index(s.file);
    return std::count_if(indexed.entries.begin(), indexed.entries.end(),
                         [&](const auto& e) { return e.type == type; });
  };
  // The scripted endpoint listens on loopback, so its models are local servers.
  auto admit = [](const native::IndexedSession& s, std::string provider, std::string model) {
    return NativeTurnAdmission{std::move(provider), std::move(model), NativeTurnAdmission::Destination::localServer,
                               NSR::promptBranch(s)};
  };
  const std::string changed = "The available model changed. Review your draft and send again.";

  // No model recorded: exactly one model change, and the index grows by it.
  auto bare = fresh();
  auto pinned = pinAdmittedModel(bare, admit(bare, "fake", "fake-model"), agentDir());
  EXPECT_EQ(pinned.entries.size(), bare.entries.size() + 1);
  EXPECT_EQ(count(bare, "model_change"), 1);
  // The admitted model recorded: nothing written.
  EXPECT_EQ(pinAdmittedModel(pinned, admit(pinned, "fake", "fake-model"), agentDir()).entries.size(),
            pinned.entries.size());

  struct Case {
    std::string name;
    NativeTurnAdmission admission;
  };
  auto other = NSR::appendEntry(fresh(), "custom", object({{"customType", "note"}}));
  const std::vector<Case> refusals = {
      {"another model recorded", admit(pinned, "fake", "other-model")},
      {"a model that is not ready", admit(bare, "nowhere", "ghost")},
      {"a branch that moved", NativeTurnAdmission{"fake", "fake-model", NativeTurnAdmission::Destination::localServer,
                                                   std::string("not-the-leaf")}},
      {"no branch against one", NativeTurnAdmission{"fake", "fake-model", NativeTurnAdmission::Destination::localServer,
                                                    std::nullopt}},
      {"another destination", NativeTurnAdmission{"fake", "fake-model", NativeTurnAdmission::Destination::hosted,
                                                  NSR::promptBranch(other)}},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto target = c.name == "another model recorded" ? pinned : other;
    const auto before = base::testing::read_file(target.file);
    try {
      pinAdmittedModel(target, c.admission, agentDir());
      ADD_FAILURE() << "pinned";
    } catch (const command::CommandFailure& f) {
      EXPECT_EQ(f.message(), changed);
    }
    EXPECT_EQ(base::testing::read_file(target.file), before);
  }
}

TEST_F(NativeLoop, OnlyAHostedAdmissionOnAJournalWithoutAModelIsPinned) {
  using D = NativeTurnAdmission::Destination;
  for (D d : {D::onDevice, D::localServer, D::automatic})
    EXPECT_FALSE(pinsAdmittedModel(NativeTurnAdmission{"p", "m", d, std::nullopt}, false));
  EXPECT_TRUE(pinsAdmittedModel(NativeTurnAdmission{"p", "m", D::hosted, std::nullopt}, false));
  EXPECT_FALSE(pinsAdmittedModel(NativeTurnAdmission{"p", "m", D::hosted, std::nullopt}, true));
  EXPECT_FALSE(pinsAdmittedModel(std::nullopt, false));
}

// The launcher pins before the turn: a hosted admission the endpoint cannot honour (it is
// a local server here) is refused with the pin's sentence, and nothing reaches the journal.
TEST_F(NativeLoop, AnAdmittedSendWhosePinFailsStartsNothing) {
  native::NativeModelServices services;
  session = NSR::createSession({.cwd = setup.workdir.string(), .agentDir = agentDir()}, services);
  bindTo(session);
  ASSERT_TRUE(model.isNativeReady());
  EXPECT_FALSE(model.journalModelSelection());
  const auto before = base::testing::read_file(session.file);
  std::optional<bool> accepted;
  ConversationModel::Submission s;
  s.prompt = "pinned hello";
  s.surface = kSurface;
  s.session = session.sessionId;
  s.admission = NativeTurnAdmission{"fake", "fake-model", NativeTurnAdmission::Destination::hosted,
                                    NSR::promptBranch(*model.restoredIndexed())};
  model.submit(s, [&](bool ok) { accepted = ok; });
  ASSERT_TRUE(fx.runUntil([&] { return accepted.has_value(); }, 30s));
  EXPECT_FALSE(*accepted);
  EXPECT_EQ(model.sendError(), std::optional<std::string>("The available model changed. Review your draft and send again."));
  ASSERT_TRUE(fx.runUntil([&] { return model.nativeTurns().empty(); }));
  EXPECT_EQ(base::testing::read_file(session.file), before);
  EXPECT_TRUE(chatRequests().empty());
}

// ------------------------------------------------------------------ readiness

TEST_F(NativeLoop, ReadinessIsComputedOffMainAndHeldOnlyWhileItsFactsHold) {
  using Kind = NativeModelReadiness::Kind;
  auto refresh = [&](bool cancelFirst = false) {
    bool done = false;
    auto t = std::make_shared<ModelTask>();
    model.refreshNativeModelReadiness(false, t, [&] { done = true; });
    if (cancelFirst) t->cancel();
    EXPECT_TRUE(fx.runUntil([&] { return done; }, 30s));
  };
  EXPECT_EQ(model.nativeModelReadiness().kind, Kind::checking);  // nothing computed yet
  refresh(true);
  EXPECT_FALSE(model.nativeModelSnapshot());  // a cancelled refresh stores nothing
  refresh();
  ASSERT_EQ(model.nativeModelReadiness().kind, Kind::ready);
  // The scripted endpoint listens on loopback: a local server.
  EXPECT_EQ(model.nativeModelReadiness().ready,
            (NativeReadyModel{"fake", "fake-model", NativeTurnAdmission::Destination::localServer}));

  model.changingNativeModel.set(true);
  EXPECT_EQ(model.nativeModelReadiness().kind, Kind::checking);
  model.changingNativeModel.set(false);
  EXPECT_EQ(model.nativeModelReadiness().kind, Kind::ready);
  model.nativeModelChoiceRevision.set(1);
  EXPECT_EQ(model.nativeModelReadiness().kind, Kind::checking);
  refresh();
  EXPECT_EQ(model.nativeModelReadiness().kind, Kind::ready);

  // A journal model that does not resolve asks the user to choose, it is no failure.
  native::NativeModelServices services;
  auto unknown = NSR::createSession({.cwd = setup.workdir.string(), .agentDir = agentDir(), .provider = "fake",
                                     .modelId = "fake-model"},
                                    services);
  unknown = NSR::appendEntry(unknown, "model_change", object({{"provider", "nowhere"}, {"modelId", "ghost"}}));
  bindTo(unknown);
  EXPECT_EQ(model.nativeModelReadiness().kind, Kind::checking);  // another owner
  refresh();
  EXPECT_EQ(model.nativeModelReadiness().kind, Kind::setup);
  EXPECT_FALSE(model.nativeModelReadiness().hasCloudSession);
  ASSERT_TRUE(cloud::KestrumAccountStore::saveToken(std::string(43, 'a'), cloud::KestrumAccountStore::sharedAccountKey));
  refresh();
  EXPECT_TRUE(model.nativeModelReadiness().hasCloudSession);

  // A switch while the refresh runs: the result belongs to nobody shown and is dropped.
  bool done = false;
  model.refreshNativeModelReadiness(false, std::make_shared<ModelTask>(), [&] { done = true; });
  bindTo(session);
  ASSERT_TRUE(fx.runUntil([&] { return done; }, 30s));
  EXPECT_EQ(model.nativeModelSnapshot()->owner.session, unknown.sessionId);
  EXPECT_EQ(model.nativeModelReadiness().kind, Kind::checking);
}

TEST_F(NativeLoop, ThePromptContextNamesTheShownSessionAndItsBranch) {
  auto context = model.nativePromptContext();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->session, session.sessionId);
  EXPECT_EQ(context->surface, kSurface);
  EXPECT_EQ(context->profileEpoch, 1);
  EXPECT_EQ(context->branch, NSR::promptBranch(*model.restoredIndexed()));
  EXPECT_EQ(context->dev, model.restoredIndexed()->dev);
  EXPECT_EQ(context->ino, model.restoredIndexed()->ino);
}

}  // namespace
}  // namespace velinto::conversation
