#include "bridge/records.hpp"

namespace bridge {

json::object error_body(std::string_view message, std::string_view type, const json::object& extra) {
  json::object inner = extra;
  inner["message"] = message;
  inner["type"] = type;
  return json::object{{"error", std::move(inner)}};
}

json::object build_chunk(const std::string& id, const std::string& model, int64_t created, json::value delta,
                         std::optional<std::string> finish_reason, std::optional<json::value> usage) {
  json::object choice{{"delta", std::move(delta)}, {"index", 0}};
  choice["finish_reason"] = finish_reason ? json::value(*finish_reason) : json::value(nullptr);
  json::object chunk{{"choices", json::array{std::move(choice)}},
                     {"created", created},
                     {"id", id},
                     {"model", model},
                     {"object", "chat.completion.chunk"}};
  if (usage) chunk["usage"] = std::move(*usage);
  return chunk;
}

json::array build_tool_calls(const std::vector<TurnEvent>& calls) {
  json::array out;
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    out.push_back(json::object{{"index", i},
                               {"id", c.call_id},
                               {"type", "function"},
                               {"function", json::object{{"name", c.tool_name}, {"arguments", json_text(c.arguments)}}}});
  }
  return out;
}

std::pair<int, std::string> classify_upstream_error(std::string_view message) {
  std::string m = ascii_lower(message);
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (contains(m, w)) return true;
    return false;
  };
  if (any({"not logged in", "authentication failed", "unauthenticated", "login required", "invalid api key"}))
    return {401, "authentication_error"};
  if (any({"permission_denied", "terms of service", "tos", "disabled in this account", "forbidden"}))
    return {403, "permission_error"};
  if (any({"invalid model", "not recognized as a known model", "model not found", "unknown model"}))
    return {400, "invalid_request_error"};
  if (any({"resource_exhausted", "rate limit", "quota", "429", "overloaded"})) return {429, "rate_limit_error"};
  return {502, "upstream_error"};
}

std::string sse_data(std::string_view payload) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = payload.find_first_of("\r\n", start);
    out += "data: ";
    out += payload.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += "\n";
  return out;
}

bool is_conversation_gone(std::string_view backend, std::string_view message) {
  std::string m = ascii_lower(message);
  if (backend == "claude") return contains(m, "no conversation found with session id");
  if (backend == "codex") return contains(m, "no rollout found for thread id");
  if (backend == "agy") return contains(m, "conversation \"") && contains(m, "\" not found");
  return false;
}

}  // namespace bridge
