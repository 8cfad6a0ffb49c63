// Random, truncated and mangled requests must never crash or wedge the server.
#include "base/http/client.hpp"
#include "base/http/server.hpp"
#include "raw_socket.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

using namespace base::http;
using namespace std::chrono_literals;

namespace {

const std::string kValid =
    "POST /echo?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 13\r\n\r\n{\"a\":[1,2,3]}";
const std::string kChunked =
    "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";

TEST(ServerFuzz, BadBytesNeverBreakTheServer) {
  ServerOptions o;
  o.body_limit = 4096;
  o.idle_timeout = 500ms;
  Server server(o);
  server.route("POST", "/echo", [](const Request& r) { return Response::text(200, r.body); });
  server.route("GET", "/health", [](const Request&) { return Response::json(200, "{}"); });
  auto port = server.start();
  ASSERT_TRUE(port);

  std::mt19937 rng(20261217);
  auto send_and_close = [&](const std::string& bytes) {
    RawSocket s(*port);
    ASSERT_TRUE(s.ok());
    s.send(bytes);
    s.shutdown_write();
    std::string answer = s.read_all(1s);
    // Whatever came back is HTTP or nothing.
    if (!answer.empty()) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer.substr(0, 100);
    }
  };

  int sent = 0;
  for (const std::string& base : {kValid, kChunked}) {
    for (std::size_t cut = 0; cut < base.size(); ++cut) {  // every truncation
      send_and_close(base.substr(0, cut));
      ++sent;
    }
    for (int i = 0; i < 150; ++i) {  // random byte flips, inserts and deletions
      std::string m = base;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        std::size_t at = rng() % m.size();
        switch (rng() % 3) {
          case 0: m[at] = static_cast<char>(rng() % 256); break;
          case 1: m.insert(at, 1, static_cast<char>(rng() % 256)); break;
          default: m.erase(at, 1);
        }
      }
      send_and_close(m);
      ++sent;
    }
  }
  for (int i = 0; i < 100; ++i) {  // pure noise
    std::string noise(rng() % 600, '\0');
    for (auto& c : noise) c = static_cast<char>(rng() % 256);
    send_and_close(noise);
    ++sent;
  }
  // Oversized header lines and bogus lengths.
  send_and_close("GET / HTTP/1.1\r\nX-Big: " + std::string(200000, 'x') + "\r\n\r\n");
  send_and_close("POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n");
  send_and_close("POST /echo HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n");
  send_and_close("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n");

  Client client("127.0.0.1", *port);
  auto r = client.get("/health");
  ASSERT_TRUE(r) << r.error().message << " after " << sent << " bad requests";
  EXPECT_EQ(r->status, 200);
}

}  // namespace

namespace {

// A listener that answers each connection with the next canned byte string, then closes.
class CannedServer {
 public:
  explicit CannedServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (const auto& answer : answers_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);  // the request; its content does not matter
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~CannedServer() {
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::vector<std::string> answers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ClientFuzz, BrokenResponsesGiveErrorsNotCrashes) {
  const std::string kGood =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
      "f\r\ndata: {\"a\":1}\n\n\r\n0\r\n\r\n";  // 15 bytes in the chunk
  std::mt19937 rng(42);
  std::vector<std::string> answers;
  for (std::size_t cut = 0; cut < kGood.size(); ++cut) answers.push_back(kGood.substr(0, cut));
  for (int i = 0; i < 200; ++i) {
    std::string m = kGood;
    for (int e = 0; e < 3; ++e) m[rng() % m.size()] = static_cast<char>(rng() % 256);
    answers.push_back(m);
  }
  answers.push_back(kGood);
  CannedServer server(answers);
  ClientOptions o;
  o.timeout = 1s;
  std::vector<bool> clean(answers.size(), false);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    Client client("127.0.0.1", server.port(), o);  // a fresh connection for each answer
    auto reader = client.open_stream(ClientRequest{"GET", "/", {}, "", ""});
    if (!reader) continue;
    while (true) {
      auto e = (*reader)->next_event();
      if (!e || !*e) {
        clean[i] = e.ok();
        break;
      }
    }
  }
  // A response cut anywhere is an error, never a clean end; the intact one ends cleanly.
  for (std::size_t cut = 0; cut < kGood.size(); ++cut) EXPECT_FALSE(clean[cut]) << "cut at " << cut;
  EXPECT_TRUE(clean.back());
}

}  // namespace
