#include "remote_fetch.hpp"

#include <re2/re2.h>
#include <unicode/ubrk.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

#include "app/command/command_failure.hpp"
#include "app/settings/keychain.hpp"
#include "base/utf8.hpp"
#include "http_stream.hpp"

namespace velinto::native::NativeWebTools {
namespace {

namespace json = boost::json;
using command::CommandFailure;

std::string trimmedValue(std::string s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool hasPrefix(const std::string& s) { return s.rfind(kRemoteTokenPrefix, 0) == 0 && s.size() > 4; }

// The home folder from the user database, not $HOME.
std::string homeFolder() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// The first `n` user-perceived characters of UTF-8 text, and whether it was longer.
std::pair<std::string, bool> firstCharacters(const std::string& text, std::size_t n) {
  std::u16string units;
  std::vector<std::size_t> byteAt;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    char32_t cp = 0xFFFD;
    if (auto d = base::utf8::decode(text, i)) cp = *d; else ++i;
    if (cp > 0xFFFF) {
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      byteAt.insert(byteAt.end(), {start, start});
    } else {
      units.push_back(static_cast<char16_t>(cp));
      byteAt.push_back(start);
    }
  }
  byteAt.push_back(text.size());
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, nullptr, reinterpret_cast<const UChar*>(units.data()),
                                 static_cast<int32_t>(units.size()), &status);
  if (U_FAILURE(status) || !it) return {text, false};
  std::size_t count = 0;
  ubrk_first(it);
  for (int32_t b = ubrk_next(it); b != UBRK_DONE; b = ubrk_next(it)) {
    if (++count == n) {
      const bool more = ubrk_next(it) != UBRK_DONE;
      ubrk_close(it);
      return {text.substr(0, byteAt[static_cast<std::size_t>(b)]), more};
    }
  }
  ubrk_close(it);
  return {text, false};
}

}  // namespace

std::string remoteEndpoint() {
  const char* configured = std::getenv("KESTRUM_BROWSER_ENDPOINT");
  return configured && *configured ? std::string(configured) : std::string("https://browser.kestrum.ai/v1/fetch");
}

std::string remoteEndpointHost() {
  const std::string endpoint = remoteEndpoint();  // the parsed view points into it
  auto parsed = boost::urls::parse_uri(endpoint);
  return parsed ? std::string(parsed->host()) : endpoint;
}

std::optional<std::string> resolveRemoteToken() {
  for (const char* name : {"KESTRUM_MCP_KEY", "BROWSER_MCP_KEY", "KESTRUM_BROWSER_TOKEN"}) {
    if (const char* value = std::getenv(name)) {
      std::string t = trimmedValue(value);
      if (hasPrefix(t)) return t;
    }
  }
  try {
    if (auto account = settings::VelintoKeychain::account("browser-mcp", std::nullopt)) {
      if (auto secret = settings::VelintoKeychain::loadAccount(*account)) {
        std::string t = trimmedValue(*secret);
        if (hasPrefix(t)) return t;
      }
    }
  } catch (const std::exception&) {
  }
  static const RE2 pattern(std::string("(") + kRemoteTokenPrefix + "[A-Za-z0-9_-]+)");
  const std::string folder = homeFolder() + "/.agent_credentials/tokens/";
  for (const char* file : {"browser-mcp-tolvane.env", "browser-mcp-pelmora.env", "browser-mcp-sundavic.env"}) {
    std::ifstream in(folder + file, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!base::utf8::is_valid(text)) continue;
    std::string token;
    if (RE2::PartialMatch(text, pattern, &token)) return token;
  }
  return std::nullopt;
}

std::string remoteRequestBody(const Request& r) {
  std::string mode = "auto";
  if (r.mode == "camoufox") mode = "camoufox";
  if (r.mode == "stealthy") mode = "chromium";
  if (r.mode == "http") mode = "http";
  json::object body{{"url", r.url}, {"format", "markdown"}, {"mode", mode}};
  if (r.cssSelector) body["selector"] = *r.cssSelector;
  if (r.waitSelector) body["wait_selector"] = *r.waitSelector;
  if (r.waitMs >= 1) body["wait_ms"] = r.waitMs;
  if (r.residential) body["residential"] = true;
  if (r.proxyCountry) body["proxy_country"] = *r.proxyCountry;
  return json::serialize(body);
}

web::WebResult fetchRemote(const Request& request, const std::string& token) {
  const std::string url = remoteEndpoint();
  const std::string host = remoteEndpointHost();
  auto parsed = boost::urls::parse_uri(url);
  const bool loopback = parsed && (parsed->host() == "127.0.0.1" || parsed->host() == "localhost");
  if (!parsed || (parsed->scheme() != "https" && !(parsed->scheme() == "http" && loopback))) {
    throw CommandFailure(host + ": the browser endpoint must be https, so the browser token is not sent.");
  }
  HttpExchange exchange;
  exchange.url = url;
  exchange.method = "POST";
  exchange.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  exchange.body = remoteRequestBody(request);
  exchange.totalTimeoutMs = 45'000;
  int status = 0;
  std::string body;
  HttpOutcome outcome = performHttpExchange(
      exchange, loopback ? HttpRoute::loopback : HttpRoute::internet, [&](const HttpHead& head) { status = head.status; },
      [&](std::string_view bytes) {
        body.append(bytes);
        return true;
      },
      base::CancelToken());
  if (outcome.error) throw CommandFailure(host + ": " + *outcome.error);
  if (!outcome.headSeen) throw CommandFailure(host + " returned a non-HTTP response.");

  // The reply's record: every field optional, but one of the wrong type spoils the record.
  std::optional<json::object> payload;
  boost::system::error_code ec;
  json::value parsedBody = json::parse(body, ec);
  if (!ec && parsedBody.is_object()) {
    payload = parsedBody.as_object();
    for (const char* key : {"url", "engine", "format", "content", "error", "status"}) {
      auto it = payload->find(key);
      if (it == payload->end() || it->value().is_null()) continue;
      const bool ok = std::string_view(key) == "status" ? it->value().is_int64() || it->value().is_uint64()
                                                        : it->value().is_string();
      if (!ok) {
        payload.reset();
        break;
      }
    }
  }
  auto field = [&](const char* key) -> const json::value* {
    if (!payload) return nullptr;
    auto it = payload->find(key);
    return it == payload->end() || it->value().is_null() ? nullptr : &it->value();
  };
  auto text = [&](const char* key) -> std::optional<std::string> {
    const json::value* v = field(key);
    return v && v->is_string() ? std::optional<std::string>(std::string(v->get_string())) : std::nullopt;
  };
  const auto content = text("content");
  if (status >= 200 && status <= 299 && content) {
    web::WebResult r;
    auto [head, cut] = firstCharacters(*content, 24'000);
    r.text = head;
    r.truncated = cut;
    r.url = text("url").value_or(request.url);
    const json::value* reported = field("status");
    r.status = reported ? static_cast<int>(reported->to_number<std::int64_t>()) : status;
    r.engine = "remote:" + text("engine").value_or("camoufox");
    r.format = text("format").value_or("markdown");
    return r;
  }
  if (auto error = text("error")) throw CommandFailure(host + ": " + *error);
  throw CommandFailure(host + ": HTTP " + std::to_string(status));
}

}  // namespace velinto::native::NativeWebTools
