// HTTP to local model servers through libcurl: no proxies, no cookies, no stored
// credentials, no authentication, redirects handed back rather than followed, and the
// timeouts and body caps of discovery and chat.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "http_stream.hpp"
#include "journal_format.hpp"
#include "local_models.hpp"
#include "session_errors.hpp"

namespace velinto::native::NativeLocalModels {
namespace {

constexpr long kDiscoveryRequestTimeoutMs = 1000;   // connection, or a pause in the data
constexpr long kDiscoveryResourceTimeoutMs = 2000;  // the whole exchange
constexpr long kChatResourceTimeoutMs = 600000;
constexpr std::size_t kJsonBodyLimit = 1048576;

std::mutex& redirectLock() {
  static std::mutex m;
  return m;
}
std::map<int, int>& redirects() {
  static std::map<int, int> r;
  return r;
}

std::once_flag curlInit;

struct Curl {
  CURL* handle;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  Curl() : handle(nullptr) {
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle = curl_easy_init();
  }
  ~Curl() {
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);
    if (handle) curl_easy_cleanup(handle);
  }
};

// What every loopback request shares.
void configureLoopback(Curl& c, int port, long resourceTimeoutMs) {
  curl_easy_setopt(c.handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c.handle, CURLOPT_PROXY, "");
  curl_easy_setopt(c.handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c.handle, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(c.handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NONE));
  curl_easy_setopt(c.handle, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c.handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.handle, CURLOPT_TIMEOUT_MS, resourceTimeoutMs);
  curl_easy_setopt(c.handle, CURLOPT_FORBID_REUSE, 1L);
  {
    std::lock_guard<std::mutex> guard(redirectLock());
    auto it = redirects().find(port);
    if (it != redirects().end()) {
      std::string rule = "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(it->second);
      c.connectTo = curl_slist_append(c.connectTo, rule.c_str());
      curl_easy_setopt(c.handle, CURLOPT_CONNECT_TO, c.connectTo);
    }
  }
}

struct JsonTransfer {
  std::string body;
  bool overLimit = false;
};

size_t collectJson(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<JsonTransfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > kJsonBodyLimit) {
    t->overLimit = true;
    return 0;  // cancels the transfer
  }
  t->body.append(data, n);
  return n;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void setPortRedirects(std::map<int, int> map) {
  std::lock_guard<std::mutex> guard(redirectLock());
  redirects() = std::move(map);
}

std::optional<kc::Json> json(int port, std::string_view path, const std::optional<std::string>& showModel) {
  if (port < 1 || port > 65535 || path.empty() || path[0] != '/') return std::nullopt;
  if (showModel && path != "/api/show") return std::nullopt;
  Curl c;
  if (!c.handle) return std::nullopt;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  configureLoopback(c, port, kDiscoveryResourceTimeoutMs);
  curl_easy_setopt(c.handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.handle, CURLOPT_CONNECTTIMEOUT_MS, kDiscoveryRequestTimeoutMs);
  // No byte for a whole second is the request timeout of a stalled server.
  curl_easy_setopt(c.handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c.handle, CURLOPT_LOW_SPEED_TIME, 1L);
  curl_easy_setopt(c.handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kJsonBodyLimit));
  c.headers = curl_slist_append(c.headers, "Accept: application/json");
  std::string body;
  if (showModel) {
    kc::Json request = kc::Json::object();
    request.put("model", kc::Json::string_value(*showModel));
    body = writeRecord(request);
    c.headers = curl_slist_append(c.headers, "Content-Type: application/json");
    curl_easy_setopt(c.handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c.handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  c.headers = curl_slist_append(c.headers, "Expect:");
  curl_easy_setopt(c.handle, CURLOPT_HTTPHEADER, c.headers);
  JsonTransfer t;
  curl_easy_setopt(c.handle, CURLOPT_WRITEFUNCTION, collectJson);
  curl_easy_setopt(c.handle, CURLOPT_WRITEDATA, &t);
  if (curl_easy_perform(c.handle) != CURLE_OK || t.overLimit) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(c.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::nullopt;
  kc::Json doc;
  std::string error;
  if (!kc::parse_json(t.body, doc, error) || !doc.is_object()) return std::nullopt;
  return doc;
}

ChatResponse chatBytes(const ChatRequest& request, const std::string& provider, const std::string& modelId,
                       const std::function<bool(std::string_view)>& onBytes, const base::CancelToken& cancel,
                       const std::function<void(const ChatResponse&)>& onHead) {
  const CommandFailure invalid("Invalid request to a discovered model server.");
  // The URL must be exactly http://127.0.0.1:<discovery port>/v1/chat/completions.
  const std::string prefix = "http://127.0.0.1:";
  const std::string suffix = "/v1/chat/completions";
  if (request.url.rfind(prefix, 0) != 0 || request.url.size() <= prefix.size() + suffix.size() ||
      request.url.compare(request.url.size() - suffix.size(), suffix.size(), suffix) != 0) {
    throw invalid;
  }
  std::string portText = request.url.substr(prefix.size(), request.url.size() - prefix.size() - suffix.size());
  if (portText.empty() || portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit)) throw invalid;
  const int port = std::stoi(portText);
  const auto& ports = discoveryPorts();
  if (std::find(ports.begin(), ports.end(), port) == ports.end()) throw invalid;
  if (request.method != "POST") throw invalid;
  for (const auto& [name, value] : request.headers) {
    std::string n = lower(name);
    if (n != "content-type" && n != "accept" && n != "x-session-id") throw invalid;
  }

  auto listed = probe(port, modelId, false);
  if (cancel.cancelled()) throw CommandFailure("Cancelled.");
  bool found = std::any_of(listed.begin(), listed.end(),
                           [&](const Model& m) { return m.provider == provider && m.modelId == modelId; });
  if (!found) throw CommandFailure("The selected local model is no longer listed by its server.");

  HttpExchange exchange;
  exchange.url = request.url;
  exchange.method = request.method;
  exchange.headers = request.headers;
  exchange.body = request.body;
  exchange.totalTimeoutMs = kChatResourceTimeoutMs;
  {
    std::lock_guard<std::mutex> guard(redirectLock());
    if (auto it = redirects().find(port); it != redirects().end()) exchange.connectToPort = it->second;
  }
  ChatResponse response;
  auto outcome = performHttpExchange(
      exchange, HttpRoute::loopback,
      [&](const HttpHead& head) {
        response.status = head.status;
        response.headers = head.headers;
        if (onHead) onHead(response);
      },
      onBytes, cancel);
  if (outcome.cancelled) throw CommandFailure("Cancelled.");
  if (outcome.error) throw CommandFailure("The local model server request failed: " + *outcome.error + ".");
  response.status = outcome.head.status;
  response.headers = outcome.head.headers;
  return response;
}

bool isLoopbackURL(const std::optional<std::string>& url) {
  if (!url) return false;
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url->c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *user = nullptr, *password = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    bool hasUser = curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK;
    bool hasPassword = curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
    if (scheme && host && !hasUser && !hasPassword) {
      std::string s = lower(scheme), h = lower(host);
      ok = (s == "http" || s == "https") && (h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "[::1]");
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(user);
    curl_free(password);
  }
  curl_url_cleanup(u);
  return ok;
}

}  // namespace velinto::native::NativeLocalModels
