#include "engine/skills/authority_client.hpp"

#include <curl/curl.h>

#include <exception>

namespace brisel::skills {

namespace {

constexpr const char* kSchemes = "http,https";

base::Error build_failure(std::string_view description) {
  return base::Error{"IO_ERROR", "authority client: " + std::string(description)};
}

base::Error request_failure(CURLcode code, const char* detail) {
  std::string text = (detail && *detail) ? detail : curl_easy_strerror(code);
  return base::Error{"IO_ERROR", "authority request failed: " + text};
}

size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Every request starts as a copy of one configured handle, so a setting the library
// refuses fails the build once instead of every request.
class CurlAuthorityClient final : public AuthorityClient {
 public:
  explicit CurlAuthorityClient(Easy configured) : configured_(std::move(configured)) {}

  base::Result<AuthorityResponse> send(const AuthorityRequest& request) const override {
    Easy h;
    {
      std::lock_guard lock(mutex_);  // a handle is never used by two threads at once
      h.reset(curl_easy_duphandle(configured_.get()));
    }
    if (!h) return base::Error{"IO_ERROR", "authority request failed: out of memory"};
    HeaderList headers;
    for (const auto& line : request.headers) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (!grown) return base::Error{"IO_ERROR", "authority request failed: out of memory"};
      (void)headers.release();
      headers.reset(grown);
    }
    AuthorityResponse response;
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h.get(), CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
      curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, request.body->data());
    }
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &response.body);
    if (CURLcode rc = curl_easy_perform(h.get()); rc != CURLE_OK) return request_failure(rc, detail);
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }

 private:
  Easy configured_;
  mutable std::mutex mutex_;
};

}  // namespace

AuthorityClientResult make_authority_client(const AuthorityClientSettings& settings) {
  if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) return build_failure(curl_easy_strerror(rc));
  Easy h(curl_easy_init());
  if (!h) return build_failure("cannot create an HTTP handle");
  const struct {
    CURLoption option;
    long value;
  } kLongs[] = {
      {CURLOPT_FOLLOWLOCATION, 0L},
      {CURLOPT_MAXREDIRS, 0L},
      {CURLOPT_NOSIGNAL, 1L},  // time-outs without SIGALRM: the client is shared by threads
      {CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count())},
      {CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count())},
  };
  for (const auto& o : kLongs) {
    if (CURLcode rc = curl_easy_setopt(h.get(), o.option, o.value); rc != CURLE_OK)
      return build_failure(curl_easy_strerror(rc));
  }
  for (CURLoption o : {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR}) {
    if (CURLcode rc = curl_easy_setopt(h.get(), o, kSchemes); rc != CURLE_OK)
      return build_failure(curl_easy_strerror(rc));
  }
  return std::shared_ptr<const AuthorityClient>(std::make_shared<CurlAuthorityClient>(std::move(h)));
}

AuthorityClientResult LazyAuthorityClient::get() {
  std::call_once(once_, [this] {
    try {
      result_.emplace(build_());
    } catch (const std::exception& e) {
      result_.emplace(build_failure(e.what()));
    }
  });
  return *result_;
}

AuthorityClientResult authority_http_client() {
  static LazyAuthorityClient client([] { return make_authority_client(kAuthorityClientSettings); });
  return client.get();
}

}  // namespace brisel::skills
