#include "base/http/client.hpp"
#include "base/http/server.hpp"
#include "raw_socket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace base::http;
using namespace std::chrono_literals;

namespace {

// A one-shot gate a test opens to let a blocked handler go on.
class Gate {
 public:
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds t = 5s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, t, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.body_limit = 1024;
    options_.stop_grace = 2s;
  }
  void start() {
    server_ = std::make_unique<Server>(options_);
    server_->route("GET", "/health", [](const Request&) { return Response::json(200, R"({"ok":true})"); });
    server_->route("POST", "/echo", [](const Request& r) {
      Response res = Response::text(200, r.method + " " + r.target + " " + r.body);
      res.headers.set("X-Query", r.query);
      return res;
    });
    server_->route("*", "/any", [](const Request& r) { return Response::text(200, r.method); });
    server_->route("GET", "/files/*", [](const Request& r) { return Response::text(200, r.path); });
    server_->route("GET", "/throw", [](const Request&) -> Response { throw std::runtime_error("boom"); });
    server_->route_stream("GET", "/events", [this](const Request&, ResponseStream& out) {
      out.start_sse();
      out.send_event("first", "1");
      gate_.wait();
      out.send_event("second", "2");
    });
    server_->route_stream("GET", "/drop", [](const Request&, ResponseStream& out) {
      out.start_sse();
      out.send_event("", "partial");
      out.drop();
    });
    server_->route_stream("GET", "/slow", [this](const Request&, ResponseStream& out) {
      slow_started_.set_value();
      std::this_thread::sleep_for(300ms);  // a handler that does not watch for stop()
      out.respond(Response::text(200, "slow done"));
    });
    server_->route_stream("GET", "/forever", [](const Request&, ResponseStream& out) {
      out.wait_for(60s);  // returns early when the server stops
      out.respond(Response::text(503, "stopping"));
    });
    auto port = server_->start();
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
  }

  ServerOptions options_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  Gate gate_;
  std::promise<void> slow_started_;
};

TEST_F(ServerTest, BindsLoopbackOnAnEphemeralPort) {
  start();
  EXPECT_NE(port_, 0);
  EXPECT_EQ(server_->port(), port_);
  auto again = server_->start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "already_started");
}

TEST_F(ServerTest, Routes) {
  start();
  const struct {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* body_has;
  } kCases[] = {
      {"exact path", "GET", "/health", 200, "\"ok\""},
      {"query kept apart", "POST", "/echo?a=1", 200, "POST /echo?a=1"},
      {"any method", "DELETE", "/any", 200, "DELETE"},
      {"prefix route", "GET", "/files/a/b.txt", 200, "/files/a/b.txt"},
      {"unknown path", "GET", "/nope", 404, "not_found"},
      {"known path, other method", "POST", "/health", 405, "method_not_allowed"},
      {"handler throws", "GET", "/throw", 500, "boom"},
  };
  Client client("127.0.0.1", port_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientRequest req;
    req.method = c.method;
    req.target = c.target;
    auto r = client.request(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->body.find(c.body_has), std::string::npos) << r->body;
  }
  auto echo = client.post("/echo?x=y", "hello");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->headers.get("x-query"), "x=y");
}

TEST_F(ServerTest, HeadGetsHeadersWithoutBody) {
  start();
  RawSocket s(port_);
  ASSERT_TRUE(s.send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = s.read_until("\"ok\"");
  // The HEAD answer announces the body's length but carries none: the next bytes are the
  // GET's status line.
  auto first = got.find("HTTP/1.1 200");
  auto second = got.find("HTTP/1.1 200", first + 1);
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_NE(got.substr(first, second - first).find("Content-Length: 11"), std::string::npos) << got;
  EXPECT_EQ(got.substr(first, second - first).find("\"ok\""), std::string::npos) << got;
}

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  start();
  RawSocket s(port_);
  std::string three;
  for (int i = 0; i < 3; ++i) three += "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(s.send(three));  // pipelined
  auto count = [](const std::string& got) {
    std::size_t n = 0;
    for (auto at = got.find("{\"ok\":true}"); at != std::string::npos; at = got.find("{\"ok\":true}", at + 1)) ++n;
    return n;
  };
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (count(got) < 3 && std::chrono::steady_clock::now() < deadline) got += s.read_until("}", 100ms);
  EXPECT_EQ(count(got), 3u) << got;

  // Connection: close is honoured.
  RawSocket c(port_);
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string closed = c.read_all();  // returns when the server closes
  EXPECT_NE(closed.find("Connection: close"), std::string::npos) << closed;
}

TEST_F(ServerTest, ClientReconnectsAfterTheServerClosedAnIdleConnection) {
  options_.idle_timeout = 100ms;
  start();
  Client client("127.0.0.1", port_);
  ASSERT_TRUE(client.get("/health"));
  std::this_thread::sleep_for(300ms);  // the server drops the idle connection
  auto r = client.get("/health");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, BodyLimit) {
  start();
  Client client("127.0.0.1", port_);
  auto fits = client.post("/echo", std::string(1000, 'a'));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);

  auto over = client.post("/echo", std::string(5000, 'a'));
  ASSERT_TRUE(over) << over.error().message;
  EXPECT_EQ(over->status, 413);
  EXPECT_NE(over->body.find("request_too_large"), std::string::npos);

  // A declared length over the limit is refused before the body is sent.
  RawSocket s(port_);
  ASSERT_TRUE(s.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"));
  EXPECT_NE(s.read_all().find("413"), std::string::npos);

  // Chunked bodies count too.
  RawSocket chunked(port_);
  std::string req = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 5; ++i) req += "190\r\n" + std::string(400, 'b') + "\r\n";
  req += "0\r\n\r\n";
  chunked.send(req);
  EXPECT_NE(chunked.read_all().find("413"), std::string::npos);
}

TEST_F(ServerTest, EventsArriveOneByOneAsTheyAreSent) {
  start();
  Client client("127.0.0.1", port_);
  auto reader = client.open_stream(ClientRequest{"GET", "/events", {}, "", ""});
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ((*reader)->status(), 200);
  EXPECT_EQ((*reader)->headers().get("content-type"), "text/event-stream");
  // The handler is blocked before the second event: the first must be here already.
  auto first = (*reader)->next_event();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->event, "first");
  EXPECT_EQ((*first)->data, "1");
  gate_.open();
  auto second = (*reader)->next_event();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->event, "second");
  auto end = (*reader)->next_event();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  reader->reset();
  // The connection stays usable after a finished stream.
  auto r = client.get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, DroppedStreamIsAnErrorNotAnEnd) {
  start();
  Client client("127.0.0.1", port_);
  auto reader = client.open_stream(ClientRequest{"GET", "/drop", {}, "", ""});
  ASSERT_TRUE(reader);
  auto first = (*reader)->next_event();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->data, "partial");
  auto next = (*reader)->next_event();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code, "closed");
}

TEST_F(ServerTest, ClientTimesOutOnASlowAnswer) {
  start();
  ClientOptions o;
  o.timeout = 100ms;
  Client client("127.0.0.1", port_, o);
  auto r = client.get("/slow");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "timeout");
}

TEST_F(ServerTest, ClientReportsARefusedConnection) {
  start();
  std::uint16_t port = port_;
  server_->stop();
  Client client("127.0.0.1", port);
  auto r = client.get("/health");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "connect_failed");
}

TEST_F(ServerTest, StopLetsARequestInProgressFinish) {
  start();
  auto answer = std::async(std::launch::async, [this] { return Client("127.0.0.1", port_).get("/slow"); });
  slow_started_.get_future().wait();
  RawSocket idle(port_);  // an idle keep-alive connection must not hold stop() up
  ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  idle.read_until("\"ok\"");
  auto t0 = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "slow done");
  EXPECT_EQ(r->headers.get("connection"), "close");
  EXPECT_EQ(idle.read_all(500ms), "");  // closed, nothing more
}

TEST_F(ServerTest, StopWakesAWaitingHandler) {
  start();
  auto answer = std::async(std::launch::async, [this] { return Client("127.0.0.1", port_).get("/forever"); });
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 503);
}

// At the limit a new connection takes the place of the oldest one waiting for its next
// request; when every connection is busy, the new one is closed at once.
TEST_F(ServerTest, ConnectionsOverTheLimitReplaceIdleOnesOrAreClosedAtOnce) {
  options_.max_connections = 2;
  start();
  RawSocket a(port_), b(port_);
  ASSERT_TRUE(a.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(a.read_until("\"ok\"").find("200"), std::string::npos);
  EXPECT_NE(b.read_until("\"ok\"").find("200"), std::string::npos);
  RawSocket third(port_);
  third.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(third.read_until("\"ok\"").find("200"), std::string::npos);
  EXPECT_EQ(a.read_all(1s), "");  // the oldest idle connection was closed for it
  a.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.read_all(300ms), "");
  ASSERT_TRUE(b.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(b.read_until("\"ok\"").find("200"), std::string::npos);

  // Both places busy: a third connection is turned away without an answer.
  ASSERT_TRUE(b.send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(third.send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
  RawSocket fourth(port_);
  fourth.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(fourth.read_all(1s), "");
}

TEST(ServerBind, TakenPortIsAnError) {
  Server first;
  auto port = first.start();
  ASSERT_TRUE(port);
  ServerOptions o;
  o.port = *port;
  Server second(o);
  auto r = second.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "bind_failed");
}

}  // namespace
