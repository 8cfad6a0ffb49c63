// One blocking HTTP exchange for the cloud code: no redirect followed, no cookies, no
// cache, https (or http) only, the answer capped at 8 MiB. Transport failures throw
// TransportFailure with the transport's own sentence, which never holds a header value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/command/command_failure.hpp"

namespace velinto::cloud {

// The request never got an HTTP answer (no connection, time-out, a broken reply).
class TransportFailure : public command::CommandFailure {
 public:
  using CommandFailure::CommandFailure;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// `headers` as "Name: value" lines.
HttpAnswer exchange(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                    const std::optional<std::string>& body, long timeoutSeconds);

}  // namespace velinto::cloud
