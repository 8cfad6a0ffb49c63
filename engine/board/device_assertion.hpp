// The board's proof of its device key on every cloud request: a detached ES256 token of
// type "board-device-detached+jwt" whose signature covers the method, the exact URL and
// the exact body bytes, and the URL under the cloud board's resource that it binds.
//
//   auto url = board::board_target_url(credentials.config, "commands?limit=50&after=9");
//   auto token = board::sign_board_device_assertion(credentials, "POST", *url, body, digest, now_ms);
//   headers["Authorization"] = "BoardDevice " + *token;
//
// Pure computation apart from the clock the caller passes. Errors are texts: the
// identity_refresh_required failure text for an expired or disabled grant, plain texts
// otherwise. Tokens are never cached: each carries a fresh "jti" and "iat".
#pragma once

#include "base/result.hpp"
#include "engine/board/board_credentials.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::board {

inline constexpr std::string_view kDeviceAssertionType = "board-device-detached+jwt";
inline constexpr std::string_view kDeviceAssertionAudience = "kestrum-work-board";

// serviceOrigin + "/api/boards/" + boardId + "/" + relative path, with the query's pairs
// sorted by name (stably); "Board target origin mismatch" for a fragment or another origin.
base::Result<std::string> board_target_url(const records::board::Config& config, std::string_view relative_path);

base::Result<std::string> sign_board_device_assertion(const BoardCredentials& credentials, std::string_view method,
                                                      const std::string& target_url, std::string_view body,
                                                      const std::optional<std::string>& body_digest,
                                                      std::int64_t now_ms);

}  // namespace brisel::board
