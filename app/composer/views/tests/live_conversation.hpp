// A real ConversationModel on the Qt main executor, bound over the real Pi socket client to
// the conversation tests' byte-level socket peer, with a draft store, a window host and a
// Composer: what the composer's widget tests drive.
#pragma once

#include <QCoreApplication>
#include <QTest>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/composer/composer.hpp"
#include "app/conversation/pi_socket_loader.hpp"
#include "app/conversation/tests/socket_peer.hpp"
#include "app/qt/qt_main_executor.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::composer::testing {

inline const base::Uuid kWorkspace = *base::Uuid::parse("aaaaaaaa-2222-4333-8444-555555555555");
inline const base::Uuid kSurface = *base::Uuid::parse("0f6a2c3d-1b2e-4c5d-8e9f-a0b1c2d3e4f5");
inline const std::string kSurfaceText = "0F6A2C3D-1B2E-4C5D-8E9F-A0B1C2D3E4F5";

inline settings::OrganizationProfile personalProfile() {
  settings::OrganizationProfile p;
  p.id = *base::Uuid::parse("99999999-2222-4333-8444-555555555555");
  p.name = "Personal";
  return p;
}

class Host : public ComposerHost {
 public:
  ComposerSelection sel{kWorkspace, kSurface, kWorkspace.str_upper() + "/" + kSurfaceText, "Fix the build",
                        personalProfile(), 1};
  std::optional<NativeModelState> native;
  int sent = 0;
  ComposerSelection selection() const override { return sel; }
  std::optional<NativeModelState> nativeModel() const override { return native; }
  void didSend() override { ++sent; }
};

inline std::string userEntry(const std::string& id, const std::string& text) {
  return "{\"type\":\"entry\",\"entry\":{\"type\":\"message\",\"id\":\"" + id +
         "\",\"timestamp\":\"2026-12-17T10:00:00Z\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\","
         "\"text\":\"" + text + "\"}]}}}\n";
}

// `extra` goes into the hello (", \"commands\": [...]").
inline std::string snapshot(bool busy, const std::string& extra = "") {
  std::string frames = "{\"type\":\"hello\",\"workspaceId\":\"W1\",\"surfaceId\":\"" + kSurfaceText +
                       "\",\"protocol\":3,\"sessionId\":\"s1\",\"cwd\":\"/work\",\"busy\":" +
                       (busy ? "true" : "false") + extra + "}\n";
  frames += "{\"type\":\"snapshot_begin\",\"historyPaging\":true}\n";
  frames += userEntry("u1", "Run the tests");
  frames += "{\"type\":\"snapshot_end\"}\n";
  return frames;
}

class LiveConversation {
 public:
  base::testing::ScopedTempDir dir{"composer-view"};
  base::testing::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
  std::unique_ptr<base::Executor> main = qt::makeQtMainExecutor();
  std::unique_ptr<conversation::MainTimers> timers = conversation::makeMainTimers(*main);
  conversation::ConversationModel model{*main, *timers};
  conversation::PiSocketLoader loader{model};
  std::unique_ptr<conversation::testing::SocketPeer> peer;
  conversation::column::DraftStore store;
  Host host;
  std::unique_ptr<Composer> composer;

  // Binds and answers with `frames`; false when the model did not connect.
  bool bind(const std::string& frames) {
    peer = std::make_unique<conversation::testing::SocketPeer>(dir.path() / "agent", kSurfaceText, "tok");
    std::thread accept([&] { peer->accept(); });
    bool connected = false;
    loader.bind({kSurface, "W1", personalProfile(), 1, (dir.path() / "agent").string(), {}, {}, {}},
                [&](std::exception_ptr) { connected = true; });
    accept.join();
    if (!QTest::qWaitFor([&] { return connected; }, 10000)) return false;
    peer->readLine();  // the hello
    peer->write(frames);
    if (!QTest::qWaitFor([&] { return model.isConnected(); }, 10000)) return false;
    model.surfaceSessions.mutate([](auto& s) { s[kSurface] = "s1"; });
    composer = std::make_unique<Composer>(*main, model, store, host);
    return true;
  }
  // The next line the agent receives, or "" after `ms`.
  std::string nextLine(int ms = 5000) {
    if (!QTest::qWaitFor([&] { return peer->lineReady(); }, ms)) return "";
    return peer->readLine();
  }
};

}  // namespace velinto::composer::testing
