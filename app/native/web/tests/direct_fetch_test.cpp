// The direct fetch against loopback servers: redirects re-checked at every hop, the app's
// own services and metadata addresses refused, the body cap, charsets and HTML reduction.
#include <gtest/gtest.h>

#include "app/command/command_failure.hpp"
#include "base/http/server.hpp"
#include "direct_fetch.hpp"

using namespace velinto::native::web;
using base::http::Request;
using base::http::Response;

namespace {

std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const velinto::command::CommandFailure& e) {
    return e.message();
  }
  return "(no failure)";
}

Response page(int status, std::string type, std::string body) {
  Response r{status, {}, std::move(body)};
  if (!type.empty()) r.headers.set("Content-Type", type);
  return r;
}

Response redirect(const std::string& to) {
  Response r{302, {{"Location", to}}, ""};
  return r;
}

struct Site {
  base::http::Server server;
  std::string base;
  Site() {
    server.route("GET", "/html", [](const Request&) {
      return page(200, "text/html; charset=utf-8", "<p>One</p><p>Two &amp;lt; three</p><SCRIPT>x()</SCRIPT>");
    });
    server.route("GET", "/missing", [](const Request&) { return page(404, "text/html", "<h1>Not here</h1>"); });
    server.route("GET", "/json", [](const Request&) { return page(200, "application/json", R"({"a":"<b>"})"); });
    server.route("GET", "/latin1", [](const Request&) { return page(200, "text/plain", "caf\xE9"); });
    server.route("GET", "/huge", [](const Request&) {
      // 1,999,999 bytes of 'a', then a two-byte character across the 2,000,000-byte cap.
      return page(200, "text/plain", std::string(1'999'999, 'a') + "\xC3\xA9" + std::string(1'000'000, 'b'));
    });
    server.route("GET", "/to-html", [](const Request&) { return redirect("/html"); });
    server.route("GET", "/to-metadata", [](const Request&) { return redirect("http://169.254.169.254/latest/meta-data/"); });
    server.route("GET", "/to-model-host", [](const Request&) { return redirect("http://127.0.0.1:8129/v1/models"); });
    server.route("GET", "/to-file", [](const Request&) { return redirect("file:///etc/passwd"); });
    server.route("GET", "/loop", [](const Request&) { return redirect("/loop"); });
    base = "http://127.0.0.1:" + std::to_string(*server.start());
  }
};

}  // namespace

TEST(WebUrl, Acceptance) {
  const struct {
    const char* url;
    bool ok;
  } kCases[] = {{"https://example.com/a?b=c", true}, {"HTTP://example.com", true}, {"ftp://example.com", false},
                {"https://user:pw@example.com/", false}, {"https:///path", false},  {"/relative", false},
                {"https://exa mple.com", false},      {"https://example.com/\\x", false}, {"https://e.com/\xC2\xA0", false},
                {"", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(webURL(c.url).has_value(), c.ok);
  }
}

TEST(WebHtml, Reduction) {
  const struct {
    const char* name;
    std::string html, want;
  } kCases[] = {
      {"paragraphs", "<p>first</p><p>second</p>", "first\nsecond"},
      {"inline span", "a<span>b</span>c", "a b c"},
      {"script in capitals", "x<SCRIPT type=a>alert(1)</SCRIPT>y", "x y"},
      {"double escape", "x &amp;lt; y", "x < y"},
      {"numeric entity stays", "a&#160;b", "a&#160;b"},
      {"whitespace folded", "  a \t\xC2\xA0 b  \r\n\n  c ", "a b\nc"},
      {"prefix tags break lines", "a<pre>b</pre>c", "a\nb\nc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripHTMLToText(c.html), c.want);
  }
}

TEST(DirectFetch, PagesAndRedirects) {
  Site site;
  auto html = fetchDirectHTTP(site.base + "/to-html");
  EXPECT_EQ(html.url, site.base + "/html");
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.text, "One\nTwo < three");
  EXPECT_EQ(html.format, "text");
  EXPECT_EQ(html.engine, "http-native");
  auto missing = fetchDirectHTTP(site.base + "/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.text, "Not here");
  auto json = fetchDirectHTTP(site.base + "/json");
  EXPECT_EQ(json.format, "plain");
  EXPECT_EQ(json.text, R"({"a":"<b>"})");
  EXPECT_EQ(fetchDirectHTTP(site.base + "/latin1").text, "caf\xC3\xA9");
}

TEST(DirectFetch, BodyCapDropsTheCutCharacter) {
  Site site;
  DirectFetchOptions options;
  options.maxTextChars = 3'000'000;
  auto huge = fetchDirectHTTP(site.base + "/huge", options);
  EXPECT_EQ(huge.text, std::string(1'999'999, 'a'));  // not decoded as Latin-1
  EXPECT_FALSE(huge.truncated);
  auto capped = fetchDirectHTTP(site.base + "/huge");
  EXPECT_EQ(capped.text.size(), 24'000u);
  EXPECT_TRUE(capped.truncated);
}

TEST(DirectFetch, RefusedDestinations) {
  Site site;
  const struct {
    const char* path;
    std::string want;
  } kCases[] = {
      {"/to-metadata", "web_fetch does not fetch link-local or cloud metadata addresses (169.254.169.254)."},
      {"/to-model-host", "web_fetch does not fetch the app's own local services (127.0.0.1:8129)."},
      {"/to-file", "Provide an absolute HTTP(S) URL without embedded credentials."},
      {"/loop", "Too many redirects from " + site.base + "/loop."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(failureOf([&] { fetchDirectHTTP(site.base + c.path); }), c.want);
  }
  EXPECT_EQ(failureOf([] { fetchDirectHTTP("http://127.0.0.1:4040/health"); }),
            "web_fetch does not fetch the app's own local services (127.0.0.1:4040).");
  EXPECT_EQ(failureOf([] { fetchDirectHTTP("http://[fe80::1]/"); }),
            "web_fetch does not fetch link-local or cloud metadata addresses ([fe80::1]).");
  EXPECT_EQ(failureOf([] { fetchDirectHTTP("https://u:p@example.com/"); }),
            "Provide an absolute HTTP(S) URL without embedded credentials.");
}
