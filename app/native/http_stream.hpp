// One HTTP exchange through libcurl whose body is handed over as it arrives: the chat
// transport of discovered local servers and the native model call share it. Redirects
// are never followed, cookies and .netrc never used; loopback exchanges also ignore every
// proxy and speak plain http only.
//
//   HttpExchange ex{.url = url, .headers = {{"Content-Type", "application/json"}}, .body = body};
//   auto done = performHttpExchange(ex, HttpRoute::loopback, onHead, onBytes, cancel);
//   if (done.error) fail(*done.error);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"

namespace velinto::native {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpExchange {
  std::string url;
  std::string method = "POST";
  HttpHeaders headers;
  std::string body;
  long connectTimeoutMs = 0;    // 0: libcurl's default
  long idleTimeoutSeconds = 0;  // no byte for this long ends the exchange; 0: none
  long totalTimeoutMs = 0;      // the whole exchange; 0: none
  int connectToPort = 0;        // loopback only: connect to this port while the URL keeps its own
};

enum class HttpRoute {
  loopback,  // no proxy, http only
  internet,  // the proxy environment variables, http and https, the system's CAs
};

struct HttpHead {
  int status = 0;
  HttpHeaders headers;  // names as sent; values trimmed
  // The first value of a header, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpOutcome {
  HttpHead head;
  bool headSeen = false;             // onHead was called
  bool stoppedByReader = false;      // onBytes returned false
  bool cancelled = false;            // the token was raised during the exchange
  std::optional<std::string> error;  // the transfer's own failure text (never with a header value)
};

// Calls onHead once with the final response head before the first body byte (also for an
// empty body), then onBytes with each piece of the body; returning false from onBytes ends
// the exchange quietly. Blocks the calling thread; never throws.
HttpOutcome performHttpExchange(const HttpExchange& exchange, HttpRoute route,
                                const std::function<void(const HttpHead&)>& onHead,
                                const std::function<bool(std::string_view)>& onBytes, const base::CancelToken& cancel);

}  // namespace velinto::native
