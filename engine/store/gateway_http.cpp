#include "engine/store/gateway_http.hpp"

#include "base/utf8.hpp"
#include "engine/store/learning_profile.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <mutex>

namespace brisel::store {

namespace {

constexpr size_t kBodyLimit = 64 * 1024 * 1024;

constexpr uint32_t kReplacement = 0xFFFD;

std::string utf16_lossy(std::string_view in, bool big_endian) {
  std::string out;
  auto unit = [&](size_t i) {
    const auto a = static_cast<unsigned char>(in[i]), b = static_cast<unsigned char>(in[i + 1]);
    return static_cast<uint32_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  size_t i = 0;
  for (; i + 1 < in.size(); i += 2) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < in.size()) {
      const uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        base::utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    base::utf8::append(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  if (i < in.size()) base::utf8::append(out, kReplacement);
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string charset_of(std::string_view content_type) {
  const std::string ct = lower(content_type);
  const auto at = ct.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = ct.substr(at + 8);
  value = value.substr(0, value.find(';'));
  value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '"' || c == '\'' || c == ' '; }),
              value.end());
  return value;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() + n > kBodyLimit) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

base::Result<std::string> GatewayReply::text() const {
  std::string_view bytes = body;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return base::utf8::lossy(bytes.substr(3));
  if (bytes.substr(0, 2) == "\xFF\xFE") return utf16_lossy(bytes.substr(2), false);
  if (bytes.substr(0, 2) == "\xFE\xFF") return utf16_lossy(bytes.substr(2), true);
  const std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return base::utf8::lossy(bytes);
  if (charset == "utf-16le" || charset == "utf-16") return utf16_lossy(bytes, false);
  if (charset == "utf-16be") return utf16_lossy(bytes, true);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii") {
    std::string out;
    for (unsigned char c : bytes) base::utf8::append(out, c);
    return out;
  }
  return base::Error{"unsupported_charset", "unsupported charset " + charset};
}

base::Result<GatewayReply> gateway_post_json(const std::string& url, std::string_view bearer_key, std::string_view body,
                                             std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return base::Error{"transport", "request time-out must be positive"};
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return base::Error{"transport", "cannot create an HTTP handle"};
  const std::string authorization = "Authorization: Bearer " + std::string(bearer_key);
  curl_slist* headers = nullptr;
  for (const char* h : {"Content-Type: application/json", "Accept: application/json", authorization.c_str()})
    headers = curl_slist_append(headers, h);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);

  GatewayReply reply;
  char error[CURL_ERROR_SIZE] = {};
  const long timeout_ms = timeout.count() > LONG_MAX ? LONG_MAX : static_cast<long>(timeout.count());
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string message = error[0] ? error : curl_easy_strerror(rc);
    if (rc == CURLE_WRITE_ERROR) message = "response body over " + std::to_string(kBodyLimit) + " bytes";
    return base::Error{"transport", message};
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  const char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
    reply.content_type = content_type;
  return reply;
}

base::Result<std::string> provider_post_json(const std::string& url, std::string_view bearer_key,
                                             std::string_view body, std::chrono::milliseconds timeout) {
  auto reply = gateway_post_json(url, bearer_key, body, timeout);
  if (!reply) return base::Error{"PROVIDER_TRANSIENT", "provider request failed: " + reply.error().message};
  auto text = reply->text();
  if (!text) return base::Error{"PROVIDER_ERROR", "provider body unreadable: " + text.error().message};
  return admit_response(reply->status, std::move(*text));
}

}  // namespace brisel::store
