// The remote browser service against a loopback fake of its endpoint: token lookup, the
// request body per mode, replies and their failures, and web_fetch's routing to it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <mutex>

#include "app/command/command_failure.hpp"
#include "app/settings/keychain.hpp"
#include "base/http/server.hpp"
#include "base/tests/test_support.hpp"
#include "remote_fetch.hpp"
#include "web_tools.hpp"

using namespace velinto::native;
namespace json = boost::json;

namespace {

std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

class RemoteFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    velinto::settings::VelintoKeychain::useStore(velinto::settings::makeFileSecretStore(dir_.path() / "keys"));
    for (const char* v : {"KESTRUM_MCP_KEY", "BROWSER_MCP_KEY", "KESTRUM_BROWSER_TOKEN"}) ::unsetenv(v);
    server_.route("POST", "/v1/fetch", [this](const base::http::Request& r) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(r.body);
      auth_ = std::string(r.headers.get("Authorization").value_or(""));
      return base::http::Response{status_, {{"Content-Type", "application/json"}}, reply_};
    });
    ASSERT_TRUE(server_.start());
    ::setenv("KESTRUM_BROWSER_ENDPOINT", ("http://127.0.0.1:" + std::to_string(server_.port()) + "/v1/fetch").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KESTRUM_BROWSER_ENDPOINT");
    for (const char* v : {"KESTRUM_MCP_KEY", "BROWSER_MCP_KEY", "KESTRUM_BROWSER_TOKEN"}) ::unsetenv(v);
  }
  void reply(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    reply_ = std::move(body);
  }
  NativeWebTools::Request request(const std::string& mode = "fast") {
    NativeWebTools::Request r;
    r.url = "https://example.com/page";
    r.mode = mode;
    return r;
  }

  base::testing::ScopedTempDir dir_{"remote-fetch"};
  base::http::Server server_;
  std::mutex mutex_;
  int status_ = 200;
  std::string reply_ = "{}";
  std::vector<std::string> bodies_;
  std::string auth_;
};

TEST_F(RemoteFetch, TokenSourcesInOrder) {
  ::setenv("KESTRUM_MCP_KEY", "not-a-token", 1);
  ::setenv("BROWSER_MCP_KEY", "kbt_second\n", 1);
  EXPECT_EQ(NativeWebTools::resolveRemoteToken(), "kbt_second");
  ::setenv("KESTRUM_MCP_KEY", "  kbt_first ", 1);
  EXPECT_EQ(NativeWebTools::resolveRemoteToken(), "kbt_first");
  ::unsetenv("KESTRUM_MCP_KEY");
  ::unsetenv("BROWSER_MCP_KEY");
  ASSERT_TRUE(velinto::settings::VelintoKeychain::saveKey("browser-mcp", "kbt_from_keychain", std::nullopt));
  EXPECT_EQ(NativeWebTools::resolveRemoteToken(), "kbt_from_keychain");
}

TEST_F(RemoteFetch, RequestBodiesByMode) {
  struct Case {
    std::string mode;
    int waitMs;
    bool residential;
    std::string sent;
  } cases[] = {
      {"remote", 0, false, R"({"url":"https://example.com/page","format":"markdown","mode":"auto"})"},
      {"stealthy", 250, true,
       R"({"url":"https://example.com/page","format":"markdown","mode":"chromium","wait_ms":250,"residential":true})"},
      {"camoufox", 0, false, R"({"url":"https://example.com/page","format":"markdown","mode":"camoufox"})"},
      {"http", 0, false, R"({"url":"https://example.com/page","format":"markdown","mode":"http"})"},
  };
  for (const auto& c : cases) {
    auto r = request(c.mode);
    r.waitMs = c.waitMs;
    r.residential = c.residential;
    EXPECT_EQ(json::parse(NativeWebTools::remoteRequestBody(r)), json::parse(c.sent)) << c.mode;
  }
}

TEST_F(RemoteFetch, RepliesAndFailures) {
  reply(200, R"({"content":"# Page"})");
  auto page = NativeWebTools::fetchRemote(request(), "kbt_x");
  EXPECT_EQ(auth_, "Bearer kbt_x");
  EXPECT_EQ(page.url, "https://example.com/page");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.engine, "remote:camoufox");
  EXPECT_EQ(page.format, "markdown");
  EXPECT_FALSE(page.truncated);

  std::string thumbs;
  for (int i = 0; i < 24'001; ++i) thumbs += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  reply(200, json::serialize(json::object{{"content", thumbs}, {"engine", "chromium"}, {"status", 203}}));
  page = NativeWebTools::fetchRemote(request(), "kbt_x");
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.text.size(), 24'000u * 8);
  EXPECT_EQ(page.engine, "remote:chromium");
  EXPECT_EQ(page.status, 203);

  const std::string host = "127.0.0.1";
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {200, "not json", host + ": HTTP 200"},
      {503, R"({"error":"upstream blocked","content":"x"})", host + ": upstream blocked"},
      {200, R"({"content":"x","status":"200"})", host + ": HTTP 200"},  // a field of the wrong type spoils the record
      {404, "{}", host + ": HTTP 404"},
  };
  for (const auto& c : cases) {
    reply(c.status, c.body);
    EXPECT_EQ(failureOf([&] { NativeWebTools::fetchRemote(request(), "kbt_x"); }), c.error) << c.body;
  }
  ::setenv("KESTRUM_BROWSER_ENDPOINT", "http://browser.example/v1/fetch", 1);  // the token would travel in the clear
  EXPECT_EQ(failureOf([&] { NativeWebTools::fetchRemote(request(), "kbt_x"); }),
            "browser.example: the browser endpoint must be https, so the browser token is not sent.");
}

TEST_F(RemoteFetch, WebFetchRoutesToTheService) {
  EXPECT_EQ(failureOf([] { NativeWebTools::execute("web_fetch", R"({"url":"https://example.com","residential":true})"); }),
            "Remote 127.0.0.1 requires a browser token (KESTRUM_MCP_KEY or Keychain provider 'browser-mcp').");
  ::setenv("KESTRUM_MCP_KEY", "kbt_x", 1);
  reply(200, R"({"content":"Rendered","url":"https://example.com/final"})");
  auto r = NativeWebTools::execute("web_fetch", R"({"url":"https://example.com","proxy_country":"it"})");
  EXPECT_FALSE(r.isError);
  EXPECT_NE(r.text.find("Engine: remote:camoufox"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("URL: https://example.com/final"), std::string::npos) << r.text;
  EXPECT_NE(bodies_.back().find(R"("proxy_country":"it")"), std::string::npos);

  reply(200, R"({"content":"x","url":"file:///etc/passwd"})");
  EXPECT_EQ(failureOf([] { NativeWebTools::execute("web_fetch", R"({"url":"https://example.com","mode":"remote"})"); }),
            "Browser returned a non-HTTP(S) final URL.");

  // After the headless browser, the service is tried; when it fails too, camoufox reports
  // the headless browser's failure and never falls back to the direct fetch.
  reply(502, R"({"error":"down"})");
  EXPECT_EQ(failureOf([] { NativeWebTools::execute("web_fetch", R"({"url":"https://example.com","mode":"camoufox"})"); }),
            "The headless browser is not available in this build. Use web_fetch in mode fast or http.");
}

}  // namespace
