// Native turns through the conversation model on the real agent loop: a journal created by
// the session store, the model's provider from Pi's own agent folder pointing at the
// scripted endpoint, the real native tools reading a file of the workspace, and at the end
// the real Pi agent resuming the journal the model's turns wrote (`pi --continue`).
#include <gtest/gtest.h>

#include <fstream>

#include "app/conversation/native_loop_runner.hpp"
#include "app/conversation/tests/model_fixture.hpp"
#include "app/native/runtime/ready_model.hpp"
#include "app/native/session_runtime.hpp"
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
    native::NativeSessionStore::clearIndexCache();
    auto ep = peers::ScriptedEndpoint::start("{}");
    ASSERT_TRUE(ep) << ep.error().message;
    endpoint = std::move(*ep);
    auto pi = peers::pi(scratch.path(), endpoint->port());
    ASSERT_TRUE(pi) << pi.error().message;
    setup = std::move(*pi);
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

  std::optional<bool> submit(const std::string& prompt) {
    std::optional<bool> accepted;
    ConversationModel::Submission s;
    s.prompt = prompt;
    s.surface = kSurface;
    s.session = session.sessionId;
    model.submit(s, [&](bool ok) { accepted = ok; });
    fx.runUntil([&] { return accepted.has_value(); });
    return accepted;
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

}  // namespace
}  // namespace velinto::conversation
