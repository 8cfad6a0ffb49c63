#include "engine/skills/authority_client.hpp"

#include "base/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brisel::skills {
namespace {

using namespace std::chrono_literals;

// A loopback authority: a plain answer, a redirect to it, an echo and a slow answer.
class AuthorityServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("GET", "/epochs", [this](const base::http::Request& r) {
      ++epochs_hits_;
      auto proof = r.headers.get("DPoP");
      return base::http::Response::text(200, "epochs for " + std::string(proof.value_or("nobody")));
    });
    server_.route("GET", "/moved", [](const base::http::Request&) {
      base::http::Response r = base::http::Response::text(302, "moved");
      r.headers.set("Location", "/epochs");
      return r;
    });
    server_.route("POST", "/echo", [](const base::http::Request& r) { return base::http::Response::text(201, r.body); });
    server_.route_stream("GET", "/slow", [](const base::http::Request&, base::http::ResponseStream& out) {
      out.wait_for(5s);
      out.respond(base::http::Response::text(200, "late"));
    });
    auto port = server_.start();
    ASSERT_TRUE(port.ok());
    base_ = "http://127.0.0.1:" + std::to_string(*port);
  }

  base::http::Server server_;
  std::string base_;
  std::atomic<int> epochs_hits_{0};
};

TEST_F(AuthorityServer, SendsRequestsAndReturnsEveryStatusAsAnAnswer) {
  auto client = make_authority_client(kAuthorityClientSettings);
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto got = (*client)->send({.url = base_ + "/epochs", .headers = {"DPoP: proof-1"}});
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "epochs for proof-1");

  auto posted = (*client)->send({.method = "POST", .url = base_ + "/echo", .body = std::string("{\"a\":1}")});
  ASSERT_TRUE(posted.ok());
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, "{\"a\":1}");

  auto missing = (*client)->send({.url = base_ + "/nothing"});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(AuthorityServer, RedirectIsNotFollowed) {
  auto client = authority_http_client();
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto got = (*client)->send({.url = base_ + "/moved", .headers = {"DPoP: secret-proof"}});
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->body, "moved");
  EXPECT_EQ(epochs_hits_.load(), 0);  // the proof never reached the redirect's target
}

TEST_F(AuthorityServer, OnlyHttpAndHttpsAreSpoken) {
  auto client = authority_http_client();
  ASSERT_TRUE(client.ok());
  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x"}) {
    SCOPED_TRACE(url);
    auto got = (*client)->send({.url = url});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, "IO_ERROR");
    EXPECT_EQ(got.error().message.rfind("authority request failed: ", 0), 0u);
  }
}

TEST_F(AuthorityServer, RequestTimeOutEndsASlowAnswer) {
  EXPECT_EQ(kAuthorityClientSettings.connect_timeout, 15s);
  EXPECT_EQ(kAuthorityClientSettings.request_timeout, 60s);
  auto client = make_authority_client({.connect_timeout = 15s, .request_timeout = 300ms});
  ASSERT_TRUE(client.ok());
  const auto start = std::chrono::steady_clock::now();
  auto got = (*client)->send({.url = base_ + "/slow"});
  ASSERT_FALSE(got.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_NE(got.error().message.find("timed out"), std::string::npos) << got.error().message;
}

TEST(AuthorityClient, ProcessWideClientIsBuiltOnceForRacingThreads) {
  std::vector<const AuthorityClient*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      auto c = authority_http_client();
      seen[i] = c ? c->get() : nullptr;
    });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const auto* c : seen) EXPECT_EQ(c, seen[0]);
}

TEST(AuthorityClient, AFailedBuildStandsForEveryLaterUse) {
  std::atomic<int> builds{0};
  LazyAuthorityClient lazy([&]() -> AuthorityClientResult {
    ++builds;
    std::this_thread::sleep_for(50ms);  // let the other threads arrive while building
    return base::Error{"IO_ERROR", "authority client: no TLS backend"};
  });
  std::vector<std::string> texts(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < texts.size(); ++i)
    threads.emplace_back([&, i] {
      auto c = lazy.get();
      texts[i] = c ? "built" : c.error().message;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (const auto& t : texts) EXPECT_EQ(t, "authority client: no TLS backend");
  EXPECT_EQ(lazy.get().error().message, "authority client: no TLS backend");
  EXPECT_EQ(builds.load(), 1);  // no retry within the process

  LazyAuthorityClient throwing([]() -> AuthorityClientResult { throw std::runtime_error("bad_alloc"); });
  EXPECT_EQ(throwing.get().error().message, "authority client: bad_alloc");
  EXPECT_EQ(throwing.get().error().message, "authority client: bad_alloc");
}

}  // namespace
}  // namespace brisel::skills
