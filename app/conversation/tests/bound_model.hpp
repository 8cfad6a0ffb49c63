// A conversation model bound over the real socket client and stream reader to a
// byte-level socket peer, with small builders of feed frames.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "app/conversation/tests/model_fixture.hpp"
#include "app/conversation/tests/socket_peer.hpp"
#include "base/tests/test_support.hpp"
#include "native-core/json/json.hpp"

namespace velinto::conversation::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const base::Uuid kSurface = *base::Uuid::parse("0f6a2c3d-1b2e-4c5d-8e9f-a0b1c2d3e4f5");
inline const base::Uuid kOtherSurface = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");
inline const std::string kSurfaceText = "0F6A2C3D-1B2E-4C5D-8E9F-A0B1C2D3E4F5";

inline OrganizationProfile profile() {
  OrganizationProfile p;
  p.id = *base::Uuid::parse("99999999-2222-4333-8444-555555555555");
  p.name = "Personal";
  return p;
}

inline std::string hello(const std::string& session, bool busy = false, const std::string& surface = kSurfaceText,
                  const std::string& extra = "") {
  return "{\"type\":\"hello\",\"workspaceId\":\"W1\",\"surfaceId\":\"" + surface +
         "\",\"protocol\":3,\"sessionId\":\"" + session + "\",\"cwd\":\"/work\",\"busy\":" + (busy ? "true" : "false") +
         extra + "}\n";
}
inline std::string userEntry(const std::string& id, const std::string& text) {
  return "{\"type\":\"entry\",\"entry\":{\"type\":\"message\",\"id\":\"" + id +
         "\",\"timestamp\":\"2026-12-17T10:00:00Z\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\","
         "\"text\":\"" + text + "\"}]}}}\n";
}
inline std::string historyEntry(const std::string& id, const std::string& text) {
  std::string e = userEntry(id, text);
  return "{\"type\":\"history_entry\"" + e.substr(std::string("{\"type\":\"entry\"").size());
}
inline std::string result(const std::string& id, bool ok, const std::string& error = "") {
  return "{\"type\":\"result\",\"id\":\"" + id + "\",\"ok\":" + (ok ? "true" : "false") +
         (error.empty() ? "" : ",\"error\":{\"message\":\"" + error + "\"}") + "}\n";
}
inline std::string member(const std::string& line, const char* key) {
  kc::Json j;
  std::string error;
  if (!kc::parse_json(line, j, error)) return "<bad json>";
  const kc::Json* v = j.find(key);
  return v && v->is_string() ? v->text : "<none>";
}

// A model bound over a real socket client to a byte-level peer.
class BoundModel : public ::testing::Test {
 protected:
  base::testing::ScopedTempDir dir{"conv-model"};
  fs::path agent = dir.path() / "agent";
  ModelFixture fx;
  ConversationModel& model = fx.model();
  PiSocketLoader loader{model};
  std::unique_ptr<SocketPeer> peer;

  // Binds and answers the hello with `frames` (a hello, a snapshot ...).
  void bind(const std::string& frames, const std::string& token = "tok") {
    peer = std::make_unique<SocketPeer>(agent, kSurfaceText, token);
    std::thread accept([&] { peer->accept(); });
    bool connected = false;
    std::exception_ptr failure;
    loader.bind({kSurface, "W1", profile(), 1, agent.string(), {}, {}, {}}, [&](std::exception_ptr e) {
      connected = true;
      failure = e;
    });
    accept.join();
    ASSERT_TRUE(fx.runUntil([&] { return connected; }));
    ASSERT_FALSE(failure);
    peer->readLine();  // the hello
    if (!frames.empty()) peer->write(frames);
  }
  // A live conversation with `turns` user rows, the oldest loaded being u<first>.
  std::string liveSnapshot(int first, int turns, bool more, const std::string& session = "s1") {
    std::string frames = hello(session);
    frames += "{\"type\":\"snapshot_begin\",\"historyPaging\":true" +
              (more ? ",\"historyBefore\":\"u" + std::to_string(first) + "\"" : std::string()) + "}\n";
    for (int i = first; i < first + turns; ++i) frames += userEntry("u" + std::to_string(i), "turn " + std::to_string(i));
    frames += "{\"type\":\"snapshot_end\"}\n";
    return frames;
  }
  bool live() {
    return fx.runUntil([&] { return model.isConnected(); });
  }
  // Answers the next history command with entries [from, to) and the result.
  void answerHistory(int from, int to, bool more) {
    ASSERT_TRUE(fx.runUntil([&] { return peer->lineReady(); }));
    std::string cmd = peer->readLine();
    ASSERT_EQ(member(cmd, "op"), "history");
    const std::string before = member(cmd, "before");
    std::string frames = "{\"type\":\"history_begin\",\"before\":\"" + before + "\",\"first\":\"u" +
                         std::to_string(from) + "\"}\n";
    for (int i = from; i < to; ++i) frames += historyEntry("u" + std::to_string(i), "turn " + std::to_string(i));
    frames += "{\"type\":\"history_end\",\"before\":\"" + before + "\"" +
              (more ? ",\"historyBefore\":\"u" + std::to_string(from) + "\"" : std::string()) + "}\n";
    frames += result(member(cmd, "id"), true);
    peer->write(frames);
  }
};


}  // namespace velinto::conversation::testing
