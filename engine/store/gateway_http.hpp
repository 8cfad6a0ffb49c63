// One JSON POST to the model gateway with the user's key. The key goes only into the
// Authorization header; redirects are never followed (they would carry the key to
// another host) and only http and https are spoken.
//
//   auto reply = gateway_post_json(url, key, body, std::chrono::seconds(300));
//   if (reply) auto text = reply->text();
//
// A request that cannot be sent or completed in time fails with code "transport" and
// libcurl's description of what went wrong.
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace brisel::store {

struct GatewayReply {
  long status = 0;
  std::string content_type;
  std::string body;  // bytes as received

  // The body as UTF-8 text: a byte-order mark wins, else the Content-Type charset, else
  // UTF-8; sequences that do not decode become U+FFFD. Unknown charsets are an error.
  base::Result<std::string> text() const;
};

base::Result<GatewayReply> gateway_post_json(const std::string& url, std::string_view bearer_key, std::string_view body,
                                             std::chrono::milliseconds timeout);

// gateway_post_json as a provider call: the body text of a 2xx answer, or a learning
// failure: PROVIDER_TRANSIENT "provider request failed: ..." when nothing came back,
// PROVIDER_ERROR "provider body unreadable: ..." and admit_response's refusal.
base::Result<std::string> provider_post_json(const std::string& url, std::string_view bearer_key,
                                             std::string_view body, std::chrono::milliseconds timeout);

}  // namespace brisel::store
