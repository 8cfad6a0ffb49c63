// Native restore through `load`: a surface whose Pi socket is not there shows its session
// from the journal on disk (tail index, staleness, status lines), waits a bounded time for
// the socket, and the missing-socket diagnosis names what it found.
#include <gtest/gtest.h>

#include <fstream>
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
const std::string kSession = "01a282ac-6d19-72ea-bba7-8a9a1a8cabd1";

OrganizationProfile profile() {
  OrganizationProfile p;
  p.id = *base::Uuid::parse("99999999-2222-4333-8444-555555555555");
  p.name = "Personal";
  return p;
}

// A Pi-format journal: header, a model change, then `turns` user/assistant pairs with ids
// e00000001, e00000002, ...
std::string journal(int turns, const std::string& session = kSession, bool native = false, std::size_t padding = 0) {
  const std::string pad(padding, '.');
  std::string out = R"({"type":"session","version":3,"id":")" + session +
                    R"(","timestamp":"2026-12-17T06:24:27.930Z","cwd":"/work")" + (native ? R"(,"native":true)" : "") +
                    "}\n";
  out += R"({"type":"model_change","id":"m0","parentId":null,"timestamp":"2026-12-17T06:24:28.000Z","provider":"fake","modelId":"fake-model"})"
         "\n";
  std::string parent = "\"m0\"";
  for (int i = 1; i <= turns * 2; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "e%08d", i);
    const bool user = i % 2 == 1;
    out += R"({"type":"message","id":")" + std::string(id) + R"(","parentId":)" + parent +
           R"(,"timestamp":"2026-12-17T06:24:28.000Z","message":{"role":")" + (user ? "user" : "assistant") +
           R"(","content":[{"type":"text","text":")" + (user ? "question " : "answer ") + std::to_string(i) + "\"}" +
           (padding ? R"(,{"type":"text","text":")" + pad + "\"}" : "") + "]";
    if (!user) out += R"(,"provider":"fake","model":"fake-model","stopReason":"stop")";
    out += R"(,"timestamp":1797500000000}})" "\n";
    parent = "\"" + std::string(id) + "\"";
  }
  return out;
}

class Restore : public ::testing::Test {
 protected:
  base::testing::ScopedTempDir dir{"conv-restore"};
  fs::path agent = dir.path() / "agent";
  fs::path sessions = agent / "sessions" / "--work--";
  ModelFixture fx;
  ConversationModel& model = fx.model();
  TaskRef task = std::make_shared<ModelTask>();
  bool finished = false;

  void SetUp() override {
    fs::create_directories(sessions);
    model.setTimeScaleForTesting(0.1);  // the 350 ms polls and back-offs, ten times faster
  }
  fs::path write(const std::string& text, const std::string& session = kSession) {
    const fs::path file = sessions / ("2026-12-17T06-24-27-930Z_" + session + ".jsonl");
    base::testing::write_file(file, text);
    return file;
  }
  ConversationModel::LoadRequest request(std::optional<std::string> session, std::optional<fs::path> file) {
    ConversationModel::LoadRequest r;
    r.workspace = kWorkspace;
    r.surface = kSurface;
    r.profile = profile();
    r.profileEpoch = 1;
    r.agentDir = agent.string();
    r.nativeSessionId = std::move(session);
    if (file) r.nativeSessionFile = file->string();
    return r;
  }
  bool load(ConversationModel::LoadRequest r, std::chrono::milliseconds limit = 10s) {
    finished = false;
    model.load(std::move(r), task, [this] { finished = true; });
    return fx.runUntil([&] { return finished; }, limit);
  }
  std::size_t rows() const { return model.projection() ? model.projection()->store.rows.size() : 0; }
  bool shows(const std::string& text) const {
    if (!model.projection()) return false;
    for (const auto& row : model.projection()->store.rows)
      for (const auto& part : row.content)
        if (part.text == text) return true;
    return false;
  }
};

TEST_F(Restore, ASessionWithoutSocketShowsItsJournalAndWaitsBoundedForTheSocket) {
  const fs::path file = write(journal(3));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(load(request(kSession, file)));
  // 16 polls of 35 ms (scaled) before the restored view is left alone.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 16 * 35ms);
  EXPECT_EQ(model.sessionId(), std::optional<std::string>(kSession));
  EXPECT_EQ(model.surfaceSessions().at(kSurface), kSession);
  ASSERT_TRUE(model.restoredIndexed());
  EXPECT_EQ(model.restoredIndexed()->file, file);
  EXPECT_EQ(rows(), 6u);
  EXPECT_TRUE(shows("question 1") && shows("answer 6"));
  EXPECT_FALSE(model.reason());
  EXPECT_FALSE(model.failed());
  EXPECT_FALSE(model.upgradingToSocket());
  EXPECT_TRUE(model.isNativeReady());
  EXPECT_TRUE(model.projection()->connected);

  // The same binding again keeps what is shown; the session id may differ in case.
  auto shown = model.projection();
  std::string upper = kSession;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(load(request(upper, file)));
  EXPECT_EQ(rows(), 6u);
}

TEST_F(Restore, RefusalsNameTheSessionAndChangeNothing) {
  const fs::path file = write(journal(1));
  const fs::path other = write(journal(1, "ffffffff-6d19-72ea-bba7-8a9a1a8cabd1"), "ffffffff-6d19-72ea-bba7-8a9a1a8cabd1");
  struct Case {
    const char* name;
    std::optional<std::string> session;
    std::optional<fs::path> file;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"file without id", std::nullopt, file, "The selected native session file has no session identity."},
      {"empty id", std::string(), file, "The selected native session file has no session identity."},
      {"another session's file", kSession, other,
       "Could not restore native session " + kSession + ": Session file " + other.string() + " does not match session " +
           kSession + "."},
      {"no journal for the id", std::string("0badc0de-0000-4000-8000-000000000000"), std::nullopt,
       "Could not restore native session 0badc0de-0000-4000-8000-000000000000: Session file for "
       "0badc0de-0000-4000-8000-000000000000 was not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(load(request(c.session, c.file)));
    EXPECT_EQ(model.reason(), std::optional<std::string>(c.reason));
    EXPECT_TRUE(model.failed());
    EXPECT_FALSE(model.restoredIndexed());
  }
}

TEST_F(Restore, TheJournalIsFoundByIdAndAnIncompleteTailIsReported) {
  // No file given: the journal under the agent folder's sessions is found by its id.
  std::string text = journal(2);
  const std::size_t complete = text.size();
  text += R"({"type":"message","id":"half")";
  write(text);
  ASSERT_TRUE(load(request(kSession, std::nullopt)));
  ASSERT_TRUE(model.restoredIndexed());
  EXPECT_FALSE(model.restoredIndexed()->complete);
  EXPECT_EQ(model.reason(), std::optional<std::string>("Session " + kSession +
                                                       " has an incomplete trailing append at byte " +
                                                       std::to_string(complete) + "."));
  EXPECT_FALSE(model.failed());
  EXPECT_EQ(rows(), 4u);
  EXPECT_FALSE(model.isNativeReady());  // nothing is sent onto a torn journal
}

TEST_F(Restore, ALongJournalShowsItsTailAndFindsTheModelBeforeIt) {
  // 1,001 entries (over 512 KiB, so only the tail is indexed); the model change is the first.
  const fs::path file = write(journal(500, kSession, false, 600));
  ASSERT_TRUE(load(request(kSession, file)));
  ASSERT_TRUE(model.restoredIndexed());
  EXPECT_TRUE(model.restoredIndexed()->isTailOnly);
  EXPECT_LT(rows(), 1000u);
  EXPECT_TRUE(shows("answer 1000"));
  EXPECT_FALSE(shows("question 1"));
  EXPECT_TRUE(model.projection()->historyBefore);
  EXPECT_TRUE(model.canLoadRestoredEarlier());
  ASSERT_TRUE(fx.runUntil([&] { return model.projection()->currentModel.has_value(); }, 10s));
  EXPECT_EQ(model.projection()->currentModel->modelId, "fake-model");
}

TEST_F(Restore, AnOlderStateOfTheShownJournalNeverReplacesANewerOne) {
  const fs::path file = write(journal(2));
  ASSERT_TRUE(load(request(kSession, file)));
  const auto older = *model.restoredIndexed();
  std::ofstream(file, std::ios::app) << journal(3).substr(journal(2).size());
  const auto newer = native::NativeSessionStore::indexTail(file, 120);
  ASSERT_GT(newer.completeBytes, older.completeBytes);
  int applied = 0;
  auto restore = [&](native::IndexedSession indexed, std::chrono::milliseconds delay) {
    model.restoreNativeSession(
        kSurface, agent.string(), std::nullopt, std::nullopt, task,
        [indexed, delay] {
          std::this_thread::sleep_for(delay);
          return loadRestoredProjection(indexed, kWorkspace, kSurface, std::nullopt);
        },
        [&](std::exception_ptr e) {
          EXPECT_FALSE(e);
          ++applied;
        });
  };
  restore(newer, 0ms);
  restore(older, 300ms);  // finishes last
  ASSERT_TRUE(fx.runUntil([&] { return applied == 2; }));
  EXPECT_EQ(model.restoredIndexed()->completeBytes, newer.completeBytes);
  EXPECT_EQ(rows(), 6u);
}

TEST_F(Restore, ARestoreFinishingAfterARebindChangesNothing) {
  const fs::path file = write(journal(2));
  std::exception_ptr outcome;
  bool done = false;
  model.boundSurface.set(kSurface);
  model.restoreNativeSession(
      kSurface, agent.string(), std::nullopt, std::nullopt, task,
      [&] {
        std::this_thread::sleep_for(200ms);
        return loadRestoredProjection(native::NativeSessionStore::indexTail(file, 120), kWorkspace, kSurface,
                                      std::nullopt);
      },
      [&](std::exception_ptr e) {
        outcome = e;
        done = true;
      });
  model.generation.set(model.generation() + 1);  // a new binding meanwhile
  ASSERT_TRUE(fx.runUntil([&] { return done; }));
  ASSERT_TRUE(outcome);
  EXPECT_THROW(std::rethrow_exception(outcome), BindingChanged);
  EXPECT_FALSE(model.projection());
  EXPECT_FALSE(model.restoredIndexed());
}

TEST_F(Restore, ASocketThatAppearsDuringTheWaitTakesOver) {
  const fs::path file = write(journal(1));
  finished = false;
  model.load(request(kSession, file), task, [this] { finished = true; });
  ASSERT_TRUE(fx.runUntil([&] { return model.restoredIndexed().has_value(); }));
  SocketPeer peer(agent, kSurface.str_upper(), "tok");
  std::atomic<bool> accepted{false};
  std::thread accept([&] {
    peer.accept();
    accepted = true;
  });
  ASSERT_TRUE(fx.runUntil([&] { return accepted.load(); }, 10s));
  accept.join();
  peer.readLine();
  peer.write("{\"type\":\"hello\",\"workspaceId\":\"" + kWorkspace.str_upper() + "\",\"surfaceId\":\"" +
             kSurface.str_upper() + "\",\"protocol\":3,\"sessionId\":\"" + kSession +
             "\",\"cwd\":\"/work\",\"busy\":false}\n{\"type\":\"snapshot_begin\"}\n{\"type\":\"snapshot_end\"}\n");
  ASSERT_TRUE(fx.runUntil([&] { return model.isConnected(kSurface); }));
  EXPECT_FALSE(model.restoredIndexed());
  EXPECT_FALSE(model.upgradingToSocket());
  EXPECT_FALSE(finished);
}

TEST_F(Restore, TheMissingSocketDiagnosis) {
  // Nothing known: the socket attempts run out, no session is named anywhere.
  ASSERT_TRUE(load(request(std::nullopt, std::nullopt)));
  EXPECT_EQ(model.reason(), std::optional<std::string>("No Pi session is active on this surface."));
  EXPECT_FALSE(model.failed());

  // An unreadable inventory is reported as such.
  fs::create_directories(agent / "state");
  base::testing::write_file(agent / "state" / "pi-sessions.json", "{not json");
  ASSERT_TRUE(load(request(std::nullopt, std::nullopt)));
  ASSERT_TRUE(model.reason());
  EXPECT_EQ(model.reason()->rfind("Could not read the board inventory at " + (agent / "state" / "pi-sessions.json").string() + ": ", 0), 0u)
      << *model.reason();
  EXPECT_TRUE(model.failed());

  // The inventory names the surface's session: its journal is shown, without a failure.
  write(journal(2));
  base::testing::write_file(agent / "state" / "pi-sessions.json",
                            R"({"sessions":{")" + kSession + R"(":{"sessionId":")" + kSession +
                                R"(","cwd":"/work","surfaceId":")" + kSurface.str_upper() + R"("}}})");
  ASSERT_TRUE(load(request(std::nullopt, std::nullopt)));
  EXPECT_EQ(model.sessionId(), std::optional<std::string>(kSession));
  EXPECT_EQ(rows(), 4u);
  EXPECT_FALSE(model.failed());
  EXPECT_FALSE(model.reason());

  // A live socket binding whose socket goes away for good: the attempts run out and the
  // session the inventory names is reported as having no live socket.
  {
    SocketPeer peer(agent, kSurface.str_upper(), "tok");
    std::atomic<bool> accepted{false};
    std::thread accept([&] {
      peer.accept();
      accepted = true;
    });
    finished = false;
    model.load(request(std::nullopt, std::nullopt), task, [this] { finished = true; });
    ASSERT_TRUE(fx.runUntil([&] { return accepted.load(); }, 10s));
    accept.join();
    peer.readLine();
    peer.write("{\"type\":\"hello\",\"workspaceId\":\"" + kWorkspace.str_upper() + "\",\"surfaceId\":\"" +
               kSurface.str_upper() + "\",\"protocol\":3,\"sessionId\":\"" + kSession +
               "\",\"cwd\":\"/work\",\"busy\":false}\n{\"type\":\"snapshot_begin\"}\n{\"type\":\"snapshot_end\"}\n");
    ASSERT_TRUE(fx.runUntil([&] { return model.isConnected(kSurface); }));
    fs::remove(peer.socketPath());
    peer.closeClient();
    ASSERT_TRUE(fx.runUntil([&] { return finished; }, 10s));
  }
  EXPECT_EQ(model.reason(), std::optional<std::string>("Pi session " + kSession + " has no live conversation socket."));
  EXPECT_FALSE(model.failed());
}

}  // namespace
}  // namespace velinto::conversation
