#include "control_client.hpp"

#include "base/http/client.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "control_support.hpp"

#include <re2/re2.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace velinto::control {
namespace json = boost::json;

namespace {

constexpr const char* kUsage =
    "velinto list                              tabs and workspaces with their state\n"
    "velinto read <tab> [--limit N]            a tab's latest messages, no tool calls\n"
    "velinto send <tab> <text...>              message a tab's agent (steers a working one)\n"
    "velinto new [--agent A] [--model P/M] [--workspace W] [--folder F] [--prompt P] [--focus]\n"
    "velinto close <tab...> | --finished | --all\n"
    "velinto migrate <tab...> | --all --to <pi|native|claude|codex|antigravity|opencode|cursor>\n"
    "velinto rename [<tab>] <title...>         set a tab's title (default: this tab)\n"
    "velinto gpu                               the GPU lock holder and queue\n"
    "velinto call <tool> '<json>'              any velinto_* tool with raw arguments";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::optional<std::string>(v) : std::nullopt;
}

std::string joined(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) out += (i > from ? " " : "") + parts[i];
  return out;
}

}  // namespace

std::optional<std::string> option(std::vector<std::string>& args, const std::string& name) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  std::string value = *(it + 1);
  args.erase(it, it + 2);
  return value;
}

Reply interpretReply(const std::optional<std::string>& transportError, const std::optional<std::string>& body) {
  if (transportError) return {*transportError, true};
  if (!body) return {"Empty reply.", true};
  boost::system::error_code ec;
  json::value v = json::parse(*body, ec);
  if (!ec && v.is_object()) {
    if (auto* result = v.as_object().if_contains("result"); result && result->is_object()) {
      std::string text;
      bool first = true;
      if (auto* content = result->as_object().if_contains("content"); content && content->is_array()) {
        for (const auto& item : content->as_array()) {
          if (!item.is_object()) continue;
          auto* t = item.as_object().if_contains("text");
          if (!t || !t->is_string()) continue;
          text += (first ? "" : "\n") + std::string(t->as_string());
          first = false;
        }
      }
      auto* isError = result->as_object().if_contains("isError");
      return {text, isError && isError->is_bool() && isError->as_bool()};
    }
  }
  return {base::utf8::lossy(*body), true};
}

// Takes the first occurrence of `word` out of `args`; true when there was one.
static bool flag(std::vector<std::string>& args, const char* word) {
  auto it = std::find(args.begin(), args.end(), word);
  if (it == args.end()) return false;
  args.erase(it);
  return true;
}

// A decimal integer, or none.
static std::optional<long long> decimal(const std::string& text) {
  size_t at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (at == text.size() || text.size() > 18) return std::nullopt;
  for (size_t i = at; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  return std::stoll(text);
}

// A tab named by its id or by a session short id ("two-to-four" lower-case runs).
static bool looksLikeTab(const std::string& word) {
  if (base::Uuid::parse(word)) return true;
  static const RE2 kShortId("[a-z0-9]+(-[a-z0-9]+){1,3}");
  return RE2::FullMatch(word, kShortId);
}

ControlCommand parseControlCommand(std::vector<std::string> words) {
  ControlCommand out;
  if (words.empty() || words[0] == "help" || words[0] == "--help" || words[0] == "-h") {
    out.kind = ControlCommand::Kind::usage;
    return out;
  }
  const std::string command = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());
  json::object arguments;
  auto first = [&]() { return args.empty() ? std::string() : args[0]; };
  auto stringList = [](const std::vector<std::string>& list) {
    json::array a;
    for (const auto& w : list) a.emplace_back(w);
    return a;
  };
  if (command == "list" || command == "ls") {
    out.tool = "velinto_list_surfaces";
  } else if (command == "read") {
    out.tool = "velinto_read_surface";
    if (auto limit = option(args, "--limit"))
      if (auto n = decimal(*limit)) arguments["limit"] = *n;
    arguments["surface_id"] = first();
  } else if (command == "send") {
    out.tool = "velinto_send_to_surface";
    arguments["surface_id"] = first();
    arguments["text"] = args.size() > 1 ? joined(args, 1) : std::string();
  } else if (command == "new" || command == "open") {
    out.tool = "velinto_new_surface";
    for (const auto& [word, key] : std::initializer_list<std::pair<const char*, const char*>>{
             {"--agent", "agent"}, {"--workspace", "workspace_id"}, {"--folder", "folder"}, {"--prompt", "prompt"}, {"--model", "model"}})
      if (auto value = option(args, word)) arguments[key] = *value;
    if (flag(args, "--focus")) arguments["focus"] = true;
  } else if (command == "close") {
    out.tool = "velinto_close_surfaces";
    if (flag(args, "--finished")) arguments["finished"] = true;
    if (flag(args, "--all")) arguments["all"] = true;
    if (!args.empty()) arguments["surface_ids"] = stringList(args);
  } else if (command == "migrate" || command == "move") {
    out.tool = "velinto_migrate_surfaces";
    if (auto target = option(args, "--to")) arguments["target"] = *target;
    if (flag(args, "--all")) arguments["all"] = true;
    if (!args.empty()) arguments["surface_ids"] = stringList(args);
  } else if (command == "rename") {
    out.tool = "velinto_rename_surface";
    if (args.size() >= 2 && looksLikeTab(args[0])) {
      arguments["surface_id"] = args[0];
      args.erase(args.begin());
    }
    arguments["title"] = joined(args, 0);
  } else if (command == "gpu") {
    out.tool = "velinto_gpu_queue";
  } else if (command == "call") {
    out.tool = first();
    boost::system::error_code ec;
    if (args.size() >= 2)
      if (json::value v = json::parse(args[1], ec); !ec && v.is_object()) arguments = v.as_object();
  } else {
    out.kind = ControlCommand::Kind::unknown;
    out.tool = command;
    return out;
  }
  out.argumentsJson = json::serialize(arguments);
  return out;
}

int runControlClient(std::vector<std::string> args) {
  const ControlCommand parsed = parseControlCommand(args);
  if (parsed.kind == ControlCommand::Kind::usage) {
    std::cout << kUsage << "\n";
    return 0;
  }
  if (parsed.kind == ControlCommand::Kind::unknown) {
    std::cerr << "Unknown command " << parsed.tool << ".\n" << kUsage << "\n";
    return 2;
  }

  const std::string file = env("VELINTO_CONTROL_FILE").value_or((supportDirectory() / "control.json").string());
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value control = json::parse(text.str(), ec);
  const json::string* url = nullptr;
  const json::string* token = nullptr;
  if (!ec && control.is_object()) {
    if (auto* u = control.as_object().if_contains("url"); u && u->is_string()) url = &u->as_string();
    if (auto* t = control.as_object().if_contains("token"); t && t->is_string()) token = &t->as_string();
  }
  const std::string prefix = "http://127.0.0.1:";
  if (!in || !url || !token || !std::string_view(*url).starts_with(prefix)) {
    std::cerr << "Velinto is not running (no " << file << ").\n";
    return 1;
  }
  std::string rest(std::string_view(*url).substr(prefix.size()));
  const auto port = static_cast<uint16_t>(std::atoi(rest.c_str()));
  const std::string target = rest.substr(rest.find('/') == std::string::npos ? rest.size() : rest.find('/'));

  json::object request{{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "tools/call"},
                       {"params", json::object{{"name", parsed.tool}, {"arguments", json::parse(parsed.argumentsJson)}}}};
  base::http::ClientRequest r;
  r.method = "POST";
  r.target = target.empty() ? "/mcp" : target;
  r.body = json::serialize(request);
  // Inside a tab the tab's own token proves who calls; outside, the endpoint's token.
  r.headers.set("content-type", "application/json");
  r.headers.set("authorization", "Bearer " + env("VELINTO_CONTROL_TOKEN").value_or(std::string(*token)));
  if (auto surface = env("VELINTO_SURFACE_ID")) r.headers.set("x-velinto-surface", *surface);
  base::http::Client client("127.0.0.1", port, {.timeout = std::chrono::seconds(600)});
  auto response = client.request(r);
  Reply reply = response ? interpretReply(std::nullopt, response->body.empty() ? std::optional<std::string>(std::string())
                                                                               : std::optional<std::string>(response->body))
                         : interpretReply(response.error().message, std::nullopt);
  if (reply.isError) {
    std::cerr << reply.text << "\n";
    return 1;
  }
  std::cout << reply.text << "\n";
  return 0;
}

}  // namespace velinto::control
