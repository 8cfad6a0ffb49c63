// The Composer against the real Pi agent (`pi --mode rpc` with the test-only conversation
// extension, offline against the scripted endpoint), bound through the real socket client:
// a multi-line prompt in four scripts reaches the model's request exactly, a pasted image
// arrives as an image block, the stop button ends a delayed reply, and Up recalls a prompt
// that only an earlier page of the journal holds.
#include <gtest/gtest.h>

#include <fstream>

#include "app/composer/composer.hpp"
#include "app/composer/prompt_recall.hpp"
#include "app/conversation/tests/model_fixture.hpp"
#include "base/tests/test_support.hpp"
#include "testing/peers/peers.hpp"

namespace velinto::composer {
namespace {

namespace fs = std::filesystem;
namespace peers = testbed::peers;
using namespace std::chrono_literals;
using conversation::testing::ModelFixture;

const std::string kExtension = std::string(VELINTO_SOURCE_DIR) + "/testing/pi-conversation/velinto-conversation.js";
const char* kScript = R"({"turns":[{"match":{"user_contains":"slow"},"reply":{"text":["one ","two ","three ","four ",
  "five ","six ","seven ","eight"]},"fault":{"delay_between_ms":1000},"repeat":true}]})";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

settings::OrganizationProfile profile() {
  settings::OrganizationProfile p;
  p.id = *base::Uuid::parse("99999999-2222-4333-8444-555555555555");
  p.name = "Personal";
  return p;
}

// One running Pi with the conversation extension, optionally resuming a journal.
struct PiPeer {
  std::unique_ptr<peers::ScriptedEndpoint> endpoint;
  peers::AgentSetup setup;
  std::unique_ptr<peers::AgentProcess> process;
  base::Uuid surface = base::Uuid::v4();

  static std::unique_ptr<PiPeer> start(const fs::path& root, std::vector<std::string> extra = {}) {
    auto peer = std::make_unique<PiPeer>();
    auto ep = peers::ScriptedEndpoint::start(kScript);
    EXPECT_TRUE(ep) << ep.error().message;
    if (!ep) return nullptr;
    peer->endpoint = std::move(*ep);
    auto setup = peers::pi(root, peer->endpoint->port());
    EXPECT_TRUE(setup) << setup.error().message;
    if (!setup) return nullptr;
    peer->setup = *setup;
    std::string models = base::testing::read_file(peer->setup.config_dir / "models.json");
    const std::string one = R"({ "id": "fake-model", "name": "Fake Model" })";
    models.replace(models.find(one), one.size(),
                   R"({ "id": "fake-model", "name": "Fake Model", "input": ["text", "image"] })");
    base::testing::write_file(peer->setup.config_dir / "models.json", models);
    peer->setup.env["VELINTO_SURFACE_ID"] = upper(peer->surface.str());
    peer->setup.env["VELINTO_WORKSPACE_ID"] = "W1";
    std::vector<std::string> args = {"--mode", "rpc", "-e", kExtension};
    args.insert(args.end(), extra.begin(), extra.end());
    auto process = peers::AgentProcess::start(peer->setup, args);
    EXPECT_TRUE(process) << process.error().message;
    if (!process) return nullptr;
    peer->process = std::move(*process);
    const fs::path status = peer->setup.config_dir / "nw" / (upper(peer->surface.str()) + ".status.json");
    if (!base::testing::eventually([&] { return fs::exists(status); }, 60s)) {
      ADD_FAILURE() << "the Pi extension never published its status; stderr: " << peer->process->err();
      return nullptr;
    }
    return peer;
  }
  bool logged(const std::string& needle) const {
    for (const auto& line : endpoint->log_lines())
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }
};

// A conversation bound to a Pi peer, a draft store, a host and a composer.
struct Tab : ComposerHost {
  ModelFixture fx;
  conversation::PiSocketLoader loader{fx.model()};
  conversation::ConversationModel& model = fx.model();
  conversation::column::DraftStore store;
  ComposerSelection sel;
  std::unique_ptr<Composer> composer;
  ComposerSelection selection() const override { return sel; }

  std::string bind(const PiPeer& pi) {
    bool done = false;
    std::string failure;
    loader.bind({pi.surface, "W1", profile(), 1, pi.setup.config_dir.string()}, [&](std::exception_ptr e) {
      done = true;
      if (e) failure = "refused";
    });
    if (!fx.runUntil([&] { return done; }, 30s)) return "<connect timed out>";
    if (!failure.empty()) return failure;
    if (!fx.runUntil([&] { return model.isConnected() && model.sessionId(); }, 30s)) return "<never live>";
    model.surfaceSessions.mutate([&](auto& s) { s[pi.surface] = *model.sessionId(); });
    sel = {std::nullopt, pi.surface, "-/" + upper(pi.surface.str()), "Pi", profile(), 1};
    composer = std::make_unique<Composer>(fx.main(), model, store, *this);
    composer->mount();
    return "";
  }
  bool sendAndSettle(const std::string& mode = "auto") {
    composer->send(mode, composer->draftKey());
    return fx.runUntil([&] { return store.submitting().empty() && !model.sending(); }, 60s);
  }
};

class ComposerOnPi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new peers::ScratchDir("composer-pi");
    pi_ = PiPeer::start(root_->path()).release();
  }
  static void TearDownTestSuite() {
    delete pi_;
    delete root_;
  }
  void SetUp() override { ASSERT_NE(pi_, nullptr) << peers::install_hint(); }
  static inline peers::ScratchDir* root_ = nullptr;
  static inline PiPeer* pi_ = nullptr;
  base::testing::ScopedTempDir data{"composer-pi-data"};
  base::testing::ScopedEnv xdg{"XDG_DATA_HOME", data.path().string()};
};

TEST_F(ComposerOnPi, AMultiScriptPromptReachesTheModelExactly) {
  Tab tab;
  ASSERT_EQ(tab.bind(*pi_), "");
  const std::string prompt = "Refactor the parser, please\n请重构解析器\nパーサーを直して\n파서를 고쳐 주세요 🚀👩‍💻";
  tab.composer->setDraft(prompt);
  ASSERT_TRUE(tab.sendAndSettle());
  EXPECT_EQ(tab.composer->draft(), "") << tab.model.sendError().value_or("");
  std::string escaped;
  for (char c : prompt) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  EXPECT_TRUE(base::testing::eventually([&] { return pi_->logged(escaped); }, 30s));
  ASSERT_TRUE(tab.fx.runUntil([&] { return !tab.model.busy(); }, 60s));
}

TEST_F(ComposerOnPi, APastedImageArrivesAsAnImageBlock) {
  Tab tab;
  ASSERT_EQ(tab.bind(*pi_), "");
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  ASSERT_TRUE(tab.composer->stageClipboard({{}, std::nullopt, [&] { return std::optional<std::string>(png); }},
                                           tab.composer->draftKey()));
  ASSERT_EQ(tab.composer->attachments().size(), 1u);
  EXPECT_EQ(tab.composer->attachments()[0].kind, Kind::image);
  tab.composer->setDraft("what is in this picture?");
  ASSERT_TRUE(tab.sendAndSettle());
  EXPECT_TRUE(tab.composer->attachments().empty()) << tab.model.sendError().value_or("");
  EXPECT_TRUE(base::testing::eventually([&] { return pi_->logged("iVBORw0KGgo"); }, 30s));
  ASSERT_TRUE(tab.fx.runUntil([&] { return !tab.model.busy(); }, 60s));
}

TEST_F(ComposerOnPi, TheStopButtonEndsADelayedReply) {
  Tab tab;
  ASSERT_EQ(tab.bind(*pi_), "");
  tab.composer->setDraft("tell a slow story");
  ASSERT_TRUE(tab.sendAndSettle());
  // Mid-reply: the first word is there, seven more are to come a second apart.
  ASSERT_TRUE(tab.fx.runUntil(
      [&] {
        for (const auto& live : tab.model.projection()->live)
          if (live.message && live.message->text.find("one") != std::string::npos) return true;
        return false;
      },
      30s));
  EXPECT_TRUE(tab.model.busy());
  EXPECT_TRUE(tab.composer->showStop());
  const auto started = std::chrono::steady_clock::now();
  tab.composer->stop(tab.composer->draftKey());
  ASSERT_TRUE(tab.fx.runUntil([&] { return !tab.model.busy(); }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_FALSE(tab.model.sendError()) << *tab.model.sendError();
  tab.fx.runFor(1500ms);
  for (const auto& row : tab.model.projection()->store.rows)
    for (const auto& part : row.content) EXPECT_EQ(part.text.find("eight"), std::string::npos);
}

// A journal whose newest thousand entries hold no prompt: the only one is on an earlier page.
fs::path writeQuietSession(const fs::path& dir, const fs::path& cwd) {
  fs::create_directories(dir);
  const fs::path file = dir / "quiet-session.jsonl";
  std::ofstream out(file);
  out << R"({"type":"session","version":3,"id":"01a282ac-6d19-72ea-bba7-8a9a1a8cabd2","timestamp":"2026-12-17T06:24:27.930Z","cwd":")"
      << cwd.string() << "\"}\n";
  std::string parent = "null";
  for (int i = 1; i <= 1200; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "e%08d", i);
    const bool user = i == 1;
    out << R"({"type":"message","id":")" << id << R"(","parentId":)" << parent
        << R"(,"timestamp":"2026-12-17T06:24:28.000Z","message":{"role":")" << (user ? "user" : "assistant")
        << R"(","content":[{"type":"text","text":")" << (user ? "the very first question" : "note ") << i << "\"}]";
    if (!user)
      out << R"(,"api":"openai-completions","provider":"fake","model":"fake-model","usage":{"input":1,"output":1,)"
          << R"("cacheRead":0,"cacheWrite":0,"totalTokens":2,"cost":{"input":0,"output":0,"cacheRead":0,)"
          << R"("cacheWrite":0,"total":0}},"stopReason":"stop")";
    out << R"(,"timestamp":1797500000000}})" << "\n";
    parent = std::string("\"") + id + "\"";
  }
  return file;
}

// The prompt field as recall reaches it, caret at the end of one line.
struct OneLineField : RecallField {
  std::string value;
  int caret = 0;
  std::string text() const override { return value; }
  int length() const override { return static_cast<int>(value.size()); }
  int selectionStart() const override { return caret; }
  int selectionLength() const override { return 0; }
  bool editable() const override { return true; }
  bool focused() const override { return true; }
  bool caretOnFirstLine() const override { return true; }
  bool caretOnLastLine() const override { return true; }
  bool replace(const std::string& t, std::optional<int> s, int) override {
    value = t;
    caret = s.value_or(length());
    return true;
  }
};

TEST(ComposerOnPiJournal, UpRecallsAPromptFromAnEarlierPage) {
  peers::ScratchDir root("composer-pi-journal");
  const fs::path work = root.path() / "work";
  fs::create_directories(work);
  auto pi = PiPeer::start(root.path(), {"--session", writeQuietSession(root.path() / "journal", work).string()});
  ASSERT_NE(pi, nullptr) << peers::install_hint();
  Tab tab;
  ASSERT_EQ(tab.bind(*pi), "");
  ASSERT_TRUE(tab.model.projection()->historyBefore);
  PromptRecall recall;
  recall.setHistory(tab.composer->history(tab.composer->draftKey()));
  OneLineField field;
  ASSERT_TRUE(recall.browse(true, field));
  ASSERT_TRUE(tab.fx.runUntil([&] { return !recall.loading(); }, 60s));
  EXPECT_EQ(field.value, "the very first question1");
}

}  // namespace
}  // namespace velinto::composer
