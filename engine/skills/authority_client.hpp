// The HTTP client of the skill-sharing authority: one per process, built on first use and
// shared by every thread. It speaks only http and https, never follows a redirect (which
// could carry a proof or token to another host), gives up connecting after 15 seconds and
// any request after 60. If the one build fails, that failure stands for the whole process.
//
//   auto client = skills::authority_http_client();     // or "authority client: ..."
//   if (!client) return io_error(client.error().message);
//   auto r = (*client)->send({.method = "GET", .url = issuer + "/v1/epochs"});
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisel::skills {

struct AuthorityClientSettings {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds request_timeout{60000};  // the whole request, body included
};

// The settings of the process-wide client.
inline constexpr AuthorityClientSettings kAuthorityClientSettings{};

struct AuthorityRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers{};  // "Name: value"
  std::optional<std::string> body{};
};

struct AuthorityResponse {
  long status = 0;  // a redirect comes back as its own 3xx answer
  std::string body;
};

class AuthorityClient {
 public:
  virtual ~AuthorityClient() = default;
  // Sends one request. Any HTTP status is an answer; errors ("IO_ERROR", "authority
  // request failed: ...") are transport failures, time-outs and schemes other than http
  // and https. Safe to call from several threads at once.
  virtual base::Result<AuthorityResponse> send(const AuthorityRequest& request) const = 0;
};

using AuthorityClientResult = base::Result<std::shared_ptr<const AuthorityClient>>;

// Builds a client with the given settings; a failure is "IO_ERROR" "authority client: "
// followed by the HTTP library's description.
AuthorityClientResult make_authority_client(const AuthorityClientSettings& settings);

// A client built on first use and kept: the first caller builds it, callers that arrive
// meanwhile wait for that build, and every caller gets the same client or the same failure.
class LazyAuthorityClient {
 public:
  using Builder = std::function<AuthorityClientResult()>;
  explicit LazyAuthorityClient(Builder build) : build_(std::move(build)) {}
  AuthorityClientResult get();

 private:
  Builder build_;
  std::once_flag once_;
  std::optional<AuthorityClientResult> result_;
};

// The process-wide client, built with kAuthorityClientSettings.
AuthorityClientResult authority_http_client();

}  // namespace brisel::skills
