// The peer-session request of brisel's session verbs against a scripted daemon on a real
// loopback socket (it accepts Hello, reads the SessionRequest and answers as told), and
// against the real briseld.
#include "engine/daemon/tests/daemon_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace brisel::daemon {
namespace {

using records::MeshPacket;
using records::Value;

// One connection: AuthResult for the Hello, then `answer` of the request's id ("" sends
// nothing and waits for the client to go, "<close>" closes at once).
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(std::function<std::string(const std::string& id)> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& address() const { return address_; }

 private:
  static std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    (void)read_line(c);
    records::packet::AuthResult ok;
    ok.authenticated = true;
    const std::string auth = mesh::mesh_packet_line(MeshPacket(ok));
    (void)!::write(c, auth.data(), auth.size());
    auto request = mesh::decode_mesh_frame(read_line(c));
    const std::string id = request && std::holds_alternative<records::packet::SessionRequest>(*request)
                               ? std::get<records::packet::SessionRequest>(*request).id
                               : std::string();
    const std::string reply = answer_(id);
    if (reply == "<close>") {
      // Closed without an answer.
    } else if (reply.empty()) {
      char b;
      while (::read(c, &b, 1) > 0) {
      }
    } else {
      (void)!::write(c, reply.data(), reply.size());
    }
    ::close(c);
  }
  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  std::string address_;
  std::thread thread_;
};

std::string result_line(const std::string& id, const std::string& result_json) {
  return mesh::mesh_packet_line(MeshPacket(records::packet::SessionResult{id, *records::parse_value(result_json)}));
}

TEST(SessionRequest, ResultsAndTheirFailuresAreTyped) {
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> answer;
    std::string code, message;  // code "" means success
  } kCases[] = {
      {"catalog first",
       [](const std::string& id) {
         return mesh::mesh_packet_line(MeshPacket(records::packet::CatalogChanged{7})) +
                result_line(id, R"({"ok":false})");
       },
       "", ""},
      {"other id", [](const std::string&) { return result_line("another", "{}"); }, "PROTOCOL_ERROR",
       "unexpected daemon session response"},
      {"peer offline",
       [](const std::string& id) { return result_line(id, R"({"error":{"code":"PEER_OFFLINE","message":"gone"}})"); },
       "PEER_OFFLINE", "gone"},
      {"unknown code",
       [](const std::string& id) { return result_line(id, R"({"error":{"code":"DB_ERROR","message":"x"}})"); },
       "PEER_OPERATION_FAILED", "x"},
      {"plain error", [](const std::string& id) { return result_line(id, R"({"error":"text"})"); },
       "PEER_OPERATION_FAILED", "peer operation failed"},
      {"closed", [](const std::string&) { return std::string("<close>"); }, "IPC_CLOSED",
       "daemon closed before session response"},
      {"not a packet", [](const std::string&) { return std::string("{\"type\":\"Nope\"}\n"); }, "PROTOCOL_ERROR", ""},
      {"silent", [](const std::string&) { return std::string(); }, "IPC_TIMEOUT", "deadline has elapsed"},
  };
  base::testing::ScopedTempDir dir("session-request");
  const std::string db = (dir / "brisel.db").string();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedDaemon daemon(c.answer);
    auto r = session_request(daemon.address(), db, "list", Value::object(), std::chrono::milliseconds(500));
    if (c.code.empty()) {
      ASSERT_TRUE(std::holds_alternative<Value>(r)) << std::get<store::peer_session::Error>(r).message;
      EXPECT_EQ(records::to_text(std::get<Value>(r)), R"({"ok":false})");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<store::peer_session::Error>(r));
    const auto& e = std::get<store::peer_session::Error>(r);
    EXPECT_EQ(e.code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(e.message, c.message);
    }
  }
  auto down = session_request("127.0.0.1:1", db, "list", Value::object());
  ASSERT_TRUE(std::holds_alternative<store::peer_session::Error>(down));
  EXPECT_EQ(std::get<store::peer_session::Error>(down).code, "DAEMON_UNAVAILABLE");
}

TEST(SessionRequest, TheRealDaemonAnswersChecksWithoutAMeshNode) {
  base::testing::ScopedTempDir dir("session-request-real");
  std::filesystem::create_directories(dir / "home");
  const auto db = dir / "data" / "brisel.db";
  testing::DaemonProcess d(dir / "home", db, {"--local-memory-only"});
  Value input = Value::object();
  input.set("target_device_id", std::string(43, 'B'));
  auto r = session_request(d.address(), db.string(), "check", input);
  ASSERT_TRUE(std::holds_alternative<Value>(r)) << std::get<store::peer_session::Error>(r).message;
  EXPECT_EQ(records::to_text(std::get<Value>(r)), R"({"peer_online":false,"supported":true})");
  auto unknown = session_request(d.address(), db.string(), "nonsense", Value::object());
  ASSERT_TRUE(std::holds_alternative<store::peer_session::Error>(unknown));
  EXPECT_EQ(std::get<store::peer_session::Error>(unknown).code, "PEER_OPERATION_FAILED");
}

}  // namespace
}  // namespace brisel::daemon
