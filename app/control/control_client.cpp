#include "control_client.hpp"

#include "base/http/client.hpp"
#include "base/utf8.hpp"
#include "control_support.hpp"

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
    "velinto: drive the running Velinto window from a terminal.\n"
    "\n"
    "usage:\n"
    "  velinto list                           the window's workspaces and tabs\n"
    "  velinto read <tab> [--limit N]         what a tab shows (tab id, short id or id prefix)\n"
    "  velinto send <tab> <text...>           send text to a tab's agent or shell\n"
    "  velinto open [--agent pi|terminal] [--folder F] [--workspace W] [--focus] [text...]\n"
    "                                         open a tab; the text is its first message\n"
    "  velinto close <tab>... | --all         close tabs (never the calling tab)\n"
    "  velinto gpu                            the GPU lock's holder and queue\n"
    "  velinto tools                          the raw tool list\n"
    "  velinto help                           this text\n";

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

int runControlClient(std::vector<std::string> args) {
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    std::cout << kUsage;
    return 0;
  }
  const std::string command = args[0];
  json::object arguments;
  std::string tool;
  if (command == "list") {
    tool = "velinto_list_surfaces";
  } else if (command == "read" && args.size() >= 2) {
    tool = "velinto_read_surface";
    if (auto limit = option(args, "--limit")) arguments["limit"] = std::atoi(limit->c_str());
    arguments["surface_id"] = args[1];
  } else if (command == "send" && args.size() >= 3) {
    tool = "velinto_send_to_surface";
    arguments["surface_id"] = args[1];
    arguments["text"] = joined(args, 2);
  } else if (command == "close" && args.size() >= 2) {
    tool = "velinto_close_surfaces";
    if (args[1] == "--all") arguments["all"] = true;
    else if (args[1] == "--finished") arguments["finished"] = true;
    else {
      json::array ids;
      for (size_t i = 1; i < args.size(); ++i) ids.emplace_back(args[i]);
      arguments["surface_ids"] = std::move(ids);
    }
  } else if (command == "open") {
    tool = "velinto_new_surface";
    if (auto agent = option(args, "--agent")) arguments["agent"] = *agent;
    if (auto folder = option(args, "--folder")) arguments["folder"] = *folder;
    if (auto workspace = option(args, "--workspace")) arguments["workspace_id"] = *workspace;
    if (auto focus = std::find(args.begin(), args.end(), "--focus"); focus != args.end()) {
      arguments["focus"] = true;
      args.erase(focus);
    }
    if (args.size() >= 2) arguments["prompt"] = joined(args, 1);
  } else if (command == "gpu") {
    tool = "velinto_gpu_queue";
  } else if (command == "tools") {
    tool = "";
  } else {
    std::cerr << kUsage;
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

  json::object request{{"jsonrpc", "2.0"}, {"id", 1}};
  if (tool.empty()) {
    request["method"] = "tools/list";
  } else {
    request["method"] = "tools/call";
    request["params"] = json::object{{"name", tool}, {"arguments", std::move(arguments)}};
  }
  base::http::ClientRequest r;
  r.method = "POST";
  r.target = target.empty() ? "/mcp" : target;
  r.body = json::serialize(request);
  // Inside a tab the tab's own token proves who calls; outside, the endpoint's token.
  r.headers.set("authorization", "Bearer " + env("VELINTO_CONTROL_TOKEN").value_or(std::string(*token)));
  if (auto surface = env("VELINTO_SURFACE_ID")) r.headers.set("x-velinto-surface", *surface);
  base::http::Client client("127.0.0.1", port, {.timeout = std::chrono::seconds(600)});
  auto response = client.request(r);
  Reply reply = response ? interpretReply(std::nullopt, response->body.empty() ? std::optional<std::string>(std::string())
                                                                               : std::optional<std::string>(response->body))
                         : interpretReply(response.error().message, std::nullopt);
  if (tool.empty() && !reply.isError) reply = {response->body, false};
  if (reply.isError) {
    std::cerr << reply.text << "\n";
    return 1;
  }
  std::cout << reply.text << "\n";
  return 0;
}

}  // namespace velinto::control
