// The maker's remote browser service behind web_fetch: it renders the page on its side
// (optionally through a residential proxy in a chosen country) and returns markdown. The
// user's browser token comes from the environment, the Keychain or the token files under
// ~/.agent_credentials/tokens; only values with the token prefix count.
//
//   if (auto token = NativeWebTools::resolveRemoteToken()) page = NativeWebTools::fetchRemote(request, *token);
//
// The endpoint is https://browser.kestrum.ai/v1/fetch unless KESTRUM_BROWSER_ENDPOINT names
// another; a token is never sent over plain http to another machine.
#pragma once

#include <optional>
#include <string>

#include "direct_fetch.hpp"
#include "web_tools.hpp"

namespace velinto::native::NativeWebTools {

inline constexpr const char* kRemoteTokenPrefix = "kbt_";

std::string remoteEndpoint();
std::string remoteEndpointHost();

// Never throws.
std::optional<std::string> resolveRemoteToken();

// One exchange (45 s). Throws CommandFailure "<host>: <error>" / "<host>: HTTP <status>"
// or the transport's failure.
web::WebResult fetchRemote(const Request& request, const std::string& token);

// The body sent for a request.
std::string remoteRequestBody(const Request& request);

}  // namespace velinto::native::NativeWebTools
