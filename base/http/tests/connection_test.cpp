// What a handler learns about its connection: the peer's address, whether the client is
// still there while the handler works, a service's own answer to an oversized body, and a
// stream whose headers leave together with the first data.
#include "base/http/client.hpp"
#include "base/http/server.hpp"
#include "raw_socket.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

using namespace base::http;
using namespace std::chrono_literals;

namespace {

class HttpConnectionTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    server_ = std::make_unique<Server>(options);
    server_->route("GET", "/peer", [](const Request& r) {
      return Response::text(200, r.peer_address + " " + std::to_string(r.peer_port));
    });
    server_->route("POST", "/echo", [](const Request& r) { return Response::text(200, r.body); });
    // Waits up to 3 s for the client to leave and reports what it saw.
    server_->route_stream("GET", "/wait", [this](const Request&, ResponseStream& out) {
      auto deadline = std::chrono::steady_clock::now() + 3s;
      bool gone = false;
      while (!gone && std::chrono::steady_clock::now() < deadline) {
        gone = out.client_gone();
        if (!gone) std::this_thread::sleep_for(10ms);
      }
      gone_.set_value(gone);
      if (!gone) out.respond(Response::text(200, "still here"));
    });
    server_->route_stream("GET", "/quick-check", [](const Request&, ResponseStream& out) {
      out.respond(Response::text(200, out.client_gone() ? "gone" : "here"));
    });
    server_->route_stream("GET", "/stream", [](const Request&, ResponseStream& out) {
      out.start_with(200, {{"Content-Type", "text/event-stream"}}, "data: first\n\n");
      out.write("data: second\n\n");
    });
    auto port = server_->start();
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
  }

  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::promise<bool> gone_;
};

TEST_F(HttpConnectionTest, RequestsCarryThePeerAddress) {
  start();
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.3.4.5"}) {
    RawSocket s(port_, source);
    ASSERT_TRUE(s.ok()) << source;
    ASSERT_TRUE(s.send("GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto answer = s.read_all();
    EXPECT_NE(answer.find(std::string("\r\n\r\n") + source + " "), std::string::npos) << answer;
  }
}

TEST_F(HttpConnectionTest, HandlerNoticesAClientThatLeaves) {
  start();
  struct Case {
    const char* name;
    bool reset;
  };
  for (auto c : {Case{"orderly close", false}, Case{"reset", true}}) {
    gone_ = std::promise<bool>();
    auto seen = gone_.get_future();
    RawSocket s(port_);
    ASSERT_TRUE(s.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(100ms);  // the handler is waiting now
    auto left = std::chrono::steady_clock::now();
    s.close(c.reset);
    ASSERT_EQ(seen.wait_for(2s), std::future_status::ready) << c.name;
    EXPECT_TRUE(seen.get()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - left, 1s) << c.name;
  }
}

TEST_F(HttpConnectionTest, ClientThatStaysIsNotGone) {
  start();
  // A client that waits, even one that already sent its next request (pipelining), is
  // still there; the check reads nothing, so the next request is served normally.
  RawSocket s(port_);
  auto seen = gone_.get_future();
  ASSERT_TRUE(s.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\nGET /quick-check HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(seen.get());
  auto answer = s.read_all();
  EXPECT_NE(answer.find("still here"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nhere"), std::string::npos) << answer;
}

TEST_F(HttpConnectionTest, ServiceAnswersAnOversizedBodyItself) {
  ServerOptions options;
  options.body_limit = 100;
  std::mutex mutex;
  std::vector<Request> heads;
  options.body_too_large = [&](const Request& r) {
    std::lock_guard lock(mutex);
    heads.push_back(r);
    return Response::text(413, "too long for " + r.path);
  };
  start(options);
  Client client("127.0.0.1", port_);
  auto fits = client.post("/echo", std::string(100, 'a'));
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->status, 200);

  auto over = client.post("/echo", std::string(101, 'a'));
  ASSERT_TRUE(over) << over.error().message;
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "too long for /echo");
  EXPECT_EQ(over->headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
  ASSERT_GE(heads.size(), 1u);
  auto r = heads[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.headers.get("content-length").value_or(""), "101");
  EXPECT_EQ(r.peer_address, "127.0.0.1");
  EXPECT_TRUE(r.body.empty());

  // A body far larger than the socket buffers: the client is still sending when the answer
  // is ready, and must get to read it rather than a reset connection.
  for (int i = 0; i < 3; ++i) {
    Client fresh("127.0.0.1", port_);
    auto huge = fresh.post("/echo", std::string(8u << 20, 'c'));
    ASSERT_TRUE(huge) << huge.error().message;
    EXPECT_EQ(huge->status, 413);
    EXPECT_EQ(huge->body, "too long for /echo");
  }

  // A chunked body without a declared length is cut off the same way.
  RawSocket s(port_);
  ASSERT_TRUE(s.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" +
                     std::string(0x80, 'b') + "\r\n0\r\n\r\n"));
  auto answer = s.read_all();
  EXPECT_NE(answer.find("413"), std::string::npos) << answer;
  EXPECT_NE(answer.find("too long for /echo"), std::string::npos) << answer;
}

TEST_F(HttpConnectionTest, StreamHeadersLeaveWithTheFirstData) {
  start();
  RawSocket s(port_);
  ASSERT_TRUE(s.send("GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto answer = s.read_all();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nd\r\ndata: first\n\n\r\ne\r\ndata: second\n\n\r\n0\r\n\r\n"), std::string::npos)
      << answer;

  // And a real client reads it as an ordinary event stream.
  Client client("127.0.0.1", port_);
  auto stream = client.open_stream(ClientRequest{"GET", "/stream", {}, ""});
  ASSERT_TRUE(stream) << stream.error().message;
  std::vector<std::string> data;
  while (true) {
    auto e = (*stream)->next_event();
    ASSERT_TRUE(e) << e.error().message;
    if (!*e) break;
    data.push_back((*e)->data);
  }
  EXPECT_EQ(data, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
