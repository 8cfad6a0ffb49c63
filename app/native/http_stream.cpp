#include "http_stream.hpp"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace velinto::native {
namespace {

std::once_flag curlInit;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string trimmedValue(std::string_view v) {
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return std::string(v);
}

struct Transfer {
  CURL* handle = nullptr;
  const std::function<void(const HttpHead&)>* onHead = nullptr;
  const std::function<bool(std::string_view)>* onBytes = nullptr;
  const base::CancelToken* cancel = nullptr;
  HttpOutcome outcome;

  void announceHead() {
    if (outcome.headSeen) return;
    outcome.headSeen = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    outcome.head.status = static_cast<int>(status);
    if (*onHead) (*onHead)(outcome.head);
  }
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    t->outcome.head.headers.clear();  // a new response (after an interim one)
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 || status < 100) t->announceHead();
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->outcome.head.headers.emplace_back(std::string(line.substr(0, colon)), trimmedValue(line.substr(colon + 1)));
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->announceHead();
  if (t->cancel->cancelled()) {
    t->outcome.cancelled = true;
    return 0;
  }
  if (!(*t->onBytes)(std::string_view(data, size * count))) {
    t->outcome.stoppedByReader = true;
    return 0;
  }
  return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel->cancelled()) {
    t->outcome.cancelled = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoringCase(n, name)) return v;
  }
  return std::nullopt;
}

HttpOutcome performHttpExchange(const HttpExchange& ex, HttpRoute route, const std::function<void(const HttpHead&)>& onHead,
                                const std::function<bool(std::string_view)>& onBytes, const base::CancelToken& cancel) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Transfer t;
  t.onHead = &onHead;
  t.onBytes = &onBytes;
  t.cancel = &cancel;
  if (cancel.cancelled()) {
    t.outcome.cancelled = true;
    return t.outcome;
  }
  CURL* h = curl_easy_init();
  if (!h) {
    t.outcome.error = "The HTTP client could not start.";
    return t.outcome;
  }
  t.handle = h;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;

  curl_easy_setopt(h, CURLOPT_URL, ex.url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (route == HttpRoute::loopback) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NONE));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    if (ex.connectToPort > 0) {
      // Only meaningful for a 127.0.0.1 URL: keep the URL's port in the request, dial another.
      std::string portText = ex.url.substr(0, ex.url.find('/', 8));
      auto colon = portText.rfind(':');
      std::string urlPort = colon == std::string::npos ? "80" : portText.substr(colon + 1);
      std::string rule = "127.0.0.1:" + urlPort + ":127.0.0.1:" + std::to_string(ex.connectToPort);
      connectTo = curl_slist_append(connectTo, rule.c_str());
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
    }
  } else {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  }
  if (ex.connectTimeoutMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ex.connectTimeoutMs);
  if (ex.totalTimeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ex.totalTimeoutMs);
  if (ex.idleTimeoutSeconds > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, ex.idleTimeoutSeconds);
  }
  if (ex.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
  } else if (ex.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  }
  for (const auto& [name, value] : ex.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;  // "Name;" sends an empty value
    headers = curl_slist_append(headers, line.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) t.announceHead();  // an empty body never reached onBody
  if (cancel.cancelled()) t.outcome.cancelled = true;
  if (rc != CURLE_OK && !t.outcome.stoppedByReader && !t.outcome.cancelled) {
    t.outcome.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  curl_easy_cleanup(h);
  return t.outcome;
}

}  // namespace velinto::native
