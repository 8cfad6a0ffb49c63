// The input gate end to end on real journals: the cascade configuration from settings and
// keys, the state facts, todo queueing and editing, the work snapshot, side answers, the
// background completion and the routing of messages sent while a turn runs. The hosted
// gateway is a loopback server that answers both the decision tier and chat completions.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/settings/app_defaults.hpp"
#include "app/settings/keychain.hpp"
#include "background_completion.hpp"
#include "base/http/server.hpp"
#include "base/tests/test_support.hpp"
#include "cascade_configuration.hpp"
#include "gate_fixture.hpp"
#include "gate_journal.hpp"
#include "gate_text.hpp"
#include "input_classification.hpp"
#include "input_routing.hpp"
#include "session_context.hpp"
#include "session_runtime.hpp"
#include "session_names.hpp"
#include "side_answers.hpp"
#include "todo_editing.hpp"
#include "work_gate.hpp"
#include "work_tools.hpp"

namespace velinto::native {
namespace {

using namespace gatetest;
namespace Gate = NativeInputGate;
using Kind = NativeGateRouteAction::Kind;
using D = NativeGateDisposition;

NativeTurnCoordinator& co() { return NativeTurnCoordinator::shared(); }

// The maker's gateway on loopback: "/v1/primovane" answers the decision tier, and
// "/v1/chat/completions" the background model; both record what they were sent.
struct FakeGateway {
  std::mutex mutex;
  std::string tierChoice = "steer";  // answered with probability 0.95 among the offered actions
  int chatStatus = 200;
  std::string chatReply;
  std::vector<base::http::Request> tierRequests, chatRequests;
  base::http::Server server;
  FakeGateway() {
    server.route("POST", "/v1/primovane", [this](const base::http::Request& r) {
      std::lock_guard lock(mutex);
      tierRequests.push_back(r);
      return base::http::Response::json(200, tierAnswer(r.body));
    });
    server.route("POST", "/v1/chat/completions", [this](const base::http::Request& r) {
      std::lock_guard lock(mutex);
      chatRequests.push_back(r);
      return base::http::Response::json(chatStatus, chatReply);
    });
    if (!server.start()) throw std::runtime_error("the fake gateway could not listen");
  }
  std::string tierAnswer(const std::string& request) {
    kc::Json offered = *parsed(request).find("state")->find("actions");
    kc::Json probabilities = kc::Json::object();
    for (const auto& a : offered.items) {
      probabilities.put(a.text, kc::Json::number_value(a.text == tierChoice ? 0.95 : 0.05 / (offered.items.size() - 1)));
    }
    kc::Json action = kc::Json::object();
    action.put("type", kc::Json::string_value("choice"));
    action.put("choice", kc::Json::string_value(tierChoice));
    action.put("confidence", kc::Json::number_value(0.95));
    action.put("probabilities", probabilities);
    kc::Json answers = kc::Json::object();
    answers.put("action", action);
    kc::Json reply = kc::Json::object();
    reply.put("model", kc::Json::string_value("orn-test"));
    reply.put("answers", answers);
    return kc::write_json(reply);
  }
  std::string base() { return "http://127.0.0.1:" + std::to_string(server.port()) + "/v1"; }
  void answer(const std::string& content) {
    kc::Json message = kc::Json::object();
    message.put("role", kc::Json::string_value("assistant"));
    message.put("content", kc::Json::string_value(content));
    kc::Json choice = kc::Json::object();
    choice.put("message", message);
    kc::Json doc = kc::Json::object();
    doc.put("model", kc::Json::string_value("flash-7"));
    kc::Json choices = kc::Json::array();
    choices.push(choice);
    doc.put("choices", choices);
    std::lock_guard lock(mutex);
    chatReply = kc::write_json(doc);
  }
};

class InputGateTest : public GateJournal {
 protected:
  void SetUp() override {
    GateJournal::SetUp();
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    for (const char* v : {"TOLVANE_BASE_URL", "TOLVANE_API_KEY", "KESTRUM_API_KEY", "PI_CODING_AGENT_DIR"}) ::unsetenv(v);
    settings::VelintoKeychain::useStore(settings::makeFileSecretStore(dir_ / "keys"));
    agentDir_ = (dir_ / "agent").string();
    std::filesystem::create_directories(agentDir_);
    setDefault("velinto.smartRoutingEnabled", true);  // no probe of port 8129 unless a test asks
  }

  void setDefault(const std::string& key, bool value) {
    auto d = settings::AppDefaults::load();
    d.setBoolean(key, value);
    ASSERT_TRUE(d.save().ok());
  }
  void setDefault(const std::string& key, const std::string& value) {
    auto d = settings::AppDefaults::load();
    d.setString(key, value);
    ASSERT_TRUE(d.save().ok());
  }
  // The gateway providers "tolvane" and "kestrum" at the fake, with these keys.
  void useGateway(const std::string& tolvaneKey, const std::string& kestrumKey = "", const std::string& base = "") {
    const std::string url = base.empty() ? gateway_.base() : base;
    std::string providers;
    if (!tolvaneKey.empty() || base.size()) {
      providers += R"("tolvane":{"baseUrl":")" + url + R"(","api":"openai-completions","apiKey":")" + tolvaneKey + R"("})";
    }
    if (!kestrumKey.empty()) {
      providers += std::string(providers.empty() ? "" : ",") + R"("kestrum":{"baseUrl":")" + url +
                   R"(","api":"openai-completions","apiKey":")" + kestrumKey + R"("})";
    }
    base::testing::write_file(std::filesystem::path(agentDir_) / "models.json", R"({"providers":{)" + providers + "}}");
  }
  // A ledger with one active goal and the given todos, written as one transaction.
  IndexedSession withLedger(const std::string& todosJson, IndexedSession s) {
    kc::Json fields = parsed(R"({"customType":"kestrum.work.v2","data":{"type":"transaction","origin":"human",
      "expectedWorkRevision":0,"resultingWorkRevision":1,"occurredAt":1,"effects":[
      {"type":"goal_created","occurredAt":1,"goal":{"id":"goal-1","objective":"ship it","status":"active","tokensUsed":0,
       "activeElapsedSeconds":0,"criteria":[],"constraints":[],"notes":[],"holds":[],"createdAt":1,"updatedAt":1,"revision":1}})" +
                             todosJson + "]}}");
    return co().appendEntryLocked(s, "custom", fields);
  }
  static std::string todoAdded(const std::string& id, const std::string& lane, int order, const std::string& extra = "") {
    return R"(,{"type":"todo_added","occurredAt":1,"item":{"id":")" + id + R"(","title":"title )" + id + R"(","lane":")" +
           lane + R"(","order":)" + std::to_string(order) +
           R"(,"notes":["n1"],"subtasks":[],"goalId":"goal-1","executionAuthorization":"authorized","createdAt":1,"updatedAt":1)" +
           extra + "}}";
  }
  static kc::Json work(const IndexedSession& s) { return NativeSessionRuntime::foldWork(s.file); }
  static NativeGateClassification classification(D applied, bool isApplied = true) {
    NativeGateClassification c;
    c.rawDecision = applied;
    c.appliedDisposition = applied;
    c.reason = isApplied ? "classified" : "low_confidence";
    c.applied = isApplied;
    c.probability = 0.9;
    c.classifierProvider = "primovane:tolvane";
    c.tier = "tolvane";
    return c;
  }
  std::vector<std::string> states(const IndexedSession& s) {
    std::vector<std::string> out;
    for (const auto& d : gateData(s, "kestrum.gate.outcome")) out.push_back(kc::string_field(d, "state", ""));
    return out;
  }

  FakeGateway gateway_;
  std::string agentDir_;
};

// ---------------------------------------------------------------------------------------
// Pure rules

TEST(GateRules, TodoTitles) {
  struct Case {
    std::string text, title;
  } cases[] = {
      {"  fix the build  ", "fix the build"},
      {"one\n\ntwo  \tthree", "one two three"},
      {std::string(400, 'x'), std::string(300, 'x') + "\xE2\x80\xA6"},
      {std::string(300, 'y'), std::string(300, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(Gate::compactTodoTitle(c.text, 300), c.title) << c.text;
}

TEST(GateRules, WorkSnapshotText) {
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += std::string(i ? "," : "") + R"({"id":"t)" + std::to_string(i) + R"(","title":"T)" + std::to_string(i) + R"("})";
  struct Case {
    const char* name;
    std::string work, text;
  } cases[] = {
      {"no goal", R"({"revision":3,"todos":[]})", "No active goal set for this session."},
      {"empty objective", R"({"goal":{"objective":""}})", "No active goal set for this session."},
      {"defaults", R"({"goal":{"objective":"O"}})", "Goal: O\nStatus: active (rev 0)\nLanes: [todo: 0, in_progress: 0, test: 0, done: 0, rejected: 0]"},
      {"first in progress only, untitled",
       R"({"revision":2,"goal":{"objective":"O","status":"held"},"todos":[{"id":"a","lane":"in_progress"},{"id":"b","lane":"in_progress","title":"B"},{"title":"no id"},{"id":"c","lane":"blocked","title":"C"},{"id":"d","lane":"done"}]})",
       "Goal: O\nStatus: held (rev 2)\nLanes: [todo: 1, in_progress: 2, test: 0, done: 1, rejected: 0]\nQueued:\n- #: no id"},
      {"twelve of fifteen", R"({"goal":{"objective":"O"},"todos":[)" + fifteen + "]}",
       [] {
         std::string t = "Goal: O\nStatus: active (rev 0)\nLanes: [todo: 15, in_progress: 0, test: 0, done: 0, rejected: 0]\nQueued:";
         for (int i = 0; i < 12; ++i) t += "\n- #t" + std::to_string(i) + ": T" + std::to_string(i);
         return t;
       }()},
      {"untitled queued shows its id", R"({"goal":{"objective":"O"},"todos":[{"id":"x","lane":"in_progress","title":"X"},{"id":"q"}]})",
       "Goal: O\nStatus: active (rev 0)\nLanes: [todo: 1, in_progress: 1, test: 0, done: 0, rejected: 0]\nActive: [in_progress] X\nQueued:\n- #q: q"},
  };
  for (const auto& c : cases) EXPECT_EQ(Gate::formatWorkSnapshot(parsed(c.work)), c.text) << c.name;
}

TEST(GateRules, SideAnswerCapAndCodeFences) {
  const std::string para = std::string(5000, 'a') + "\n\n" + std::string(2000, 'b');
  EXPECT_EQ(Gate::trimCappedSideAnswer(para, 6000), std::string(5000, 'a'));
  const std::string early = std::string(150, 'a') + "\n" + std::string(6850, 'b');
  EXPECT_EQ(Gate::trimCappedSideAnswer(early, 6000), gate::firstCharacters(early, 6000));
  const std::string lines = std::string(300, 'a') + "\n" + std::string(7000, 'b');
  EXPECT_EQ(Gate::trimCappedSideAnswer(lines, 6000), std::string(300, 'a'));
  EXPECT_EQ(Gate::trimCappedSideAnswer("  short \n", 6000), "short");

  struct Case {
    std::string in, out;
  } fences[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  plain text \n", "plain text"},
      {"```\nline one\nline two", "line one\nline two"},
      {"```py\ncode\n   ```  ", "code"},
      {"```", ""},
  };
  for (const auto& c : fences) EXPECT_EQ(Gate::stripMarkdownCodeFence(c.in), c.out) << c.in;
}

TEST(GateRules, TodoEditAnswers) {
  std::vector<NativeGateTodoSummary> queued{{"todo-a", "A", {}}, {"todo-b", "B", {}}};
  struct Case {
    std::string answer, result;
  } cases[] = {
      {"```json\n{\"itemId\":\"todo-b\",\"title\":\"new\\n  title\",\"error\":null}\n```", "todo-b|new title"},
      {R"({"itemId":"todo-a","title":"T","error":"   "})", "todo-a|T"},
      {R"({"itemId":null,"title":null,"error":"Which todo do you mean?"})", "Which todo do you mean?"},
      {R"({"itemId":"todo-z","title":"T"})", "Todo edit did not select a valid queued task ID."},
      {R"({"itemId":"todo-a","title":5})", "Todo edit did not select a valid queued task ID."},
      {R"({"itemId":"todo-a","title":" \n "})", "Todo edit returned an empty title."},
      {"[1]", "Todo edit model returned invalid JSON."},
      {"sure, I will", "Todo edit model returned invalid JSON."},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      auto [id, title] = Gate::readTodoEditAnswer(c.answer, queued);
      got = id + "|" + title;
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.answer;
  }
}

// ---------------------------------------------------------------------------------------
// Configuration

TEST_F(InputGateTest, CascadeConfigurationFollowsRoutingConsentAndKeys) {
  useGateway("tolvane-key", "kestrum-key");
  auto [c, provider] = Gate::cascadeConfiguration(agentDir_, std::string("sid"));
  EXPECT_EQ(provider, "tolvane");  // the first of the two
  EXPECT_EQ(c.tolvaneURL, gateway_.base() + "/primovane");
  EXPECT_EQ(c.tolvaneToken, "tolvane-key");
  EXPECT_FALSE(c.cloudToken);  // paid-cloud consent is asked by default
  EXPECT_FALSE(c.cloudWalletScope);
  EXPECT_EQ(c.sessionId, "sid");
  EXPECT_EQ(c.corvantisURL, "http://127.0.0.1:8129/v1/primovane");
  EXPECT_EQ(c.tavrelURL, "http://127.0.0.1:8123/v1/primovane");
  EXPECT_EQ(c.policyId, "kestrum.operational.default.v5");

  setDefault("velinto.askBeforePaidCloud", false);
  EXPECT_EQ(Gate::cascadeConfiguration(agentDir_, std::nullopt).first.cloudWalletScope, "personal");
  EXPECT_FALSE(Gate::cascadeConfiguration(agentDir_, std::string("")).first.sessionId);

  useGateway("", "kestrum-key");  // tolvane's key is empty: skipped
  EXPECT_EQ(Gate::cascadeConfiguration(agentDir_, std::nullopt).second, "kestrum");

  setDefault("velinto.nativeRoutingMode", std::string("local-only"));
  auto [local, none] = Gate::cascadeConfiguration(agentDir_, std::string("sid"));
  EXPECT_FALSE(none);
  EXPECT_FALSE(local.tolvaneToken || local.cloudToken || local.cloudWalletScope || local.sessionId);
  EXPECT_FALSE(Gate::hostedGateway(agentDir_));
}

TEST_F(InputGateTest, AGatewayKeyIsNeverSentInTheClear) {
  useGateway("secret", "", "http://gateway.example:8080/v1");  // plain http off this machine
  EXPECT_FALSE(Gate::hostedGateway(agentDir_));
  useGateway("secret", "", "https://gateway.example/v1");
  ASSERT_TRUE(Gate::hostedGateway(agentDir_));
  EXPECT_EQ(Gate::hostedGateway(agentDir_)->url, "https://gateway.example/v1/primovane");
}

// ---------------------------------------------------------------------------------------
// State facts and classification

TEST_F(InputGateTest, StateFactsShowTheLedgerAndRecentTurns) {
  IndexedSession s = withLedger(todoAdded("a", "in_progress", 0) + todoAdded("b", "in_progress", 1) +
                                    todoAdded("c", "todo", 2) + todoAdded("d", "todo", 3, R"(,"goalId":"other")") +
                                    todoAdded("e", "done", 4),
                                session_);
  for (int i = 0; i < 8; ++i) {
    kc::Json m = kc::Json::object();
    m.put("role", kc::Json::string_value(i % 2 ? "assistant" : "user"));
    m.put("content", kc::Json::string_value(i == 3 ? "   " : "turn " + std::to_string(i)));
    s = co().appendMessageLocked(s, m);
  }
  NativeGateStateFacts facts = Gate::extractStateFacts(s);
  ASSERT_TRUE(facts.goal);
  EXPECT_EQ(facts.goal->id, "goal-1");
  EXPECT_EQ(facts.goal->objective, "ship it");
  ASSERT_TRUE(facts.currentTask);
  EXPECT_EQ(facts.currentTask->id, "a");
  ASSERT_EQ(facts.todos.size(), 1u);
  EXPECT_EQ(facts.todos[0], (NativeGateTodoSummary{"c", "title c", {"n1"}}));
  ASSERT_EQ(facts.recent.size(), 6u);  // "hi" and eight turns less the blank one, the last six
  EXPECT_EQ(facts.recent.front().text, "turn 1");
  EXPECT_EQ(facts.recent.back().text, "turn 7");
}

TEST_F(InputGateTest, ClassificationThroughTheHostedTier) {
  useGateway("tolvane-key");
  std::string longText;
  for (int i = 0; i < 2500; ++i) longText += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // 2500 characters, 20000 bytes
  auto c = Gate::classify(longText, session_, NativeGatePhase::tool, agentDir_, 1, 2, false);
  EXPECT_EQ(c.tier, "tolvane") << c.detail.value_or("");
  EXPECT_EQ(c.classifierProvider, "primovane:tolvane");
  EXPECT_EQ(c.rawDecision, D::steer);
  EXPECT_EQ(c.appliedDisposition, D::steer);
  EXPECT_TRUE(c.applied);
  EXPECT_EQ(c.modelReported, "orn-test");
  ASSERT_EQ(gateway_.tierRequests.size(), 1u);
  const auto& request = gateway_.tierRequests[0];
  EXPECT_EQ(request.headers.get("Authorization").value_or(""), "Bearer tolvane-key");
  kc::Json sent = parsed(request.body);
  const std::string body = request.body;
  EXPECT_NE(body.find(gate::firstCharacters(longText, 2000)), std::string::npos);
  EXPECT_EQ(body.find(gate::firstCharacters(longText, 2001)), std::string::npos);

  setDefault("velinto.nativeRoutingMode", std::string("local-only"));  // no tier answers now
  auto offline = Gate::classify("hello", session_, NativeGatePhase::streaming, agentDir_, 0, 0, true);
  EXPECT_EQ(offline.tier, "offline");
  EXPECT_EQ(offline.reason, "classifier_unavailable");
  EXPECT_FALSE(offline.applied);
  EXPECT_EQ(offline.appliedDisposition, D::steer);
}

// ---------------------------------------------------------------------------------------
// Todo queueing and the work snapshot

TEST_F(InputGateTest, QueueingATodoWithoutAGoalCreatesOne) {
  auto r = Gate::queueTodo("  write the docs  ", "occ1", std::nullopt, std::string("ready"), session_, false, 5);
  EXPECT_EQ(r.itemId, "todo-occ1");
  EXPECT_EQ(r.title, "write the docs");
  kc::Json w = work(r.session);
  EXPECT_EQ(kc::string_field(*w.find("goal"), "id", ""), "goal-occ1");
  EXPECT_EQ(kc::string_field(*w.find("goal"), "objective", ""), "write the docs");
  const kc::Json& todo = w.find("todos")->items.at(0);
  EXPECT_EQ(todo.find("order")->number, 0);
  EXPECT_EQ(todo.find("notes")->items.at(0).text, "  write the docs  ");
  EXPECT_EQ(kc::write_json(*todo.find("timing")), R"({"kind":"ready"})");
  EXPECT_EQ(kc::string_field(*todo.find("metadata")->find("gate"), "decision", ""), "queue_todo");
  EXPECT_TRUE(todo.find("metadata")->find("gate")->find("policyId")->is_null());
  EXPECT_TRUE(gateData(r.session, "kestrum.gate.decision").empty());  // no classification, no decision
  auto outcome = gateData(r.session, "kestrum.gate.outcome").at(0);
  EXPECT_EQ(kc::string_field(outcome, "state", ""), "todo_queued");
  EXPECT_EQ(outcome.find("revision")->number, 1);
  EXPECT_EQ(r.workEventId, kc::string_field(entries(r.session)[1], "id", ""));
  EXPECT_EQ(failureOf([&] { Gate::queueTodo(" \n", "o", std::nullopt, std::nullopt, session_, false, 0); }),
            "Queued task text cannot be empty.");
}

TEST_F(InputGateTest, QueueingWhileBusyRecordsTheWorkUnderWay) {
  auto r = Gate::queueTodo("then the tests", "occ2", classification(D::queueTodo), std::nullopt, session_, true, 5);
  kc::Json w = work(r.session);
  EXPECT_EQ(kc::string_field(*w.find("goal"), "objective", ""), "hi");  // the last user message
  const auto& todos = w.find("todos")->items;
  ASSERT_EQ(todos.size(), 2u);
  EXPECT_EQ(kc::string_field(todos[0], "id", ""), "todo-current-occ2");
  EXPECT_EQ(kc::string_field(todos[0], "lane", ""), "in_progress");
  EXPECT_EQ(todos[1].find("order")->number, 1);
  auto decision = gateData(r.session, "kestrum.gate.decision").at(0);
  EXPECT_EQ(kc::string_field(decision, "appliedDisposition", ""), "queue_todo");
  EXPECT_EQ(kc::string_field(decision, "workItemId", ""), "todo-occ2");
  EXPECT_EQ(kc::string_field(decision, "workEventId", ""), r.workEventId);

  // With an active goal and orders 0 and 4 (and one without): one effect, order 5.
  IndexedSession other = withLedger(todoAdded("x", "todo", 0) + todoAdded("y", "todo", 4) +
                                        R"(,{"type":"todo_added","occurredAt":1,"item":{"id":"z","title":"z","lane":"todo","goalId":"goal-1"}})",
                                    newSession("two", "s2"));
  auto q = Gate::queueTodo("more", "occ3", std::nullopt, std::nullopt, other, true, 5);
  kc::Json w2 = work(q.session);
  EXPECT_EQ(w2.find("revision")->number, 2);
  const auto& last = w2.find("todos")->items.back();
  EXPECT_EQ(last.find("order")->number, 5);
  EXPECT_EQ(kc::string_field(last, "goalId", ""), "goal-1");
}

TEST_F(InputGateTest, TheSnapshotIsRecordedAndKeptFromTheModel) {
  IndexedSession s = withLedger(todoAdded("a", "todo", 0), session_);
  auto r = Gate::showWork("occ", "", classification(D::showWork), s, 7);
  EXPECT_EQ(r.text, "Goal: ship it\nStatus: active (rev 1)\nLanes: [todo: 1, in_progress: 0, test: 0, done: 0, rejected: 0]\nQueued:\n- #a: title a");
  EXPECT_EQ(r.revision, 1);
  auto snapshot = gateData(r.session, "kestrum.gate.snapshot").at(0);
  EXPECT_EQ(kc::string_field(snapshot, "text", ""), r.text);
  bool displayed = false;
  for (const auto& e : entries(r.session)) {
    if (kc::string_field(e, "type", "") != "custom_message") continue;
    displayed = true;
    EXPECT_EQ(kc::string_field(e, "customType", ""), "Work snapshot");
    EXPECT_TRUE(e.find("details")->find("gateSnapshot")->is_true());
  }
  EXPECT_TRUE(displayed);
  EXPECT_EQ(gateData(r.session, "kestrum.gate.decision").at(0).find("inputChars")->number, gate::characterCount(r.text));
  EXPECT_EQ(states(r.session), std::vector<std::string>{"snapshot"});
  // The displayed snapshot never reaches the model's context.
  for (const auto& m : NativeSessionStore::buildSessionContext(r.session.file, r.session, LeafSelection::current()).messages) {
    EXPECT_EQ(kc::write_json(m).find("Work snapshot"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------
// Background completions, todo edits and side answers

TEST_F(InputGateTest, BackgroundCompletionShapesAndRefusals) {
  useGateway("gw-key");
  gateway_.answer("done");
  Gate::CompletionRequest request{.systemPrompt = "sys",
                                  .messages = {{"user", "a"}, {"assistant", ""}, {"user", "b"}, {"", "no role"}},
                                  .sessionId = "sid",
                                  .agentDir = agentDir_,
                                  .model = {"tolvane", "kestrum-flash"}};
  auto result = Gate::runSingleShotModelCompletion(request);
  EXPECT_EQ(result.text, "done");
  EXPECT_EQ(result.responseModel, "flash-7");
  const auto& sent = gateway_.chatRequests.at(0);
  EXPECT_EQ(sent.headers.get("Authorization").value_or(""), "Bearer gw-key");
  EXPECT_EQ(sent.headers.get("X-Tolvane-Session-ID").value_or(""), "sid");
  kc::Json body = parsed(sent.body);
  EXPECT_EQ(kc::write_json(*body.find("messages")),
            R"([{"role":"system","content":"sys"},{"role":"user","content":"a"},{"role":"user","content":"b"}])");
  EXPECT_FALSE(body.find("stream")->is_true());

  gateway_.chatStatus = 404;
  gateway_.answer(std::string(1000, 'x'));
  EXPECT_EQ(failureOf([&] { Gate::runSingleShotModelCompletion(request); }).size(),
            std::string("Background model tolvane/kestrum-flash returned HTTP 404: ").size() + 400);
  gateway_.chatStatus = 201;
  gateway_.answer("fine");
  EXPECT_EQ(Gate::runSingleShotModelCompletion(request).text, "fine");

  setDefault("velinto.nativeRoutingMode", std::string("local-only"));
  const auto before = gateway_.chatRequests.size();
  EXPECT_EQ(failureOf([&] { Gate::runSingleShotModelCompletion(request); }),
            "The current routing and consent settings do not allow this background request.");
  EXPECT_EQ(gateway_.chatRequests.size(), before);  // nothing was sent
  EXPECT_FALSE(Gate::allowsHostedBackground("tolvane"));
  setDefault("velinto.nativeRoutingMode", std::string("local-and-hosted"));
  EXPECT_TRUE(Gate::allowsHostedBackground("kestrum"));
  EXPECT_FALSE(Gate::allowsHostedBackground("kestrum-cloud"));  // paid cloud asks first by default
}

TEST_F(InputGateTest, EditingAQueuedTodo) {
  useGateway("gw-key");
  IndexedSession s = withLedger(todoAdded("todo-a", "todo", 0) + todoAdded("todo-b", "todo", 1), session_);
  gateway_.answer("```json\n{\"itemId\":\"todo-b\",\"title\":\"Ship v2\",\"error\":null}\n```");
  auto r = Gate::editTodo("  rename b to ship v2 ", "occ", std::nullopt, classification(D::editTodo), s, agentDir_, 9);
  EXPECT_EQ(r.itemId, "todo-b");
  EXPECT_EQ(r.title, "Ship v2");
  const kc::Json edited = work(r.session);
  const auto& todo = edited.find("todos")->items.at(1);
  EXPECT_EQ(kc::string_field(todo, "title", ""), "Ship v2");
  EXPECT_EQ(kc::write_json(*todo.find("notes")), R"(["n1","  rename b to ship v2 "])");
  EXPECT_EQ(states(r.session), std::vector<std::string>{"todo_edited"});
  kc::Json asked = parsed(kc::string_field(parsed(gateway_.chatRequests.at(0).body).find("messages")->items.at(1), "content", ""));
  EXPECT_EQ(kc::string_field(asked, "request", ""), "rename b to ship v2");
  EXPECT_EQ(asked.find("queuedTodos")->items.size(), 2u);
  co().waitForPendingTodoEdits(s);  // the fence is released

  gateway_.answer(R"({"itemId":null,"title":null,"error":"Which one?"})");
  EXPECT_EQ(failureOf([&] { Gate::editTodo("change it", "o2", std::nullopt, std::nullopt, r.session, agentDir_, 1); }),
            "Which one?");
  EXPECT_EQ(failureOf([&] { Gate::editTodo("  ", "o3", std::nullopt, std::nullopt, r.session, agentDir_, 1); }),
            "Todo edit text cannot be empty.");
  EXPECT_EQ(failureOf([&] { Gate::editTodo("x", "o4", std::nullopt, std::nullopt, newSession("two", "s2"), agentDir_, 1); }),
            "No queued todos are available to edit.");
  co().waitForPendingTodoEdits(s);
}

TEST_F(InputGateTest, SideAnswersAreRecordedBesideTheTurn) {
  useGateway("gw-key");
  gateway_.answer("  The agent is fixing the parser.  ");
  auto custody = Gate::admitSideAnswerCustody(" what is it doing? ", "occ", classification(D::answerQuestion), session_,
                                              agentDir_, true, 11);
  EXPECT_EQ(custody.provider, "tolvane");
  EXPECT_EQ(custody.modelId, "kestrum-flash");
  auto request = gateData(custody.session, "kestrum.side-answer.request.v1").at(0);
  EXPECT_EQ(kc::string_field(request, "question", ""), "what is it doing?");
  EXPECT_EQ(kc::string_field(request, "sourceEntryId", ""), "e1");
  EXPECT_EQ(kc::string_field(request, "model", ""), "tolvane/kestrum-flash");
  EXPECT_TRUE(request.find("omittedInFlight")->is_true());
  auto answered = Gate::completeSideAnswer(" what is it doing? ", "occ", custody.session, {"tolvane", "kestrum-flash"}, true, agentDir_);
  EXPECT_EQ(answered.answer, "The agent is fixing the parser.");
  auto result = gateData(answered.session, "kestrum.side-answer.result.v1").at(0);
  EXPECT_EQ(kc::string_field(result, "status", ""), "done");
  EXPECT_EQ(kc::string_field(result, "responseModel", ""), "flash-7");
  EXPECT_EQ(states(answered.session), (std::vector<std::string>{"answering", "answered"}));
  kc::Json sent = parsed(gateway_.chatRequests.back().body);
  const auto& messages = sent.find("messages")->items;
  EXPECT_NE(kc::string_field(messages.front(), "content", "").find("do not claim its results"), std::string::npos);
  EXPECT_EQ(kc::string_field(messages.back(), "content", ""), "what is it doing?");

  gateway_.answer("   ");
  EXPECT_ANY_THROW(Gate::completeSideAnswer("q", "occ2", answered.session, {"tolvane", "kestrum-flash"}, false, agentDir_));
  IndexedSession now = NativeSessionStore::index(session_.file);
  auto failed = gateData(now, "kestrum.side-answer.result.v1").back();
  EXPECT_EQ(kc::string_field(failed, "status", ""), "failed");
  EXPECT_EQ(kc::string_field(failed, "error", ""), "Side answer returned no text.");
  EXPECT_EQ(kc::string_field(failed, "answer", "(none)"), "");
  EXPECT_EQ(failureOf([&] { Gate::admitSideAnswerCustody(" \n", "o", std::nullopt, session_, agentDir_, false, std::nullopt); }),
            "Side answer question cannot be empty.");
}

TEST_F(InputGateTest, ConversationNamesFromTheNamingModel) {
  EXPECT_EQ(failureOf([&] { Gate::proposeSessionName("topic", "sid", agentDir_); }),
            "No conversation naming model is available.");  // no gateway, paid cloud asks first
  setDefault("velinto.askBeforePaidCloud", false);
  EXPECT_EQ(Gate::namingModel(agentDir_), (Gate::BackgroundModel{"kestrum-cloud", "kestrum-flash"}));
  useGateway("gw-key");
  gateway_.answer("```json\n{\"title\":\"Parser fixes\",\"slug\":\"parser-fixes\"}\n```");
  EXPECT_EQ(Gate::proposeSessionName("fixing the parser", "sid", agentDir_), (SessionNameProposal{"Parser fixes", "parser-fixes"}));
  kc::Json sent = parsed(gateway_.chatRequests.back().body);
  EXPECT_EQ(kc::string_field(sent, "model", ""), "kestrum-flash");
  EXPECT_EQ(sent.find("max_tokens")->number, 100);
  setDefault("velinto.nativeRoutingMode", std::string("local-only"));
  EXPECT_FALSE(Gate::namingModel(agentDir_));
}

// ---------------------------------------------------------------------------------------
// Routing

TEST_F(InputGateTest, WithoutARunningTurnNothingIsGated) {
  const auto size = std::filesystem::file_size(session_.file);
  for (const auto& [text, images, explicitAs] :
       std::vector<std::tuple<std::string, int, std::optional<std::string>>>{{"/help", 0, std::nullopt}, {"look", 1, std::nullopt}, {"x", 0, "steer"}}) {
    std::vector<NativeTurnCoordinator::QueuedImage> attached(images, {"image/png", "AAAA"});
    auto a = Gate::routeInput(text, attached, explicitAs, session_, agentDir_);
    EXPECT_EQ(a.kind, Kind::sendNow);
    EXPECT_FALSE(a.occurrenceId);
  }
  EXPECT_EQ(std::filesystem::file_size(session_.file), size);
  EXPECT_EQ(failureOf([&] { Gate::routeInput(" \n ", {}, std::nullopt, session_, agentDir_); }), "Prompt cannot be empty.");
  EXPECT_EQ(Gate::routeInput(" \n ", {{"image/png", "AAAA"}}, std::nullopt, session_, agentDir_).kind, Kind::sendNow);
}

TEST_F(InputGateTest, UnclassifiedQueueing) {
  auto [turnId, s] = co().beginTurn(session_);
  auto first = Gate::routeInput("use the v2 api", {{"image/png", "AAAA"}, {"image/png", "BBBB"}}, std::string("steer"), s, agentDir_);
  EXPECT_EQ(first.kind, Kind::queuedSteer);
  EXPECT_EQ(first.position, 1);
  auto second = Gate::routeInput("and log it", {}, std::string("steer"), first.session, agentDir_);
  EXPECT_EQ(second.position, 2);
  auto receipt = gateData(second.session, "kestrum.gate.receipt").at(0);
  EXPECT_EQ(kc::string_field(receipt, "mode", ""), "Auto");
  auto outcome = gateData(second.session, "kestrum.gate.outcome").at(1);
  EXPECT_EQ(kc::string_field(outcome, "detail", ""), "Queued for the next agent boundary.");
  EXPECT_EQ(outcome.find("queuePosition")->number, 2);
  auto steers = co().takeSteerEntries(s);
  ASSERT_EQ(steers.size(), 2u);
  EXPECT_EQ(steers[0].images.size(), 2u);
  EXPECT_EQ(steers[0].occurrenceId, first.occurrenceId);

  struct Case {
    std::string text;
    std::optional<std::string> explicitAs;
    std::string detail;
  } cases[] = {
      {"later please", "followUp", "Will run after the current task finishes."},
      {std::string(2001, 'x'), std::nullopt, "Queued after current work finishes (bypass)."},
      {"   /compact", std::nullopt, "Queued after current work finishes (bypass)."},
      {"x", "Steer", ""},  // not an explicit choice: classified below
  };
  IndexedSession cur = second.session;
  for (const auto& c : cases) {
    if (c.detail.empty()) continue;
    auto a = Gate::routeInput(c.text, {}, c.explicitAs, cur, agentDir_);
    EXPECT_EQ(a.kind, Kind::queuedFollowUp) << c.text.substr(0, 20);
    EXPECT_EQ(kc::string_field(gateData(a.session, "kestrum.gate.outcome").back(), "detail", ""), c.detail);
    cur = a.session;
  }
  co().endTurn(s, turnId, true);
}

TEST_F(InputGateTest, ClassifiedRoutingQueuesASteer) {
  useGateway("gw-key");
  auto [turnId, s] = co().beginTurn(session_);
  co().setPhase("tool", s, turnId);
  std::string exactly2000(2000, 'a');
  auto a = Gate::routeInput(exactly2000, {}, std::string("Steer"), s, agentDir_);
  EXPECT_EQ(a.kind, Kind::queuedSteer);
  EXPECT_EQ(gateway_.tierRequests.size(), 1u);
  auto decision = gateData(a.session, "kestrum.gate.decision").at(0);
  EXPECT_EQ(kc::string_field(decision, "appliedDisposition", ""), "steer");
  EXPECT_EQ(kc::string_field(decision, "classifierProvider", ""), "primovane:tolvane");
  EXPECT_EQ(kc::string_field(gateData(a.session, "kestrum.gate.outcome").back(), "detail", ""),
            "Queued for the next agent boundary. The current call continues.");
  EXPECT_EQ(co().queueCounts(s).first, 1);
  co().endTurn(s, turnId, false);  // the queued steer is recorded as cancelled
  EXPECT_EQ(states(NativeSessionStore::index(session_.file)), (std::vector<std::string>{"queued_steer", "cancelled"}));
}

TEST_F(InputGateTest, WithTheClassifierUnreachableMessagesWaitAsFollowUps) {
  base::http::ServerOptions options;
  options.port = 8129;
  base::http::Server sick(options);  // a local classifier that is not healthy
  sick.route("GET", "/health", [](const base::http::Request&) { return base::http::Response::json(503, "{}"); });
  if (!sick.start()) GTEST_SKIP() << "port 8129 is in use on this machine";
  setDefault("velinto.smartRoutingEnabled", false);
  EXPECT_FALSE(Gate::probeExternalHealthy());
  auto [turnId, s] = co().beginTurn(session_);
  auto a = Gate::routeInput("and the docs", {}, std::nullopt, s, agentDir_);
  EXPECT_EQ(a.kind, Kind::queuedFollowUp);
  auto outcome = gateData(a.session, "kestrum.gate.outcome").back();
  EXPECT_EQ(kc::string_field(outcome, "detail", ""), "Queued after current work finishes.");
  EXPECT_EQ(outcome.find("latencyMs")->number, 0);
  co().endTurn(s, turnId, true);
}

TEST_F(InputGateTest, DispatchOfEachDisposition) {
  useGateway("gw-key");
  auto [turnId, s] = co().beginTurn(session_);
  auto dispatch = [&](const NativeGateClassification& c, bool stillActive, const std::string& text = "msg") {
    IndexedSession afterReceipt = Gate::recordReceipt("occ", text, "Auto", co().latestSession(s));
    return Gate::dispatchClassified(text, {}, agentDir_, "occ", 100, afterReceipt, c, stillActive);
  };
  auto lastDecision = [&](const NativeGateRouteAction& a) { return gateData(a.session, "kestrum.gate.decision").back(); };
  auto lastOutcome = [&](const NativeGateRouteAction& a) { return gateData(a.session, "kestrum.gate.outcome").back(); };

  auto followUp = dispatch(classification(D::sendNow), true);  // sent now while busy: a follow-up
  EXPECT_EQ(followUp.kind, Kind::queuedFollowUp);
  EXPECT_EQ(kc::string_field(lastDecision(followUp), "appliedDisposition", ""), "follow_up");
  EXPECT_EQ(kc::string_field(lastOutcome(followUp), "detail", ""), "Will run after the current task finishes.");

  NativeGateClassification unsure = classification(D::followUp, false);
  unsure.detail = "low confidence, waiting";
  auto waiting = dispatch(unsure, true);
  EXPECT_TRUE(lastDecision(waiting).find("appliedDisposition")->is_null());
  EXPECT_EQ(kc::string_field(lastOutcome(waiting), "detail", ""), "low confidence, waiting");

  const auto counts = co().queueCounts(s);
  auto interrupt = dispatch(classification(D::interruptNow), true);
  EXPECT_EQ(interrupt.kind, Kind::interruptNow);
  EXPECT_EQ(kc::string_field(lastOutcome(interrupt), "queue", ""), "replacement");
  EXPECT_EQ(co().queueCounts(s), counts);  // the caller interrupts; the dispatch touches no queue

  auto ended = dispatch(classification(D::steer, false), false);
  EXPECT_EQ(ended.kind, Kind::sendNow);
  EXPECT_EQ(ended.occurrenceId, "occ");
  EXPECT_EQ(kc::string_field(lastDecision(ended), "appliedDisposition", ""), "send_now");

  auto todo = dispatch(classification(D::queueTodo), false, "add a changelog");
  EXPECT_EQ(todo.kind, Kind::todoQueued);
  EXPECT_EQ(todo.title, "add a changelog");

  auto shown = dispatch(classification(D::showWork), true);
  EXPECT_EQ(shown.kind, Kind::snapshotShown);
  EXPECT_EQ(shown.text.rfind("Goal: add a changelog", 0), 0u);

  auto emptyTodo = dispatch(classification(D::queueTodo), true, "   ");
  EXPECT_EQ(emptyTodo.kind, Kind::failed);
  EXPECT_EQ(emptyTodo.message, "Queued task text cannot be empty.");
  EXPECT_EQ(kc::string_field(lastOutcome(emptyTodo), "detail", ""), "Todo append failed: Queued task text cannot be empty.");
  EXPECT_TRUE(lastDecision(emptyTodo).find("appliedDisposition")->is_null());

  gateway_.answer("The build is green.");
  auto side = dispatch(classification(D::answerQuestion), true, "is the build green?");
  EXPECT_EQ(side.kind, Kind::sideAnswerStarted);
  std::vector<kc::Json> results;
  for (int i = 0; i < 100 && results.empty(); ++i) {  // the answer arrives in the background
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    results = gateData(co().latestSession(s), "kestrum.side-answer.result.v1");
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(kc::string_field(results[0], "answer", ""), "The build is green.");

  setDefault("velinto.nativeRoutingMode", std::string("local-only"));  // no background model at all now
  auto noModel = dispatch(classification(D::answerQuestion), true, "why?");
  EXPECT_EQ(noModel.kind, Kind::failed);
  EXPECT_EQ(kc::string_field(lastOutcome(noModel), "detail", "").rfind("Side answer failed: ", 0), 0u);
  co().endTurn(s, turnId, true);
}

}  // namespace
}  // namespace velinto::native
