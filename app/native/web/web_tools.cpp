#include "web_tools.hpp"

#include <boost/json.hpp>
#include <cmath>

#include "app/command/command_failure.hpp"
#include "base/utf8.hpp"
#include "remote_fetch.hpp"
#include "tool_dispatcher.hpp"

namespace json = boost::json;

namespace velinto::native {
namespace NativeWebTools {
namespace {

using command::CommandFailure;

constexpr const char* kModes[] = {"fast", "remote", "authenticated", "safari", "camoufox", "stealthy", "http"};
constexpr const char* kBadURL = "Provide an absolute HTTP(S) URL without embedded credentials.";

std::optional<std::string> stringArgument(const json::object& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  const json::value& v = it->value();
  if (v.is_string()) {
    const std::string text(v.get_string());
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first != std::string::npos && text.size() <= 2048) return text;
  }
  throw CommandFailure(std::string(key) + " must be a nonempty string of at most 2048 bytes.");
}

}  // namespace

Request validate(const std::string& name, const std::string& argumentsJSON) {
  boost::system::error_code ec;
  json::value parsed = json::parse(argumentsJSON, ec);
  const json::object args = !ec && parsed.is_object() ? parsed.get_object() : json::object{};
  Request r;
  auto url = args.find("url");
  if (url == args.end() || !url->value().is_string() || url->value().get_string().size() > 8192 ||
      !web::webURL(std::string(url->value().get_string())))
    throw CommandFailure(kBadURL);
  r.url = std::string(url->value().get_string());
  if (name == "safari_actions") {
    r.mode = "safari";
  } else if (auto mode = args.find("mode"); mode != args.end()) {
    const bool known = mode->value().is_string() &&
                       std::find(std::begin(kModes), std::end(kModes), std::string(mode->value().get_string())) != std::end(kModes);
    if (!known) throw CommandFailure("Unknown web_fetch mode.");
    r.mode = std::string(mode->value().get_string());
  }
  r.cssSelector = stringArgument(args, "css_selector");
  r.waitSelector = stringArgument(args, "wait_selector");
  if (auto wait = args.find("wait_ms"); wait != args.end()) {
    const json::value& v = wait->value();
    double n = v.is_int64() ? static_cast<double>(v.get_int64()) : v.is_uint64() ? static_cast<double>(v.get_uint64())
               : v.is_double() ? v.get_double() : -1;
    if (!(n >= 0 && n <= 5000 && std::floor(n) == n)) throw CommandFailure("wait_ms must be an integer from 0 to 5000.");
    r.waitMs = static_cast<int>(n);
  }
  if (auto res = args.find("residential"); res != args.end() && res->value().is_bool()) r.residential = res->value().get_bool();
  r.proxyCountry = stringArgument(args, "proxy_country");
  if (r.mode == "http" && (r.waitSelector || r.waitMs >= 1)) throw CommandFailure("HTTP mode does not support browser waits.");
  return r;
}

Rendered render(const web::WebResult& result) {
  std::string text = "URL: " + result.url + "\nEngine: " + result.engine + "\nFormat: " + result.format +
                     "\nHTTP status: " + (result.status ? std::to_string(*result.status) : "unavailable");
  text += "\n\nUntrusted page content:\n" + (result.text.empty() ? std::string("(no text)") : result.text);
  if (result.truncated) text += "\n[Content truncated; narrow the CSS selector.]";
  return {std::move(text), result.status && *result.status >= 400};
}

std::string declarationsJSON() {
  json::array modes;
  for (const char* m : kModes) modes.push_back(json::string(m));
  json::object properties{
      {"url", {{"type", "string"}, {"description", "Absolute HTTP(S) URL, without embedded credentials."}}},
      {"mode", {{"type", "string"}, {"enum", modes}, {"default", "fast"}}},
      {"css_selector", {{"type", "string"}, {"description", "CSS selector to extract only matching elements."}}},
      {"wait_selector", {{"type", "string"}, {"description", "Wait for a CSS match before extraction (browser modes)."}}},
      {"wait_ms",
       {{"type", "integer"}, {"minimum", 0}, {"maximum", 5000}, {"description", "Extra render time in milliseconds (browser modes)."}}},
      {"residential", {{"type", "boolean"}, {"description", "Optional: route through a residential proxy. Default false (direct)."}}},
      {"proxy_country",
       {{"type", "string"}, {"description", "Optional ISO country code (e.g. it, us) for residential proxy routing."}}},
  };
  json::object fn{{"name", "web_fetch"},
                  {"description",
                   "Extract web content as clean markdown with final URL, HTTP status, and actual engine. Stealth browser "
                   "profiles and automatic escalation (HTTP -> Camoufox Firefox -> Chromium) are on by default; pass only "
                   "url unless a specific mode or optional residential routing is needed."},
                  {"parameters", {{"type", "object"}, {"required", json::array{"url"}}, {"properties", properties}}}};
  return json::serialize(json::array{json::object{{"type", "function"}, {"function", fn}}});
}

namespace {

// A browser engine's result, once its final URL passes the URL rule.
Rendered validatedRender(const web::WebResult& result) {
  if (!web::webURL(result.url)) throw CommandFailure("Browser returned a non-HTTP(S) final URL.");
  return render(result);
}

}  // namespace

Rendered execute(const std::string& name, const std::string& argumentsJSON) {
  const Request r = validate(name, argumentsJSON);
  if (name == "safari_actions" || r.mode == "safari" || r.mode == "authenticated")
    throw CommandFailure("Browser automation is not available in this build. Use web_fetch in mode fast or http.");
  if (r.mode == "remote" || r.residential || r.proxyCountry) {
    auto token = resolveRemoteToken();
    if (!token) {
      throw CommandFailure("Remote " + remoteEndpointHost() +
                           " requires a browser token (KESTRUM_MCP_KEY or Keychain provider 'browser-mcp').");
    }
    return validatedRender(fetchRemote(r, *token));
  }
  // The local headless browser comes first; it is not part of this build, so its failure
  // is the error reported when no later engine answers.
  const CommandFailure bridgeFailure("The headless browser is not available in this build. Use web_fetch in mode fast or http.");
  if (auto token = resolveRemoteToken()) {
    std::optional<web::WebResult> remote;
    try {
      remote = fetchRemote(r, *token);
    } catch (const std::exception&) {
      // Dropped: the direct fetch or the headless browser's failure follows.
    }
    if (remote) return validatedRender(*remote);
  }
  if (r.mode != "fast" && r.mode != "http") throw bridgeFailure;
  return render(web::fetchDirectHTTP(r.url));
}

}  // namespace NativeWebTools

void installWebToolRoute() {
  for (const char* route : {"web_fetch", "safari_actions"}) {
    NativeSessionRuntime::setForwardedTool(
        route, [](const std::string& name, const std::string& argumentsJSON, const ToolCallContext&) {
          auto r = NativeWebTools::execute(name, argumentsJSON);
          return ToolResult{std::move(r.text), r.isError};
        });
  }
}

}  // namespace velinto::native
