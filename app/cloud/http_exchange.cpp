#include "app/cloud/http_exchange.hpp"

#include <curl/curl.h>

#include "app/cloud/cloud_records.hpp"
#include "app/command/command_failure.hpp"

namespace velinto::cloud {
using command::CommandFailure;

namespace {

constexpr std::size_t kAnswerLimit = 8 << 20;

struct Body {
  std::string bytes;
  bool tooLong = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->bytes.size() + n > kAnswerLimit) {
    body->tooLong = true;
    return 0;
  }
  body->bytes.append(data, n);
  return n;
}

}  // namespace

HttpAnswer exchange(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                    const std::optional<std::string>& body, long timeoutSeconds) {
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)initialised;
  CURL* curl = curl_easy_init();
  if (!curl) throw CommandFailure("Could not start a network request.");
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Cache-Control: no-cache");
  list = curl_slist_append(list, "Expect:");
  Body answer;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(list);
  if (answer.tooLong) throw CommandFailure("The answer from " + std::string(kCloudServiceDomain) + " was too large.");
  if (rc != CURLE_OK) throw TransportFailure(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  if (status <= 0) throw TransportFailure("Cloud service returned an invalid HTTP response.");
  return {status, std::move(answer.bytes)};
}

}  // namespace velinto::cloud
