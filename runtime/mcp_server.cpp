#include "runtime/mcp_server.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/entry.hpp"
#include "runtime/mcp_tools.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace {

constexpr const char* kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                             "2025-11-25", "2026-07-28"};
constexpr const char* kDefaultProtocolVersion = "2025-06-18";

json::object envelope(const json::value& id) {
  json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  return o;
}

json::value error_reply(const json::value& id, int code, std::string message) {
  json::object o = envelope(id);
  json::object err;
  err["code"] = code;
  err["message"] = std::move(message);
  o["error"] = std::move(err);
  return o;
}

json::value initialize_result(const json::value* params) {
  std::string version = kDefaultProtocolVersion;
  if (const auto* asked = member(params, "protocolVersion"); asked && asked->is_string()) {
    for (const char* known : kProtocolVersions)
      if (asked->get_string() == known) version = known;
  }
  json::object result;
  result["protocolVersion"] = version;
  result["capabilities"] = json::object{{"tools", json::object{{"listChanged", false}}}};
  result["serverInfo"] = json::object{{"name", "velinto-rt"}, {"version", "0.1.0"}};
  result["instructions"] =
      "Kestrum runtime: thread identity, shared goals and todos, @slug inbox, task handoff and "
      "Brisel memory for this conversation.";
  return result;
}

json::value tools_list_result(const McpServerContext& ctx) {
  json::array tools;
  for (const ToolSpec* t : listed_tools(ctx)) {
    json::object entry;
    entry["name"] = t->name;
    entry["description"] = t->description;
    entry["inputSchema"] = t->input_schema;
    tools.push_back(std::move(entry));
  }
  return json::object{{"tools", std::move(tools)}};
}

json::value tools_call_result(const McpServerContext& ctx, const json::value* params) {
  std::string name = text_or(member(params, "name"));
  json::object arguments;
  if (const auto* a = member(params, "arguments"); a && a->is_object()) arguments = a->get_object();
  Result<json::value> outcome = rt_error("internal", "tool call failed");
  try {
    outcome = call_tool(ctx, name, arguments);
  } catch (const std::exception& e) {
    // A fault inside one tool must not end the server the other calls share.
    outcome = rt_error("internal", e.what());
  }
  return tool_result(outcome);
}

// Standard input ends at its end, a read error, or a line that is not UTF-8.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::mutex g_output_lock;

void write_reply(const json::value& reply) {
  std::string line = compact(reply) + "\n";
  std::lock_guard<std::mutex> lock(g_output_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);  // a closed client is not our failure
  std::fflush(stdout);
}

struct RequestThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

}  // namespace

McpServerContext build_mcp_context(const std::vector<std::string>& args) {
  CliArgs cli = parse_cli_options(args);
  McpServerContext ctx;
  ctx.packs.push_back(cli.opt_value("profile") == std::optional<std::string>("full") ? "all" : "core");
  if (auto packs = cli.opt_value("packs")) {
    std::string_view rest = *packs;
    while (true) {
      auto comma = rest.find(',');
      std::string piece = trim(rest.substr(0, comma));
      if (!piece.empty()) ctx.packs.push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (auto h = cli.opt_value("harness")) ctx.harness = *h;
  if (auto s = cli.opt_value("session")) {
    ctx.session = *s;
  } else if (const char* env = std::getenv("VELINTO_RT_SESSION"); env && valid_utf8(env)) {
    ctx.session = std::string(env);
  }
  ctx.proxy = cli.has_opt("proxy");
  ctx.owner_pid = static_cast<int>(harness_process_pid());
  return ctx;
}

json::object tool_result(const Result<json::value>& outcome) {
  std::string text;
  if (!outcome) {
    text = error_text(outcome.error());
  } else {
    const json::value& v = *outcome;
    const json::value* message = member(v, "message");
    if (v.is_object() && v.get_object().size() <= 3 && message && message->is_string()) {
      text = message->get_string();
    } else if (v.is_string()) {
      text = v.get_string();
    } else if (v.is_object() && v.get_object().size() == 1 && member(v, "text")) {
      text = text_or(member(v, "text"));
    } else {
      text = pretty(v);
    }
  }
  json::object result;
  result["content"] = json::array{json::object{{"type", "text"}, {"text", text}}};
  result["isError"] = !outcome;
  return result;
}

std::optional<json::value> handle_mcp_message(const McpServerContext& ctx, const json::value& msg) {
  if (!msg.is_object() || !member(msg, "id")) return std::nullopt;
  const json::value& id = *member(msg, "id");
  std::string method = text_or(member(msg, "method"));
  const json::value* params = member(msg, "params");
  json::value result;
  if (method == "initialize") result = initialize_result(params);
  else if (method == "ping") result = json::object{};
  else if (method == "tools/list") result = tools_list_result(ctx);
  else if (method == "tools/call") result = tools_call_result(ctx, params);
  else if (method == "prompts/list") result = json::object{{"prompts", json::array{}}};
  else if (method == "resources/list") result = json::object{{"resources", json::array{}}};
  else return error_reply(id, -32601, "method not found: " + method);
  json::object reply = envelope(id);
  reply["result"] = std::move(result);
  return json::value(std::move(reply));
}

void run_mcp_server(const std::vector<std::string>& args) {
  auto ctx = std::make_shared<const McpServerContext>(build_mcp_context(args));
  std::vector<RequestThread> running;
  char* buffer = nullptr;
  std::size_t capacity = 0;
  while (true) {
    ssize_t got = ::getline(&buffer, &capacity, stdin);
    if (got < 0) break;
    std::string_view line(buffer, static_cast<std::size_t>(got));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!valid_utf8(line)) break;
    if (is_blank(line)) continue;

    auto message = parse_json_text(line);
    if (!message) {
      write_reply(error_reply(nullptr, -32700, message.error().message));
    } else if (text_or(member(*message, "method")) == "tools/call" && message->is_object()) {
      RequestThread t;
      t.finished = std::make_shared<std::atomic<bool>>(false);
      try {
        t.thread = std::thread([ctx, msg = std::move(*message), done = t.finished] {
          if (auto reply = handle_mcp_message(*ctx, msg)) write_reply(*reply);
          done->store(true);
        });
      } catch (const std::system_error&) {
        std::fputs("velinto-rt: failed to spawn thread\n", stderr);
        std::abort();
      }
      running.push_back(std::move(t));
    } else if (auto reply = handle_mcp_message(*ctx, *message)) {
      write_reply(*reply);
    }

    // Release the threads that are done without waiting for the others.
    for (auto it = running.begin(); it != running.end();) {
      if (it->finished->load()) {
        it->thread.join();  // already finished: returns at once
        it = running.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::free(buffer);
  for (auto& t : running) t.thread.join();
}

}  // namespace velinto_rt
