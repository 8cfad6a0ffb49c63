// The per-turn MCP endpoint "caller": JSON-RPC on POST /mcp and /mcp/t/{token}, listing and
// running run_client_tool (relayed to the OpenAI client) and recall_bridge_archive.
#include "bridge/app_state.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace bridge {

namespace {

using namespace std::chrono_literals;

json::value tool_result(const json::value& id, bool is_error, std::string text) {
  return json::object{{"jsonrpc", "2.0"},
                      {"id", id},
                      {"result", json::object{{"content", json::array{json::object{{"type", "text"}, {"text", std::move(text)}}}},
                                              {"isError", is_error}}}};
}
json::value tool_error(const json::value& id, std::string_view text) { return tool_result(id, true, std::string(text)); }

json::object descriptor(bool client_tool, bool with_token) {
  json::object props, annotations;
  json::array required;
  std::string name, description;
  if (client_tool) {
    name = "run_client_tool";
    description = "Invoke a client tool declared in the prompt: `name` (exact tool name) and `arguments` (JSON object).";
    annotations = {{"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", false}, {"openWorldHint", false}};
    props = {{"name", json::object{{"type", "string"}}}, {"arguments", json::object{{"type", "object"}}}};
    required = {"name", "arguments"};
  } else {
    name = "recall_bridge_archive";
    description =
        "Read exact original text of an older message the conversation outline summarized, by the archive_id and offset "
        "it lists.";
    annotations = {{"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}};
    props = {{"archive_id", json::object{{"type", "string"}}},
             {"offset", json::object{{"type", "integer"}, {"minimum", 0}}},
             {"limit", json::object{{"type", "integer"}, {"minimum", 1}, {"maximum", 32768}}}};
    required = {"archive_id", "offset"};
  }
  if (with_token) {
    props["turn_token"] = json::object{{"type", "string"}};
    required.push_back("turn_token");
  }
  return json::object{{"name", name},
                      {"description", description},
                      {"annotations", annotations},
                      {"inputSchema", json::object{{"type", "object"}, {"properties", props}, {"required", required}}}};
}

// An object as it is; JSON text of an object (or of a string holding one); else {}.
json::object normalize_arguments(const json::value* v) {
  if (!v) return {};
  if (v->is_object()) return v->get_object();
  if (!v->is_string()) return {};
  auto t = trim(v->get_string());
  if (t.empty()) return {};
  auto parsed = parse_json(t);
  if (!parsed) return {};
  if (parsed->is_object()) return parsed->get_object();
  if (parsed->is_string()) {
    auto again = parse_json(parsed->get_string());
    if (again && again->is_object()) return again->get_object();
  }
  return {};
}

bool is_hex_lower(std::string_view s, size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

json::value run_client_tool(AppState& app, const json::value& id, const std::shared_ptr<LiveTurn>& turn,
                            const json::object& args) {
  if (!turn->tools_enabled)
    return tool_error(id, "Client tools are disabled for this turn (tool_choice none or no tools declared).");
  std::string name;
  for (const char* k : {"name", "tool_name"})
    if (auto* v = args.if_contains(k); v && v->is_string()) {
      name = std::string(trim(v->get_string()));
      break;
    }
  if (turn->forced_tool && *turn->forced_tool != name)
    return tool_error(id, "This turn requires client tool `" + *turn->forced_tool + "`; `" + name + "` is not allowed.");
  const ClientTool* tool = nullptr;
  for (const auto& t : turn->tools)
    if (t.name == name) tool = &t;
  if (!tool) return tool_error(id, "`" + name + "` is not a declared client tool for this turn.");
  json::object client_args;
  const json::value* a = args.if_contains("arguments");
  if (!a) a = args.if_contains("arguments_json");
  if (a && !a->is_null()) {
    client_args = normalize_arguments(a);
    if (a->is_string() && client_args.empty()) {
      auto t = trim(a->get_string());
      if (!t.empty() && t != "{}") return tool_error(id, "Invalid JSON object in `arguments`; pass a JSON object.");
    }
  } else {
    for (const auto& kv : args) {
      auto k = kv.key();
      if (k == "name" || k == "tool_name" || k == "arguments" || k == "arguments_json" || k == "turn_id") continue;
      client_args[k] = kv.value();
    }
  }
  if (auto complaint = check_tool_arguments(tool->parameters, client_args))
    return tool_error(id, "Invalid arguments for `" + name + "`: " + *complaint);
  std::string call_id = "call_" + uuid_hex(20);
  if (!app.tm->register_tool_call(call_id, *turn)) return tool_error(id, "MCP tool call cancelled.");
  auto waiter = std::make_shared<ToolWaiter>();
  bool handed = false;
  {
    std::lock_guard lock(turn->mu);
    if (turn->aborted || turn->ended || turn->finished.load()) {
      waiter->complete(turn->abort_reason.value_or("turn aborted"), true);
    } else {
      turn->waiters[call_id] = waiter;
      handed = true;
    }
  }
  if (handed) {
    turn->last_activity_ms = now_unix_ms();
    TurnEvent ev;
    ev.kind = TurnEvent::Kind::tool_call;
    ev.call_id = call_id;
    ev.tool_name = name;
    ev.arguments = client_args;
    turn->send_event(std::move(ev));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(app.tm->config().tool_wait_timeout);
  bool turn_finished = false;
  auto result = waiter->wait_until(deadline, [&] { return turn_finished = turn->finished.load(); });
  // Whatever ended the wait, the call is no longer open.
  app.tm->forget_tool_call(call_id);
  std::shared_ptr<ToolWaiter> leftover;
  {
    std::lock_guard lock(turn->mu);
    std::erase(turn->pending_ids, call_id);
    auto it = turn->waiters.find(call_id);
    if (it != turn->waiters.end()) {
      leftover = it->second;
      turn->waiters.erase(it);
    }
  }
  if (leftover) leftover->complete("MCP tool call cancelled.", true);
  if (result) return tool_result(id, result->second, result->first);
  if (turn_finished) return tool_error(id, "MCP tool call cancelled.");
  return tool_error(id, "Client tool call timed out.");
}

json::value recall_archive(AppState& app, const json::value& id, const std::shared_ptr<LiveTurn>& turn,
                           const json::object& args) {
  if (!turn->archive_key || !turn->tools_enabled || turn->forced_tool)
    return tool_error(id, "recall_bridge_archive is not available for this turn.");
  std::string archive_id;
  if (auto* v = args.if_contains("archive_id"); v && v->is_string()) archive_id = std::string(v->get_string());
  auto read_uint = [&](const char* k, uint64_t fallback) -> uint64_t {
    auto* v = args.if_contains(k);
    if (!v) return fallback;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
    return fallback;
  };
  uint64_t offset = read_uint("offset", 0), limit = read_uint("limit", 32768);
  uint64_t effective = limit == 0 ? 1 : std::min<uint64_t>(limit, 32768);
  std::string error;
  json::value ok;
  if (!is_hex_lower(*turn->archive_key, 32) || !is_hex_lower(archive_id, 24)) {
    error = "unknown archive_id";
  } else {
    std::ifstream f(app.cfg.archive_dir / *turn->archive_key / archive_id, std::ios::binary);
    std::stringstream ss;
    if (f) ss << f.rdbuf();
    std::string text = ss.str();
    auto boundary = [&](uint64_t p) { return p >= text.size() || (static_cast<unsigned char>(text[p]) & 0xC0) != 0x80; };
    if (!f) {
      error = "unknown archive_id for this session";
    } else if (!valid_utf8(text)) {
      error = "archive is not UTF-8";
    } else if (offset > text.size() || !boundary(offset)) {
      error = "offset " + std::to_string(offset) + " is not a character boundary inside the archive (" +
              std::to_string(text.size()) + " bytes)";
    } else {
      uint64_t end = std::min<uint64_t>(text.size(), offset + effective);
      while (end > offset && !boundary(end)) --end;
      ok = json::object{{"archive_id", archive_id},
                        {"next_offset", end < text.size() ? json::value(end) : json::value(nullptr)},
                        {"offset", offset},
                        {"text", text.substr(offset, end - offset)},
                        {"total_bytes", text.size()}};
    }
  }
  std::string outcome = error.empty() ? std::to_string(get_string(ok, "text")->size()) + " bytes" : "error: " + error;
  std::fprintf(stderr, "[bridge] recall_bridge_archive turn=%s archive=%s offset=%llu -> %s\n", turn->id.c_str(),
               archive_id.c_str(), static_cast<unsigned long long>(offset), outcome.c_str());
  return error.empty() ? tool_result(id, false, json_text(ok)) : tool_error(id, error);
}

}  // namespace

std::pair<int, std::optional<json::value>> handle_caller_mcp(AppState& app, const std::optional<std::string>& token,
                                                             const json::value& body) {
  std::string method = get_string(body, "method").value_or("");
  json::value id = get_member(body, "id") ? *get_member(body, "id") : json::value(nullptr);
  json::value params = get_member(body, "params") ? *get_member(body, "params") : json::value(json::object{});
  auto envelope = [&](json::value result) {
    return json::value(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
  };
  if (method == "initialize") {
    auto pv = get_string(params, "protocolVersion").value_or("2024-11-05");
    return {200, envelope(json::object{{"protocolVersion", pv},
                                      {"capabilities", json::object{{"tools", json::object{{"listChanged", false}}}}},
                                      {"serverInfo", json::object{{"name", "caller"}, {"version", "2.0.0"}}}})};
  }
  if (starts_with(method, "notifications/")) return {202, std::nullopt};
  if (method == "tools/list") {
    json::array tools;
    if (!token) {
      tools.push_back(descriptor(true, true));
      tools.push_back(descriptor(false, true));
    } else if (auto turn = app.tm->lookup_turn(*token)) {
      if (turn->tools_enabled) tools.push_back(descriptor(true, false));
      if (turn->tools_enabled && !turn->forced_tool && turn->archive_key) tools.push_back(descriptor(false, false));
    }
    return {200, envelope(json::object{{"tools", std::move(tools)}})};
  }
  if (method != "tools/call") return {200, envelope(json::object{})};
  std::string tool = get_string(params, "name").value_or("run_client_tool");
  json::object args = params.is_object() ? normalize_arguments(get_member(params, "arguments")) : json::object{};
  std::string turn_token;
  if (token) {
    turn_token = *token;
  } else if (auto* t = args.if_contains("turn_token"); t && t->is_string()) {
    turn_token = std::string(trim(t->get_string()));
  }
  if (turn_token.empty())
    return {200, tool_error(id, "Missing turn_token: copy the [turn_token] value from the end of the latest message.")};
  auto turn = app.tm->lookup_turn(turn_token);
  if (!turn) return {200, tool_error(id, "Unknown or expired turn_token: this turn is no longer accepting tool calls.")};
  if (tool == "run_client_tool") return {200, run_client_tool(app, id, turn, args)};
  if (tool == "recall_bridge_archive") return {200, recall_archive(app, id, turn, args)};
  return {200, tool_error(id, "Unknown caller tool `" + tool + "`.")};
}

}  // namespace bridge
