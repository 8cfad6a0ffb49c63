// The socket client and the conversation model against the real Pi agent: `pi --mode rpc`
// with the test-only conversation extension (testing/pi-conversation), offline against the
// scripted endpoint. One Pi process serves each group of cases.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app/conversation/tests/model_fixture.hpp"
#include "base/tests/test_support.hpp"
#include "testing/peers/peers.hpp"

namespace velinto::conversation {
namespace {

namespace fs = std::filesystem;
namespace peers = testbed::peers;
using namespace std::chrono_literals;
using testing::Awaited;
using testing::ModelFixture;

const std::string kExtension = std::string(VELINTO_SOURCE_DIR) + "/testing/pi-conversation/velinto-conversation.js";

// The endpoint answers "slow" prompts one word a second, so a turn can be cancelled midway.
const char* kScript = R"({"turns":[{"match":{"user_contains":"slow"},"reply":{"text":["one ","two ","three ","four ",
  "five ","six ","seven ","eight"]},"fault":{"delay_between_ms":1000},"repeat":true}]})";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

OrganizationProfile profile() {
  OrganizationProfile p;
  p.id = *base::Uuid::parse("99999999-2222-4333-8444-555555555555");
  p.name = "Personal";
  return p;
}

// A Pi session journal of `turns` user/assistant pairs, ids e00000001, e00000002, ...
fs::path writeLongSession(const fs::path& dir, const fs::path& cwd, int turns) {
  fs::create_directories(dir);
  const fs::path file = dir / "long-session.jsonl";
  std::ofstream out(file);
  out << R"({"type":"session","version":3,"id":"01a282ac-6d19-72ea-bba7-8a9a1a8cabd1","timestamp":"2026-12-17T06:24:27.930Z","cwd":")"
      << cwd.string() << "\"}\n";
  std::string parent = "null";
  for (int i = 1; i <= turns * 2; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "e%08d", i);
    const bool user = i % 2 == 1;
    out << R"({"type":"message","id":")" << id << R"(","parentId":)" << parent
        << R"(,"timestamp":"2026-12-17T06:24:28.000Z","message":{"role":")" << (user ? "user" : "assistant")
        << R"(","content":[{"type":"text","text":")" << (user ? "question " : "answer ") << i << "\"}]";
    if (!user)
      out << R"(,"api":"openai-completions","provider":"fake","model":"fake-model","usage":{"input":1,"output":1,)"
          << R"("cacheRead":0,"cacheWrite":0,"totalTokens":2,"cost":{"input":0,"output":0,"cacheRead":0,)"
          << R"("cacheWrite":0,"total":0}},"stopReason":"stop")";
    out << R"(,"timestamp":1797500000000}})" << "\n";
    parent = std::string("\"") + id + "\"";
  }
  return file;
}

// One running Pi with the conversation extension.
struct PiPeer {
  std::unique_ptr<peers::ScriptedEndpoint> endpoint;
  peers::AgentSetup setup;
  std::unique_ptr<peers::AgentProcess> process;
  base::Uuid surface = base::Uuid::v4();
  fs::path agentDir;

  // Starts Pi with its agent folder at `agentDir` (default: the setup's) and waits for the
  // extension's status file.
  static std::unique_ptr<PiPeer> start(const fs::path& root, std::optional<fs::path> agentDir = std::nullopt,
                                       std::vector<std::string> extraArgs = {}) {
    auto peer = std::make_unique<PiPeer>();
    auto ep = peers::ScriptedEndpoint::start(kScript);
    EXPECT_TRUE(ep) << ep.error().message;
    if (!ep) return nullptr;
    peer->endpoint = std::move(*ep);
    auto setup = peers::pi(root, peer->endpoint->port());
    EXPECT_TRUE(setup) << setup.error().message;
    if (!setup) return nullptr;
    peer->setup = *setup;
    // A second model to switch to.
    std::string models = base::testing::read_file(peer->setup.config_dir / "models.json");
    const std::string one = R"({ "id": "fake-model", "name": "Fake Model" })";
    // The model takes images and reasoning levels; a second model to switch to.
    models.replace(models.find(one), one.size(),
                   R"({ "id": "fake-model", "name": "Fake Model", "reasoning": true, "input": ["text", "image"] })"
                   R"(, { "id": "other-model", "name": "Other Model" })");
    peer->agentDir = agentDir.value_or(peer->setup.config_dir);
    if (agentDir) fs::create_directories(*agentDir);
    base::testing::write_file(peer->agentDir / "models.json", models);
    peer->setup.env["PI_CODING_AGENT_DIR"] = peer->agentDir.string();
    peer->setup.env["VELINTO_SURFACE_ID"] = upper(peer->surface.str());
    peer->setup.env["VELINTO_WORKSPACE_ID"] = "W1";
    std::vector<std::string> args = {"--mode", "rpc", "-e", kExtension};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    auto process = peers::AgentProcess::start(peer->setup, args);
    EXPECT_TRUE(process) << process.error().message;
    if (!process) return nullptr;
    peer->process = std::move(*process);
    const fs::path status = peer->agentDir / "nw" / (upper(peer->surface.str()) + ".status.json");
    if (!base::testing::eventually([&] { return fs::exists(status); }, 60s)) {
      ADD_FAILURE() << "the Pi extension never published " << status << "; stderr: " << peer->process->err();
      return nullptr;
    }
    return peer;
  }
};

// A model bound to a Pi peer through the real socket client and stream reader.
struct Binding {
  ModelFixture fx;
  PiSocketLoader loader{fx.model()};
  ConversationModel& model = fx.model();

  std::string bind(const PiPeer& pi) {
    bool done = false;
    std::string failure;
    loader.bind({pi.surface, "W1", profile(), 1, pi.agentDir.string()}, [&](std::exception_ptr e) {
      done = true;
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          failure = x.what();
        }
      }
    });
    if (!fx.runUntil([&] { return done; }, 30s)) return "<connect timed out>";
    if (!failure.empty()) return failure;
    if (!fx.runUntil([&] { return model.isConnected(); }, 30s)) return "<never live: " + model.reason().value_or("") + ">";
    return "";
  }
  Awaited command(std::map<std::string, std::string> payload, std::chrono::milliseconds timeout = 20s) {
    Awaited awaited;
    const std::string id = upper(base::Uuid::v4().str());
    payload["id"] = id;
    model.sendAndWait(id, payload, {}, model.activeTransport(), timeout, awaited.callback());
    EXPECT_TRUE(fx.runUntil([&] { return awaited.done; }, 30s)) << payload["op"];
    return awaited;
  }
  bool transcriptHas(const std::string& text) const {
    const auto& p = model.projection();
    if (!p) return false;
    for (const auto& row : p->store.rows)
      for (const auto& part : row.content)
        if (part.text.find(text) != std::string::npos) return true;
    return false;
  }
};

// ---------------------------------------------------------------- a fresh session

class PiSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new peers::ScratchDir("pi-socket");
    pi_ = PiPeer::start(root_->path()).release();
  }
  static void TearDownTestSuite() {
    delete pi_;
    delete root_;
  }
  void SetUp() override { ASSERT_NE(pi_, nullptr) << peers::install_hint(); }
  static inline peers::ScratchDir* root_ = nullptr;
  static inline PiPeer* pi_ = nullptr;
};

TEST_F(PiSession, APromptStreamsARealReply) {
  Binding b;
  ASSERT_EQ(b.bind(*pi_), "");
  EXPECT_EQ(b.model.sessionId(), b.model.projection()->sessionId);
  auto sent = b.command({{"op", "prompt"}, {"text", "say hi"}, {"deliverAs", "auto"}, {"sessionId", ""}, {"branch", ""}});
  ASSERT_TRUE(sent.result) << sent.error;
  EXPECT_TRUE(sent.result->ok);
  ASSERT_TRUE(b.fx.runUntil([&] { return b.transcriptHas("Hi from the fake model."); }, 60s));
  ASSERT_TRUE(b.fx.runUntil([&] { return !b.model.busy(); }, 30s));
  // The turn's end was seen as a completion, and the endpoint got the prompt.
  EXPECT_FALSE(b.model.takeCompletedTurns().empty());
  bool asked = false;
  for (const auto& line : pi_->endpoint->log_lines()) asked |= line.find("say hi") != std::string::npos;
  EXPECT_TRUE(asked);
}

TEST_F(PiSession, ModelChangeAndAnUnknownModel) {
  Binding b;
  ASSERT_EQ(b.bind(*pi_), "");
  auto changed = b.command({{"op", "model"}, {"provider", "fake"}, {"modelId", "other-model"}}, 5s);
  ASSERT_TRUE(changed.result) << changed.error;
  EXPECT_TRUE(changed.result->ok);
  ASSERT_TRUE(b.fx.runUntil([&] { return b.model.currentModel() && b.model.currentModel()->modelId == "other-model"; }));
  auto unknown = b.command({{"op", "model"}, {"provider", "fake"}, {"modelId", "no-such-model"}}, 5s);
  ASSERT_TRUE(unknown.result) << unknown.error;
  EXPECT_FALSE(unknown.result->ok);
  EXPECT_EQ(unknown.result->error, "Pi does not know that model.");
  EXPECT_TRUE(b.command({{"op", "model"}, {"provider", "fake"}, {"modelId", "fake-model"}}, 5s).result);
}

TEST_F(PiSession, CancelMidTurn) {
  Binding b;
  ASSERT_EQ(b.bind(*pi_), "");
  const auto started = std::chrono::steady_clock::now();
  auto sent = b.command({{"op", "prompt"}, {"text", "tell a slow story"}, {"deliverAs", "auto"}, {"sessionId", ""},
                         {"branch", ""}});
  ASSERT_TRUE(sent.result && sent.result->ok) << sent.error;
  ASSERT_TRUE(b.fx.runUntil([&] { return b.model.busy(); }, 30s));
  ASSERT_TRUE(b.fx.runUntil(
      [&] {
        const auto& p = b.model.projection();
        for (const auto& l : p->live)
          if (l.message && l.message->text.find("one") != std::string::npos) return true;
        return false;
      },
      30s));
  auto cancelled = b.command({{"op", "cancel"}, {"sessionId", *b.model.sessionId()}, {"branch", ""}}, 5s);
  ASSERT_TRUE(cancelled.result) << cancelled.error;
  EXPECT_TRUE(cancelled.result->ok);
  ASSERT_TRUE(b.fx.runUntil([&] { return !b.model.busy(); }, 30s));
  // Stopped well before the eight-second reply could finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
  EXPECT_FALSE(b.transcriptHas("eight"));
}

TEST_F(PiSession, TodoCommandsWriteTheWorkLedger) {
  Binding b;
  ASSERT_EQ(b.bind(*pi_), "");
  // Through the model's own todo commands, against Pi's work ledger.
  auto waitFor = [&](auto send) {
    std::optional<std::string> outcome;
    send([&](std::exception_ptr e) {
      outcome = "";
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          outcome = x.what();
        }
      }
    });
    EXPECT_TRUE(b.fx.runUntil([&] { return outcome.has_value(); }, 30s));
    return outcome.value_or("<no answer>");
  };
  const std::string revision = std::to_string(b.model.liveWork() ? b.model.liveWork()->revision : 0);
  EXPECT_EQ(waitFor([&](auto done) { b.model.sendPiTodoAdd("Write the tests", {"first", "second"}, done); }), "");
  ASSERT_TRUE(b.fx.runUntil([&] { return b.model.liveWork() && !b.model.liveWork()->todos.empty(); }));
  const auto todo = b.model.liveWork()->todos.back();
  EXPECT_NE(todo.json.find("Write the tests"), std::string::npos);
  EXPECT_NE(todo.json.find("first\\nsecond"), std::string::npos);
  const std::int64_t next = b.model.liveWork()->revision;
  EXPECT_EQ(waitFor([&](auto done) {
              b.model.sendPiTodoEdit(todo.id, "Write more tests", *b.model.sessionId(), "", "", next, std::nullopt, done);
            }),
            "");
  ASSERT_TRUE(b.fx.runUntil([&] {
    return b.model.liveWork() && b.model.liveWork()->todos.back().json.find("Write more tests") != std::string::npos;
  }));
  EXPECT_EQ(waitFor([&](auto done) {
              b.model.sendPiTodoEdit("todo-gone", "x", *b.model.sessionId(), "", "", b.model.liveWork()->revision,
                                     std::nullopt, done);
            }),
            "That task no longer exists.");
  // A stale revision is refused, with the agent's own sentence.
  auto stale = b.command({{"op", "todo_add"}, {"title", "late"}, {"notes", ""}, {"sessionId", *b.model.sessionId()},
                          {"branch", ""}, {"revision", revision}}, 5s);
  ASSERT_TRUE(stale.result);
  EXPECT_FALSE(stale.result->ok);
  EXPECT_EQ(stale.result->error, "The task list changed meanwhile.");
  // The ledger entries are in Pi's own journal (Pi writes its file once a reply exists).
  auto sent = b.command({{"op", "prompt"}, {"text", "say hi"}, {"deliverAs", "auto"}, {"sessionId", ""}, {"branch", ""}});
  ASSERT_TRUE(sent.result && sent.result->ok) << sent.error;
  ASSERT_TRUE(b.fx.runUntil([&] { return b.transcriptHas("Hi from the fake model."); }, 60s));
  ASSERT_TRUE(b.fx.runUntil([&] { return !b.model.busy(); }, 30s));
  std::string journal;
  for (const auto& e : fs::recursive_directory_iterator(pi_->agentDir / "sessions"))
    if (e.path().extension() == ".jsonl") journal += base::testing::read_file(e.path());
  EXPECT_NE(journal.find("\"customType\":\"kestrum.work.v2\""), std::string::npos);
}

// ---------------------------------------------------------------- a long session

class PiLongSession : public ::testing::Test {
 protected:
  static constexpr int kTurns = 2100;  // 4200 entries: the snapshot's 1000, then 27 pages of 120
  static void SetUpTestSuite() {
    root_ = new peers::ScratchDir("pi-long");
    const fs::path work = root_->path() / "work";
    fs::create_directories(work);
    const fs::path file = writeLongSession(root_->path() / "journal", work, kTurns);
    pi_ = PiPeer::start(root_->path(), std::nullopt, {"--session", file.string()}).release();
  }
  static void TearDownTestSuite() {
    delete pi_;
    delete root_;
  }
  void SetUp() override { ASSERT_NE(pi_, nullptr) << peers::install_hint(); }
  static std::string entryId(int i) {
    char id[16];
    std::snprintf(id, sizeof id, "e%08d", i);
    return id;
  }
  // The number of the oldest loaded journal entry (ids are e<number>).
  static int oldestLoaded(const ConversationModel& model) {
    return std::stoi(model.projection()->store.rows.front().id.substr(1));
  }
  // A user entry (odd number) on the k-th page before the snapshot.
  static std::string userEntryOnPage(int oldest, int page) {
    int n = oldest - 120 * page + 10;
    if (n % 2 == 0) ++n;
    return entryId(n);
  }
  static inline peers::ScratchDir* root_ = nullptr;
  static inline PiPeer* pi_ = nullptr;
};

TEST_F(PiLongSession, HelloLimitsTheSnapshotAndPagesGoBack120AtATime) {
  Binding b;
  ASSERT_EQ(b.bind(*pi_), "");
  // The snapshot carries the newest 1000 entries (Pi's own setting entries among them are
  // no rows) and a cursor at the oldest of them.
  ASSERT_TRUE(b.model.projection()->historyBefore);
  const auto rows = b.model.projection()->store.rows.size();
  EXPECT_GE(rows, 995u);
  EXPECT_LE(rows, 1000u);
  EXPECT_EQ(*b.model.projection()->historyBefore, b.model.projection()->store.rows.front().id);
  b.model.loadEarlier(true, std::nullopt, std::nullopt);
  ASSERT_TRUE(b.fx.runUntil([&] { return !b.model.loadingEarlier(); }, 30s));
  EXPECT_FALSE(b.model.historyError()) << *b.model.historyError();
  EXPECT_EQ(b.model.projection()->store.rows.size(), rows + 120);
  EXPECT_TRUE(b.model.historyAnchor());
  EXPECT_EQ(b.model.historyRevision(), 1);
}

TEST_F(PiLongSession, JumpTwentyPagesBackAndOnePastTheLimit) {
  {
    Binding b;
    ASSERT_EQ(b.bind(*pi_), "");
    const int oldest = oldestLoaded(b.model);
    const std::string target = userEntryOnPage(oldest, 20);
    b.model.jumpToTurn(target);
    ASSERT_TRUE(b.fx.runUntil([&] { return b.model.jumpTargetId() == target; }, 120s))
        << b.model.historyError().value_or("") << " oldest " << oldestLoaded(b.model);
    EXPECT_EQ(b.model.highlightedTurnId(), target);
    EXPECT_EQ(oldestLoaded(b.model), oldest - 20 * 120);
    EXPECT_FALSE(b.model.historyError());
  }
  {
    Binding b;
    ASSERT_EQ(b.bind(*pi_), "");
    const int oldest = oldestLoaded(b.model);
    b.model.jumpToTurn(userEntryOnPage(oldest, 25));
    // The search gives up after 24 pages, short of the target.
    ASSERT_TRUE(b.fx.runUntil([&] { return oldestLoaded(b.model) == oldest - 24 * 120 && !b.model.loadingEarlier(); },
                              120s));
    b.fx.runFor(1s);
    EXPECT_EQ(oldestLoaded(b.model), oldest - 24 * 120);
    EXPECT_FALSE(b.model.jumpTargetId());
  }
}

// ---------------------------------------------------------------- binding through load

// The surface bound by `load` (the window's path) rather than by the stand-in loader.
struct Loaded {
  ModelFixture fx;
  ConversationModel& model = fx.model();
  TaskRef task = std::make_shared<ModelTask>();
  bool finished = false;
  std::vector<std::string> reasons;
  base::Subscription sub = model.changed().subscribe([this](ModelField f) {
    if (f == ModelField::reason && model.reason()) reasons.push_back(*model.reason());
  });

  void load(const PiPeer& pi, std::optional<std::string> sessionId = std::nullopt) {
    ConversationModel::LoadRequest r;
    r.workspace = base::Uuid::v4();
    r.surface = pi.surface;
    r.profile = profile();
    r.profileEpoch = 1;
    r.agentDir = pi.agentDir.string();
    r.nativeSessionId = sessionId;
    finished = false;
    model.load(std::move(r), task, [this] { finished = true; });
  }
  bool transcriptHas(const std::string& text) const {
    const auto& p = model.projection();
    if (!p) return false;
    for (const auto& row : p->store.rows)
      for (const auto& part : row.content)
        if (part.text.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(PiSession, LoadBindsLiveAndASubmittedPromptCompletesATurn) {
  Loaded l;
  l.load(*pi_);
  ASSERT_TRUE(l.fx.runUntil([&] { return l.model.isConnected(pi_->surface); }, 30s)) << l.model.reason().value_or("");
  ASSERT_TRUE(l.model.sessionId());
  EXPECT_EQ(l.model.surfaceSessions().at(pi_->surface), *l.model.sessionId());
  // An earlier case's turn may still be winding down; the tracker follows turns that start
  // after the surface saw Pi idle.
  ASSERT_TRUE(l.fx.runUntil([&] { return !l.model.busy(); }, 30s));
  l.model.takeCompletedTurns();
  std::optional<bool> accepted;
  ConversationModel::Submission s;
  s.prompt = "hello through load";
  s.surface = pi_->surface;
  s.session = *l.model.sessionId();
  s.branch = l.model.liveWork() ? l.model.liveWork()->branch : std::nullopt;
  l.model.submit(s, [&](bool ok) { accepted = ok; });
  ASSERT_TRUE(l.fx.runUntil([&] { return accepted.has_value(); }, 30s));
  ASSERT_TRUE(*accepted) << l.model.sendError().value_or("");
  // The real feed's turn is tracked from its start to its bound assistant entry.
  ASSERT_TRUE(l.fx.runUntil([&] { return l.model.lastCompletedTurn().has_value(); }, 60s));
  EXPECT_EQ(l.model.lastCompletedTurn()->outcome, TurnOutcome::completed);
  EXPECT_EQ(l.model.lastCompletedTurn()->replyText, std::optional<std::string>("Hi from the fake model."));
  EXPECT_EQ(l.model.lastCompletedTurn()->sessionId, l.model.sessionId());
  EXPECT_TRUE(l.transcriptHas("hello through load"));
  EXPECT_FALSE(l.finished);
}

TEST_F(PiSession, CancelThinkingPromptRepliesMessagesAndMedia) {
  Loaded l;
  l.load(*pi_);
  ASSERT_TRUE(l.fx.runUntil([&] { return l.model.isConnected(pi_->surface); }, 30s)) << l.model.reason().value_or("");
  const std::string session = *l.model.sessionId();
  auto run = [&](auto start) {
    bool done = false;
    start([&] { done = true; });
    EXPECT_TRUE(l.fx.runUntil([&] { return done; }, 30s));
  };

  // A prompt with an inline image reaches the model; cancel stops the turn midway.
  const fs::path image = root_->path() / "dot.png";
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  base::testing::write_file(image, png);
  std::optional<bool> accepted;
  ConversationModel::Submission s;
  s.prompt = "tell a slow story about this picture";
  s.surface = pi_->surface;
  s.session = session;
  s.branch = l.model.liveWork() ? l.model.liveWork()->branch : std::nullopt;
  s.attachments = {{image.string(), ComposerAttachment::Kind::image, std::nullopt, std::nullopt}};
  l.model.submit(s, [&](bool ok) { accepted = ok; });
  ASSERT_TRUE(l.fx.runUntil([&] { return accepted.has_value(); }, 30s));
  ASSERT_TRUE(*accepted) << l.model.sendError().value_or("");
  ASSERT_TRUE(l.fx.runUntil(
      [&] {
        for (const auto& live : l.model.projection()->live)
          if (live.message && live.message->text.find("one") != std::string::npos) return true;
        return false;
      },
      30s));
  const auto started = std::chrono::steady_clock::now();
  run([&](auto done) { l.model.cancel(pi_->surface, session, s.branch, profile(), done); });
  EXPECT_FALSE(l.model.sendError()) << *l.model.sendError();
  ASSERT_TRUE(l.fx.runUntil([&] { return !l.model.busy(); }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_FALSE(l.transcriptHas("eight"));
  bool imageSent = false;
  for (const auto& line : pi_->endpoint->log_lines()) imageSent |= line.find("iVBORw0KGgo") != std::string::npos;
  EXPECT_TRUE(imageSent);
  // A stop naming another profile, or a branch the work is not on, sends nothing.
  OrganizationProfile other = profile();
  other.name = "Other";
  run([&](auto done) { l.model.cancel(pi_->surface, session, s.branch, other, done); });
  run([&](auto done) { l.model.cancel(pi_->surface, session, std::string("elsewhere"), profile(), done); });
  EXPECT_FALSE(l.model.sendError());

  // Thinking level: Pi applies it and the model state follows.
  l.model.sendError.set("an older error");
  run([&](auto done) { l.model.selectThinking("high", done); });
  EXPECT_FALSE(l.model.sendError()) << *l.model.sendError();
  ASSERT_TRUE(l.fx.runUntil([&] { return l.model.projection()->thinkingLevel == "high"; }));

  // An interactive prompt raised by the agent, answered once; a second answer is refused.
  Awaited raised;
  l.model.sendAndWait("UI", {{"id", "UI"}, {"op", "debug_ui_prompt"}}, {}, l.model.activeTransport(), 5s,
                      raised.callback());
  ASSERT_TRUE(l.fx.runUntil([&] { return l.model.projection()->uiPrompt.has_value(); }));
  const std::string promptId = *l.model.projection()->uiPrompt->promptId;
  run([&](auto done) { l.model.respondToUIPrompt(promptId, false, std::nullopt, std::nullopt, false, done); });
  EXPECT_FALSE(l.model.sendError());
  ASSERT_TRUE(l.fx.runUntil([&] { return !l.model.projection()->uiPrompt.has_value(); }));
  run([&](auto done) { l.model.respondToUIPrompt(promptId, std::nullopt, std::nullopt, std::nullopt, true, done); });
  EXPECT_EQ(l.model.sendError(), std::optional<std::string>("No open prompt with that id."));

  // Session messages: the disposition's colon shown as a spaced middle dot.
  std::optional<std::pair<bool, std::string>> status;
  auto message = [&](std::string slug, std::string text) {
    status.reset();
    l.model.sendMessageToSession(slug, text, [&](bool ok, std::string line) { status.emplace(ok, line); });
    EXPECT_TRUE(l.fx.runUntil([&] { return status.has_value(); }, 10s));
    return *status;
  };
  EXPECT_EQ(message("  peer\n", " hello "), std::make_pair(true, std::string("Message delivered \u00b7 inbox for @peer")));
  EXPECT_EQ(message("nobody", "hello"), std::make_pair(false, std::string("No session answers to @nobody.")));
  EXPECT_EQ(message(" \n", "hello"), std::make_pair(false, std::string("Target session slug and message are required.")));
  l.model.refreshCollaboration();
  ASSERT_TRUE(l.fx.runUntil([&] { return !l.model.projection()->recentContacts.empty(); }));

  // Media previews: one prepared by Pi, one refused, one cancelled while Pi prepares it.
  auto preview = [&](const std::string& block, base::CancelToken cancel = {}) {
    std::optional<std::string> outcome;
    l.model.previewMedia(block, session, pi_->surface, l.model.liveWork() ? l.model.liveWork()->branch : std::nullopt,
                         cancel, [&](std::optional<MediaPreview> media, std::exception_ptr e) {
                           if (e) {
                             try {
                               std::rethrow_exception(e);
                             } catch (const std::exception& x) {
                               outcome = std::string("error: ") + x.what();
                             }
                           } else {
                             outcome = *media;
                           }
                         });
    return outcome;
  };
  std::optional<std::string> shown;
  l.model.previewMedia("img", session, pi_->surface, std::nullopt, {}, [&](auto media, auto e) {
    shown = e ? std::string("error") : *media;
  });
  ASSERT_TRUE(l.fx.runUntil([&] { return shown.has_value(); }, 10s));
  EXPECT_NE(shown->find("cat.png"), std::string::npos) << *shown;
  std::optional<std::string> refused;
  l.model.previewMedia("nope", session, pi_->surface, std::nullopt, {}, [&](auto, std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      refused = x.what();
    }
  });
  ASSERT_TRUE(l.fx.runUntil([&] { return refused.has_value(); }, 10s));
  EXPECT_EQ(*refused, "No such media.");
  base::CancelToken cancel;
  std::optional<std::string> stopped;
  l.model.previewMedia("slow", session, pi_->surface, std::nullopt, cancel, [&](auto, std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const MediaPreviewCancelled&) {
      stopped = "cancelled";
    } catch (...) {
      stopped = "other";
    }
  });
  l.fx.runFor(200ms);
  cancel.cancel();
  ASSERT_TRUE(l.fx.runUntil([&] { return stopped.has_value(); }, 10s));
  EXPECT_EQ(*stopped, "cancelled");
  EXPECT_TRUE(l.model.mediaWaiters().empty());
  // Another session's media is refused before anything is sent.
  EXPECT_EQ(preview("img").value_or(""), "");
  std::optional<std::string> foreign;
  l.model.previewMedia("img", "another-session", pi_->surface, std::nullopt, {}, [&](auto, std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      foreign = x.what();
    }
  });
  EXPECT_EQ(foreign, std::optional<std::string>("The media belongs to a different or disconnected Pi session."));

  // What Pi received: the prompt answer's exact keys, and exactly one cancel for the slow preview.
  Awaited report;
  l.model.sendAndWait("R", {{"id", "R"}, {"op", "debug_report"}}, {}, l.model.activeTransport(), 5s, report.callback());
  ASSERT_TRUE(l.fx.runUntil([&] { return report.done; }));
  ASSERT_TRUE(report.result && report.result->disposition);
  const std::string& r = *report.result->disposition;
  EXPECT_NE(r.find(R"("keys":["confirmed","id","op","promptId"])"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("cancelledPreviews":[")"), std::string::npos) << r;
}

TEST(PiJournalRestore, ARealPiJournalIsShownWhenItsSocketIsMissing) {
  peers::ScratchDir root("pi-restore");
  auto journal = peers::generate_pi_journal(root.path(), {"first question", "[tool] list the files"});
  ASSERT_TRUE(journal) << journal.error().message;
  const std::string header = base::testing::read_file(*journal).substr(0, 400);
  const auto idAt = header.find("\"id\":\"");
  ASSERT_NE(idAt, std::string::npos);
  const std::string session = header.substr(idAt + 6, header.find('"', idAt + 6) - idAt - 6);
  Loaded l;
  l.model.setTimeScaleForTesting(0.1);
  ConversationModel::LoadRequest r;
  r.workspace = base::Uuid::v4();
  r.surface = base::Uuid::v4();
  r.profile = profile();
  r.profileEpoch = 1;
  r.agentDir = (root.path() / "pi" / "agent").string();
  r.nativeSessionId = session;  // no file: found under the agent folder by its id
  l.model.load(r, l.task, [&] { l.finished = true; });
  ASSERT_TRUE(l.fx.runUntil([&] { return l.finished; }, 30s));
  EXPECT_FALSE(l.model.failed()) << l.model.reason().value_or("");
  ASSERT_TRUE(l.model.restoredIndexed());
  EXPECT_EQ(l.model.restoredIndexed()->file, *journal);
  EXPECT_TRUE(l.transcriptHas("first question"));
  EXPECT_TRUE(l.transcriptHas("list the files"));
  EXPECT_TRUE(l.model.isNativeReady());
  EXPECT_FALSE(l.model.projection()->currentModel && l.model.projection()->currentModel->modelId.empty());
}

class PiRestarted : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<peers::ScratchDir>("pi-restart");
    pi_ = PiPeer::start(root_->path());
    ASSERT_NE(pi_, nullptr) << peers::install_hint();
  }
  std::unique_ptr<peers::ScratchDir> root_;
  std::unique_ptr<PiPeer> pi_;
};

TEST_F(PiRestarted, AKilledPiEndsTheBindingAndALaterLoadFindsTheSessionAgain) {
  Loaded l;
  l.load(*pi_);
  ASSERT_TRUE(l.fx.runUntil([&] { return l.model.isConnected(pi_->surface); }, 30s)) << l.model.reason().value_or("");
  const std::string session = *l.model.sessionId();
  // One turn, so that Pi has written the session's journal.
  Awaited sent;
  l.model.sendAndWait("P1", {{"id", "P1"}, {"op", "prompt"}, {"text", "remember me"}}, {}, l.model.activeTransport(),
                      20s, sent.callback());
  ASSERT_TRUE(l.fx.runUntil([&] { return l.transcriptHas("Hi from the fake model."); }, 60s));
  ASSERT_TRUE(l.fx.runUntil([&] { return !l.model.busy(); }, 30s));
  // The extension's status file names the Pi process.
  const std::string statusText =
      base::testing::read_file(pi_->agentDir / "nw" / (upper(pi_->surface.str()) + ".status.json"));
  const auto pidAt = statusText.find("\"pid\":");
  ASSERT_NE(pidAt, std::string::npos) << statusText;
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(statusText.substr(pidAt + 6))), SIGKILL), 0);
  // The feed ends: reconnecting, then the stale socket refuses and the binding ends failed.
  ASSERT_TRUE(l.fx.runUntil([&] { return l.finished; }, 30s));
  ASSERT_FALSE(l.reasons.empty());
  EXPECT_EQ(l.reasons.front(), "Pi closed the conversation socket; reconnecting…");
  EXPECT_TRUE(l.model.failed());
  EXPECT_FALSE(l.model.activeTransport());
  // Pi comes back on the same session; the window's next load binds it live again.
  auto setup = pi_->setup;
  pi_->process.reset();
  fs::remove(pi_->agentDir / "nw" / (upper(pi_->surface.str()) + ".status.json"));
  auto again = peers::AgentProcess::start(setup, {"--mode", "rpc", "-e", kExtension, "--continue"});
  ASSERT_TRUE(again) << again.error().message;
  pi_->process = std::move(*again);
  const fs::path status = pi_->agentDir / "nw" / (upper(pi_->surface.str()) + ".status.json");
  ASSERT_TRUE(base::testing::eventually([&] { return fs::exists(status); }, 60s)) << pi_->process->err();
  l.load(*pi_);
  ASSERT_TRUE(l.fx.runUntil([&] { return l.model.isConnected(pi_->surface); }, 30s)) << l.model.reason().value_or("");
  EXPECT_EQ(l.model.sessionId(), std::optional<std::string>(session));
  EXPECT_TRUE(l.transcriptHas("remember me"));
  EXPECT_FALSE(l.model.failed());
}

// ---------------------------------------------------------------- short paths and a killed Pi

class PiLongPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new peers::ScratchDir("pi-path");
    // An agent folder whose socket path is exactly 96 bytes: one too many to dial directly.
    std::string agent = root_->path().string() + "/";
    const std::size_t tail = std::string("/nw/").size() + 36 + std::string(".sock").size();
    agent += std::string(96 - tail - agent.size(), 'p');
    pi_ = PiPeer::start(root_->path(), fs::path(agent)).release();
  }
  static void TearDownTestSuite() {
    delete pi_;
    delete root_;
  }
  void SetUp() override {
    ASSERT_NE(pi_, nullptr) << peers::install_hint();
    base_ = "/tmp/vt-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    ConversationTransport::setPrivateSocketBaseForTesting(base_);
  }
  void TearDown() override {
    ConversationTransport::setPrivateSocketBaseForTesting("");
    ::chmod(base_.c_str(), 0700);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  std::string base_;
  static inline int counter_ = 0;
  static inline peers::ScratchDir* root_ = nullptr;
  static inline PiPeer* pi_ = nullptr;
};

TEST_F(PiLongPath, A96ByteSocketPathIsDialledThroughTheAlias) {
  const std::string socket = (pi_->agentDir / "nw" / (upper(pi_->surface.str()) + ".sock")).string();
  ASSERT_EQ(socket.size(), 96u);
  Binding b;
  ASSERT_EQ(b.bind(*pi_), "");
  const std::string alias = ConversationTransport::shortAliasAgentDirectory(pi_->agentDir.string());
  EXPECT_EQ(fs::path(alias).parent_path(), base_);
  EXPECT_EQ(fs::read_symlink(alias), fs::canonical(pi_->agentDir));
}

TEST_F(PiLongPath, AnAliasTakenByAnotherTargetFallsBackToAPerSocketLink) {
  ASSERT_EQ(::mkdir(base_.c_str(), 0700), 0);
  const std::string alias = base_ + "/" +
                            fs::path(ConversationTransport::shortAliasAgentDirectory(pi_->agentDir.string())).filename().string();
  fs::remove(alias);
  fs::create_symlink("/elsewhere", alias);
  Binding b;
  ASSERT_EQ(b.bind(*pi_), "");
  bool linked = false;
  for (const auto& e : fs::directory_iterator(base_))
    linked |= e.path().filename().string().rfind("vo-", 0) == 0 && fs::is_symlink(e.path());
  EXPECT_TRUE(linked);
}

TEST_F(PiLongPath, AnUnsafeBaseFolderRefusesTheConnection) {
  ASSERT_EQ(::mkdir(base_.c_str(), 0755), 0);
  ::chmod(base_.c_str(), 0755);
  Binding b;
  EXPECT_EQ(b.bind(*pi_), "The Pi conversation socket failed: The private Pi socket directory is not secure.");
}

TEST_F(PiLongPath, PiKilledInsideARecordFailsTheWaiters) {
  Binding b;
  ASSERT_EQ(b.bind(*pi_), "");
  const auto rows = b.model.projection()->store.rows.size();
  Awaited waiting;
  b.model.sendAndWait("K", {{"id", "K"}, {"op", "cancel"}}, {}, b.model.activeTransport(), 30s, waiting.callback());
  Awaited partial;
  b.model.sendAndWait("H", {{"id", "H"}, {"op", "debug_partial"}}, {}, b.model.activeTransport(), 30s,
                      partial.callback());
  b.fx.runFor(500ms);
  ASSERT_FALSE(partial.done);
  pi_->process->stop(0ms);
  ASSERT_TRUE(b.fx.runUntil([&] { return partial.done; }, 30s));
  EXPECT_NE(partial.error.find("Pi closed the conversation socket inside a record"), std::string::npos) << partial.error;
  EXPECT_EQ(b.model.projection()->store.rows.size(), rows);
  EXPECT_TRUE(b.model.failed());
}

}  // namespace
}  // namespace velinto::conversation
