#include "engine/store/gateway_http.hpp"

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

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// Valid UTF-8 copied through; each byte that starts no valid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(in[i + k]);
      ok = (c >> 6) == 0x2;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      append_utf8(out, kReplacement);
      ++i;
    }
  }
  return out;
}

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
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  if (i < in.size()) append_utf8(out, kReplacement);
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
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return utf8_lossy(bytes.substr(3));
  if (bytes.substr(0, 2) == "\xFF\xFE") return utf16_lossy(bytes.substr(2), false);
  if (bytes.substr(0, 2) == "\xFE\xFF") return utf16_lossy(bytes.substr(2), true);
  const std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy(bytes);
  if (charset == "utf-16le" || charset == "utf-16") return utf16_lossy(bytes, false);
  if (charset == "utf-16be") return utf16_lossy(bytes, true);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii") {
    std::string out;
    for (unsigned char c : bytes) append_utf8(out, c);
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
