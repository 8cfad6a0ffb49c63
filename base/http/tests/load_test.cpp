// The server under connection floods, in a child process with a lowered open-file limit:
// hundreds of idle connections neither end it nor lock other clients out, one address
// cannot hold more than its share, and a connection that never speaks is closed soon.
#include "base/process.hpp"
#include "raw_socket.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class LoadServer {
 public:
  LoadServer(int nofile, int head_timeout_ms, int per_peer) {
    base::process::Options o;
    o.argv = {std::string(VELINTO_BIN_DIR) + "/base_http_load_server", std::to_string(nofile),
              std::to_string(head_timeout_ms), std::to_string(per_peer)};
    o.stdin_mode = base::process::Stdio::pipe;
    auto child = base::process::spawn(o);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      auto more = child_->read_output(100ms, [&](base::process::Stream s, std::string_view d) {
        (s == base::process::Stream::out ? out_ : err_).append(d);
      });
      if (!more || !*more) break;
    }
    if (out_.rfind("PORT=", 0) != 0) {
      ADD_FAILURE() << "no port: " << out_ << err_;
      return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(out_.substr(5)));
    cap_ = std::stoul(out_.substr(out_.find("CAP=") + 4));
  }
  ~LoadServer() {
    if (child_) child_->terminate(1s);
  }
  std::uint16_t port() const { return port_; }
  std::size_t cap() const { return cap_; }
  bool alive() { return child_ && !child_->try_wait(); }
  std::string err() {
    (void)child_->read_output(0ms, [&](base::process::Stream, std::string_view d) { err_.append(d); });
    return err_;
  }

 private:
  std::optional<base::process::Child> child_;
  std::string out_, err_;
  std::uint16_t port_ = 0;
  std::size_t cap_ = 0;
};

// A GET /ping on a fresh connection, answered within `wait`.
bool ping(std::uint16_t port, std::chrono::milliseconds wait = 10000ms) {
  RawSocket s(port);
  if (!s.ok() || !s.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
  return s.read_until("pong", wait).find("pong") != std::string::npos;
}

TEST(HttpServerLoad, IdleFloodUnderALowFileLimitNeitherEndsNorStarvesTheServer) {
  // 256 files: room for 48 connections of 4 descriptors after the reserve of 64.
  LoadServer server(256, 60000, 1000);
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.cap(), 48u);
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (int i = 0; i < 400; ++i) idle.push_back(std::make_unique<RawSocket>(server.port()));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server.alive()) << server.err();
  // Every new client gets in at once, taking the place of an idle connection.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ping(server.port())) << i;
  idle.clear();
  EXPECT_TRUE(ping(server.port()));
  EXPECT_TRUE(server.alive());
}

TEST(HttpServerLoad, OneAddressHoldsAtMostItsShare) {
  LoadServer server(1024, 60000, 8);
  ASSERT_NE(server.port(), 0);
  std::vector<std::unique_ptr<RawSocket>> from_two;
  for (int i = 0; i < 40; ++i) from_two.push_back(std::make_unique<RawSocket>(server.port(), "127.0.0.2"));
  std::this_thread::sleep_for(500ms);
  int open = 0;
  for (auto& s : from_two) {
    pollfd p{s->fd(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0) ++open;  // nothing to read and not hung up: still open
  }
  EXPECT_LE(open, 8);
  EXPECT_GE(open, 1);
  // Another address is not affected.
  EXPECT_TRUE(ping(server.port()));
}

TEST(HttpServerLoad, ASilentConnectionIsClosedAfterTheHeadDeadline) {
  LoadServer server(1024, 300, 64);
  ASSERT_NE(server.port(), 0);
  RawSocket silent(server.port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.read_all(5000ms), "");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3000ms);
  // A client that speaks in time is served.
  EXPECT_TRUE(ping(server.port()));
}

}  // namespace
