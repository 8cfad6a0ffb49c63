// The OpenAI wire records the bridge writes: error bodies, chat.completion.chunk events,
// tool_calls arrays, the upstream error classification and server-sent event framing.
//
//   std::string ev = sse_data(json_text(build_chunk(id, model, created, delta, "stop", usage)));
#pragma once

#include "bridge/json_util.hpp"
#include "bridge/live_turn.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bridge {

// {"error":{"message":..., "type":...}} plus any extra members of "error".
json::object error_body(std::string_view message, std::string_view type, const json::object& extra = {});
json::object build_chunk(const std::string& id, const std::string& model, int64_t created, json::value delta,
                         std::optional<std::string> finish_reason, std::optional<json::value> usage);
json::array build_tool_calls(const std::vector<TurnEvent>& calls);
// (status, type) of an agent's error message.
std::pair<int, std::string> classify_upstream_error(std::string_view message);
// "data: <line>\n" per line, then "\n".
std::string sse_data(std::string_view payload);
inline constexpr std::string_view kSseKeepalive = ": keepalive\n\n";
bool is_conversation_gone(std::string_view backend, std::string_view message);

}  // namespace bridge
