// web_fetch as the model calls it: argument checks, rendering, and a call through the
// native tool dispatcher to a loopback page.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/command/command_failure.hpp"
#include "base/http/server.hpp"
#include "tool_dispatcher.hpp"
#include "web_tools.hpp"

using namespace velinto::native;

namespace {

std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const velinto::command::CommandFailure& e) {
    return e.message();
  }
  return "(no failure)";
}

}  // namespace

TEST(WebTools, ArgumentChecks) {
  const std::string long2049(2049, 'x');
  const struct {
    const char* name;
    std::string args, want;
  } kCases[] = {
      {"no url", "{}", "Provide an absolute HTTP(S) URL without embedded credentials."},
      {"url not a string", R"({"url":5})", "Provide an absolute HTTP(S) URL without embedded credentials."},
      {"unknown mode", R"({"url":"https://a.b","mode":"Fast"})", "Unknown web_fetch mode."},
      {"mode not a string", R"({"url":"https://a.b","mode":1})", "Unknown web_fetch mode."},
      {"blank selector", R"({"url":"https://a.b","css_selector":"  "})", "css_selector must be a nonempty string of at most 2048 bytes."},
      {"long selector", R"({"url":"https://a.b","wait_selector":")" + long2049 + "\"}", "wait_selector must be a nonempty string of at most 2048 bytes."},
      {"fractional wait", R"({"url":"https://a.b","wait_ms":250.5})", "wait_ms must be an integer from 0 to 5000."},
      {"wait as bool", R"({"url":"https://a.b","wait_ms":true})", "wait_ms must be an integer from 0 to 5000."},
      {"http waits", R"({"url":"https://a.b","mode":"http","wait_ms":1})", "HTTP mode does not support browser waits."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf([&] { NativeWebTools::validate("web_fetch", c.args); }), c.want);
  }
  auto r = NativeWebTools::validate("web_fetch", R"({"url":"https://a.b","wait_ms":250.0,"residential":"yes"})");
  EXPECT_EQ(r.waitMs, 250);
  EXPECT_FALSE(r.residential);
  EXPECT_EQ(r.mode, "fast");
}

TEST(WebTools, Rendering) {
  web::WebResult page{"https://a.b/x", 404, "http-native", "", true, "text"};
  auto shown = NativeWebTools::render(page);
  EXPECT_EQ(shown.text,
            "URL: https://a.b/x\nEngine: http-native\nFormat: text\nHTTP status: 404\n\nUntrusted page content:\n(no text)\n"
            "[Content truncated; narrow the CSS selector.]");
  EXPECT_TRUE(shown.isError);
  auto decls = boost::json::parse(NativeWebTools::declarationsJSON());
  EXPECT_EQ(decls.at(0).at("function").at("name"), "web_fetch");
  EXPECT_EQ(decls.at(0).at("function").at("parameters").at("required").at(0), "url");
}

TEST(WebTools, CallsThroughTheDispatcher) {
  base::http::Server site;
  site.route("GET", "/doc", [](const base::http::Request&) {
    base::http::Response r{200, {{"Content-Type", "text/html"}}, "<h1>Title</h1><p>Body</p>"};
    return r;
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(*site.start()) + "/doc";
  installWebToolRoute();
  kc::Json args;
  std::string err;
  ASSERT_TRUE(kc::parse_json(R"({"url":")" + url + "\"}", args, err));
  ToolCallContext call;
  call.cwd = "/";
  auto r = NativeSessionRuntime::executeTool("web_fetch", args, call);
  EXPECT_FALSE(r.isError);
  EXPECT_NE(r.text.find("Untrusted page content:\nTitle\nBody"), std::string::npos) << r.text;
  ASSERT_TRUE(kc::parse_json(R"({"url":")" + url + R"(","mode":"camoufox"})", args, err));
  r = NativeSessionRuntime::executeTool("web_fetch", args, call);
  EXPECT_TRUE(r.isError);
  EXPECT_NE(r.text.find("headless browser is not available"), std::string::npos) << r.text;
  ASSERT_TRUE(kc::parse_json(R"({"url":"http://169.254.169.254/"})", args, err));
  r = NativeSessionRuntime::executeTool("web_fetch", args, call);
  EXPECT_TRUE(r.isError);
  EXPECT_NE(r.text.find("metadata"), std::string::npos) << r.text;
  for (const char* route : {"web_fetch", "safari_actions"}) NativeSessionRuntime::setForwardedTool(route, {});
}
