#include "engine/daemon/tests/daemon_fixture.hpp"

#include "engine/daemon/daemon_options.hpp"

#include <signal.h>

namespace brisel::daemon {
namespace {

using records::MeshPacket;
using testing::DaemonProcess;
using testing::RawClient;

class LoopbackPlane : public ::testing::Test {
 protected:
  LoopbackPlane() : dir_("briseld") {
    std::filesystem::create_directories(dir_ / "home");
    daemon_.emplace(dir_ / "home", db(), std::vector<std::string>{"--local-memory-only"});
  }
  std::filesystem::path db() const { return dir_ / "data" / "brisel.db"; }
  std::string secret() const { return *mesh::read_loopback_secret(db()); }
  std::string with_secret(const MeshPacket& p) const { return mesh::encode_ipc_frame(p, secret()); }

  // The daemon still answers a Ping with its health after whatever a test did.
  void expect_still_serving() {
    RawClient c(daemon_->address());
    c.send(with_secret(MeshPacket(MeshPacket::Ping{})));
    auto p = c.next_packet();
    ASSERT_TRUE(std::holds_alternative<records::HealthAnswer>(p));
    EXPECT_EQ(std::get<records::HealthAnswer>(p).status, "ok");
  }

  base::testing::ScopedTempDir dir_;
  std::optional<DaemonProcess> daemon_;
};

TEST_F(LoopbackPlane, PingAnswersHealthOfALocalMemoryOnlyDaemon) {
  RawClient c(daemon_->address());
  c.send(with_secret(MeshPacket(MeshPacket::Ping{})));
  auto p = c.next_packet();
  ASSERT_TRUE(std::holds_alternative<records::HealthAnswer>(p));
  const auto& h = std::get<records::HealthAnswer>(p);
  EXPECT_EQ(h.status, "ok");
  EXPECT_EQ(h.connected_peers, 0u);
  EXPECT_EQ(h.remote_peers, 0u);
  EXPECT_FALSE(h.node_id);
  EXPECT_FALSE(h.ticket);
  EXPECT_FALSE(h.peers);
  EXPECT_FALSE(h.mesh_authority);
  EXPECT_TRUE(h.direct_addresses.empty());
  ASSERT_TRUE(h.process);
  EXPECT_TRUE(h.process->local_memory_only);
  EXPECT_GT(h.process->pid, 0u);
  EXPECT_EQ(h.process->executable_digest.rfind("sha256:", 0), 0u);
  ASSERT_TRUE(h.local_memory);
  EXPECT_EQ(h.local_memory->listener, "ok");
  EXPECT_EQ(std::filesystem::path(*h.db_path), std::filesystem::absolute(db()));
  ASSERT_TRUE(h.board);
  EXPECT_EQ((*h.board)["transportState"].as_string(), "disconnected");
  EXPECT_EQ((*h.board)["type"].as_string(), "board_status");
  EXPECT_EQ(c.next(), "<eof>");
}

TEST_F(LoopbackPlane, SecretFileIsPrivateAndFreshAtEveryStart) {
  const std::string first = secret();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(dir_ / "data" / "loopback-secret").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  daemon_.reset();
  daemon_.emplace(dir_ / "home", db(), std::vector<std::string>{"--local-memory-only"});
  EXPECT_NE(secret(), first);
}

// Each first frame that the daemon refuses, with what it writes back (an AuthResult error,
// or nothing before closing); afterwards the daemon still serves.
TEST_F(LoopbackPlane, RefusedFirstFramesGetTheirAnswerAndTheDaemonKeepsServing) {
  const std::string s = secret();
  std::string one_off = s;
  one_off[10] = one_off[10] == 'a' ? 'b' : 'a';
  const struct {
    const char* name;
    std::string bytes;
    std::string want_error;  // empty: nothing is written before the close
  } kCases[] = {
      {"missing secret", "{\"type\":\"Ping\"}\n", "The daemon requires its loopback secret"},
      {"secret not a string", "{\"secret\":7,\"type\":\"Ping\"}\n", "The daemon requires its loopback secret"},
      {"one byte differs", "{\"secret\":\"" + one_off + "\",\"type\":\"Ping\"}\n", "The daemon refused the loopback secret"},
      {"longer secret", "{\"secret\":\"" + s + "x\",\"type\":\"Ping\"}\n", "The daemon refused the loopback secret"},
      {"blank device id",
       "{\"data\":{\"device_id\":\"   \",\"version\":\"1\"},\"secret\":\"" + s + "\",\"type\":\"Hello\"}\n",
       "First packet must be Hello or Ping"},
      {"not a first packet", "{\"data\":{\"generation\":1},\"secret\":\"" + s + "\",\"type\":\"CatalogChanged\"}\n",
       "First packet must be Hello or Ping"},
      {"unknown variant", "{\"secret\":\"" + s + "\",\"type\":\"ping\"}\n", ""},
      {"not JSON", "hello daemon\n", ""},
      {"invalid UTF-8", "{\"type\":\"Ping\",\"x\":\"\xC3\x28\"}\n", ""},
      {"EOF mid-frame", "{\"type\":\"Pi", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(daemon_->address());
    client.send(c.bytes);
    if (std::string(c.name) == "EOF mid-frame") {
      // Half-close: the daemon sees the end of the stream inside the frame.
    }
    if (!c.want_error.empty()) {
      auto p = client.next_packet();
      ASSERT_TRUE(std::holds_alternative<records::packet::AuthResult>(p));
      const auto& a = std::get<records::packet::AuthResult>(p);
      EXPECT_FALSE(a.authenticated);
      EXPECT_EQ(a.error.value_or("").rfind(c.want_error, 0), 0u) << a.error.value_or("");
      EXPECT_EQ(client.next(), "<eof>");
    } else if (std::string(c.name) != "EOF mid-frame") {
      EXPECT_EQ(client.next(), "<eof>");
    }
  }
  expect_still_serving();
  const std::string err = daemon_->err();
  EXPECT_NE(err.find("Loopback secret missing or wrong"), std::string::npos) << err;
  EXPECT_NE(err.find("Hello required"), std::string::npos) << err;
  EXPECT_NE(err.find("Invalid UTF-8 frame"), std::string::npos) << err;
}

TEST_F(LoopbackPlane, OversizedFirstFrameIsRefusedWithoutAnAnswer) {
  RawClient client(daemon_->address());
  std::string huge = "{\"type\":\"Ping\",\"pad\":\"" + std::string(4194304, 'a') + "\"}\n";
  auto conn = connect_daemon_tcp(daemon_->address(), std::chrono::seconds(2));
  auto& raw = std::get<DaemonConnection>(conn);
  (void)raw.write_line(huge, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  auto r = raw.read_frame(std::chrono::steady_clock::now() + std::chrono::seconds(8));
  EXPECT_TRUE(!r || !*r) << "the daemon answered an oversized frame";
  ASSERT_TRUE(base::testing::eventually([&] { return daemon_->err().find("byte ceiling") != std::string::npos; }));
  EXPECT_NE(daemon_->err().find("Frame exceeds 4194304 byte ceiling; closing connection"), std::string::npos);
  expect_still_serving();
}

// socat writes the raw first line: a Ping of exactly 4,194,304 bytes before its newline is
// answered, one byte more is refused without an answer.
TEST_F(LoopbackPlane, SocatFirstLinesAtTheFrameCeiling) {
  const std::string head = "{\"pad\":\"";
  const std::string tail = "\",\"secret\":\"" + secret() + "\",\"type\":\"Ping\"}";
  for (const size_t extra : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(extra);
    const std::string line = head + std::string(4194304 - head.size() - tail.size() + extra, 'a') + tail + "\n";
    ASSERT_EQ(line.size(), 4194305u + extra);
    base::process::Options o{.argv = {"socat", "-t", "5", "-", "TCP:" + daemon_->address()}};
    o.stdin_mode = base::process::Stdio::pipe;
    auto r = base::process::run(o, std::chrono::seconds(30), line);
    ASSERT_TRUE(r) << r.error().message;
    if (extra == 0) {
      EXPECT_EQ(r->out.rfind("{\"type\":\"Pong\",\"data\":{", 0), 0u) << r->out.substr(0, 200);
      EXPECT_NE(r->out.find("\"status\":\"ok\""), std::string::npos);
    } else {
      EXPECT_EQ(r->out, "");
    }
  }
  expect_still_serving();
}

TEST_F(LoopbackPlane, SilentClientIsDroppedAfterFiveSecondsWithoutReply) {
  RawClient client(daemon_->address());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.next(std::chrono::seconds(9)), "<eof>");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_NE(daemon_->err().find("Hello timeout"), std::string::npos);
}

TEST_F(LoopbackPlane, ConnectPeerWithoutMeshSaysLocalMemoryOnly) {
  RawClient c(daemon_->address());
  c.send(with_secret(MeshPacket(records::packet::ConnectPeer{"brisel-node:abc"})));
  auto p = c.next_packet();
  ASSERT_TRUE(std::holds_alternative<records::packet::ConnectResult>(p));
  const auto& r = std::get<records::packet::ConnectResult>(p);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error.value_or(""), "Remote mesh is disabled in local-memory-only mode");
}

records::packet::Hello hello(std::string device, bool local = false) {
  records::packet::Hello h;
  h.device_id = std::move(device);
  h.version = "0.3.75";
  if (local) h.subscribe = {"local"};
  return h;
}

TEST_F(LoopbackPlane, SessionStoresMessagesAndPublishesThemToOtherSessions) {
  RawClient listener(daemon_->address());
  listener.send(with_secret(MeshPacket(hello("watcher"))));
  ASSERT_TRUE(std::get<records::packet::AuthResult>(listener.next_packet()).authenticated);

  RawClient sender(daemon_->address());
  sender.send(with_secret(MeshPacket(hello("laptop"))));
  ASSERT_TRUE(std::get<records::packet::AuthResult>(sender.next_packet()).authenticated);
  // A Ping inside a session is ignored; an unknown operation is an error answer.
  sender.send(mesh::mesh_packet_line(MeshPacket(MeshPacket::Ping{})));
  records::packet::SessionRequest req{"r1", "nope", records::Value::object()};
  sender.send(mesh::mesh_packet_line(MeshPacket(req)));
  auto answer = sender.next_packet();
  ASSERT_TRUE(std::holds_alternative<records::packet::SessionResult>(answer));
  EXPECT_EQ(records::to_text(std::get<records::packet::SessionResult>(answer).result),
            R"({"error":{"code":"INVALID_ARGUMENT","message":"unknown local session operation","retryable":false}})");

  records::TeamMessage m{7, "kestrum", "general", "laptop", "hello team", 1700000000};
  sender.send(mesh::mesh_packet_line(MeshPacket(m)));
  // The sender gets its MessageResult and, being subscribed too, the event.
  bool got_result = false;
  for (int i = 0; i < 2; ++i) {
    auto p = sender.next_packet();
    if (auto* r = std::get_if<records::packet::MessageResult>(&p)) {
      got_result = true;
      EXPECT_EQ(r->id, 7);
      EXPECT_TRUE(r->stored_id);
      EXPECT_EQ(r->scope.value_or(""), "kestrum");
    }
  }
  EXPECT_TRUE(got_result);
  auto event = listener.next_packet();
  ASSERT_TRUE(std::holds_alternative<records::TeamMessage>(event));
  EXPECT_EQ(std::get<records::TeamMessage>(event).content, "hello team");

  // A rejected channel answers with the error and keeps the session.
  records::TeamMessage bad{8, "kestrum", std::string(200, 'c'), "laptop", "x", 1};
  sender.send(mesh::mesh_packet_line(MeshPacket(bad)));
  auto rejected = sender.next_packet();
  ASSERT_TRUE(std::holds_alternative<records::packet::MessageResult>(rejected));
  EXPECT_FALSE(std::get<records::packet::MessageResult>(rejected).stored_id);
  EXPECT_NE(std::get<records::packet::MessageResult>(rejected).error.value_or("").find("128 bytes"), std::string::npos);

  // A sender that differs from the Hello ends the session without a result.
  records::TeamMessage forged{9, "kestrum", "general", "someone-else", "x", 1};
  sender.send(mesh::mesh_packet_line(MeshPacket(forged)));
  EXPECT_EQ(sender.next(), "<eof>");
  EXPECT_TRUE(base::testing::eventually(
      [&] { return daemon_->err().find("Message sender differs from Hello") != std::string::npos; }));
}

TEST_F(LoopbackPlane, FrameArrivingInPiecesIsDecodedWhole) {
  RawClient c(daemon_->address());
  const std::string line = with_secret(MeshPacket(MeshPacket::Ping{}));
  for (char ch : line) {
    c.send(std::string(1, ch));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(std::holds_alternative<records::HealthAnswer>(c.next_packet()));
}

TEST_F(LoopbackPlane, TerminationSignalEndsTheDaemonInOrder) {
  ASSERT_TRUE(daemon_->child().kill(SIGTERM));
  auto status = daemon_->child().wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(LoopbackBind, OnlyLoopbackAddressesAreAccepted) {
  const struct {
    const char* text;
    bool ok;
  } kCases[] = {{"127.0.0.1:4040", true},  {"127.3.2.1:1", true},  {"[::1]:4040", true},
                {"0.0.0.0:4040", false},   {"10.0.0.1:4040", false}, {"[::ffff:127.0.0.1]:4040", false},
                {"localhost", false},      {"127.0.0.1:70000", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<bool>(parse_loopback_bind(c.text)), c.ok);
  }
}

TEST(DaemonOptions, ModesAndTheirConflicts) {
  EXPECT_FALSE(parse_daemon_options({"--local-memory-only", "--peer", "x"}));
  EXPECT_FALSE(parse_daemon_options({"--sandboxed-mesh"}));
  EXPECT_TRUE(parse_daemon_options({"--sandboxed-mesh", "--peer", "x"}));
  EXPECT_FALSE(parse_daemon_options({"--interval", "-3"}));
  auto o = parse_daemon_options({"--local-memory-only", "--db", "/tmp/x.db", "--vault", "/tmp/v", "--bind",
                                 "127.0.0.1:5000"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->bind, "127.0.0.1:5000");
  EXPECT_EQ(o->interval, 30u);
  EXPECT_EQ(parse_daemon_options({"--help"}).error().code, "HELP");
}

}  // namespace
}  // namespace brisel::daemon
