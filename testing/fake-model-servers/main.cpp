// fake-model-server: one loopback fake of a local model server kind.
//
//   fake-model-server --kind ollama --models qwen3:8b,llama3 [--port 0] [--log FILE]
//                     [--route /path=<json>] [--status /path=<code>] [--redirect /path=<url>]
//                     [--sized /path=<bytes>]   (a JSON object of exactly that many bytes)
//                     [--delay /path=<ms>]      (waits that long before answering)
//                     [--chunked /path=<bytes>] (like --sized, sent chunked: no declared length)
//
// Prints {"ready":true,"port":N,"kind":...} once listening, serves until stdin closes.
// GET paths answer the kind's JSON (see server_kinds.cpp); POST /api/show answers a
// modelfile; POST /v1/chat/completions streams "Hi from <model>." as server-sent events.
// Every request is appended to the log as one JSON line (method, path, header names).
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/http/server.hpp"
#include "server_kinds.hpp"

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, sep)) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::pair<std::string, std::string> pathValue(const std::string& arg) {
  auto eq = arg.find('=');
  if (eq == std::string::npos) return {arg, ""};
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  std::string kind, logPath, modelfile = "FROM /models/chat-model.gguf";
  std::vector<std::string> models = {"fake-model"};
  int port = 0;
  std::map<std::string, std::string> overrides;
  std::map<std::string, int> statuses;
  std::map<std::string, std::string> redirects;
  std::map<std::string, int> delays;
  std::map<std::string, std::string> chunked;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--kind") kind = value;
    else if (flag == "--models") models = split(value, ',');
    else if (flag == "--port") port = std::stoi(value);
    else if (flag == "--log") logPath = value;
    else if (flag == "--modelfile") modelfile = value;
    else if (flag == "--route") overrides.insert_or_assign(pathValue(value).first, pathValue(value).second);
    else if (flag == "--status") statuses[pathValue(value).first] = std::stoi(pathValue(value).second);
    else if (flag == "--redirect") redirects[pathValue(value).first] = pathValue(value).second;
    else if (flag == "--delay") delays[pathValue(value).first] = std::stoi(pathValue(value).second);
    else if (flag == "--chunked") {
      std::size_t bytes = std::stoul(pathValue(value).second);
      chunked[pathValue(value).first] = "{\"p\":\"" + std::string(bytes > 8 ? bytes - 8 : 0, 'x') + "\"}";
    }
    else if (flag == "--sized") {
      std::size_t bytes = std::stoul(pathValue(value).second);
      std::string body = "{\"p\":\"" + std::string(bytes > 8 ? bytes - 8 : 0, 'x') + "\"}";
      overrides.insert_or_assign(pathValue(value).first, body);
    }
    else {
      std::cerr << "fake-model-server: unknown option " << flag << "\n";
      return 2;
    }
  }
  auto routes = fake_servers::kindRoutes(kind, models);
  if (routes.empty()) {
    std::cerr << "fake-model-server: unknown kind '" << kind << "'\n";
    return 2;
  }
  for (auto& [path, body] : overrides) {
    if (body.empty()) routes.erase(path);
    else routes[path] = body;
  }

  std::mutex logLock;
  auto log = [&](const base::http::Request& r) {
    if (logPath.empty()) return;
    std::string names;
    for (const auto& [name, value] : r.headers) names += (names.empty() ? "\"" : ",\"") + base::http::json_escape(name) + "\"";
    std::lock_guard<std::mutex> guard(logLock);
    std::ofstream out(logPath, std::ios::app);
    out << R"({"method":")" << base::http::json_escape(r.method) << R"(","target":")" << base::http::json_escape(r.target)
        << R"(","headers":[)" << names << R"(],"body":")" << base::http::json_escape(r.body) << "\"}\n";
  };

  base::http::ServerOptions options;
  options.port = static_cast<std::uint16_t>(port);
  base::http::Server server(options);
  server.route_stream("*", "*", [&](const base::http::Request& r, base::http::ResponseStream& out) {
    log(r);
    if (auto d = delays.find(r.path); d != delays.end()) {
      if (!out.wait_for(std::chrono::milliseconds(d->second))) return;
    }
    if (auto s = statuses.find(r.path); s != statuses.end()) {
      out.respond(base::http::Response::json(s->second, R"({"error":"scripted"})"));
      return;
    }
    if (auto to = redirects.find(r.path); to != redirects.end()) {
      base::http::Response moved = base::http::Response::json(302, "{}");
      moved.headers.set("Location", to->second);
      out.respond(moved);
      return;
    }
    if (auto c = chunked.find(r.path); c != chunked.end()) {
      out.start(200, {{"Content-Type", "application/json"}});
      for (std::size_t at = 0; at < c->second.size(); at += 65536) {
        if (!out.write(std::string_view(c->second).substr(at, 65536))) return;
      }
      return;
    }
    if (r.method == "POST" && r.path == "/api/show") {
      out.respond(base::http::Response::json(200, "{\"modelfile\":\"" + base::http::json_escape(modelfile) + "\"}"));
      return;
    }
    if (r.method == "POST" && r.path == "/v1/chat/completions") {
      std::string model = "model";
      if (auto at = r.body.find("\"model\":\""); at != std::string::npos) {
        auto end = r.body.find('"', at + 9);
        model = r.body.substr(at + 9, end - at - 9);
      }
      out.start_sse();
      out.write("data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Hi from " +
                base::http::json_escape(model) + ".\"}}]}\n\n");
      out.write("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
      out.write("data: [DONE]\n\n");
      return;
    }
    auto it = routes.find(r.path);
    if (r.method != "GET" || it == routes.end()) {
      out.respond(base::http::Response::json(404, R"({"error":"not found"})"));
      return;
    }
    out.respond(base::http::Response::json(200, it->second));
  });
  auto bound = server.start();
  if (!bound) {
    std::cerr << "fake-model-server: " << bound.error().message << "\n";
    return 1;
  }
  std::cout << R"({"ready":true,"port":)" << *bound << R"(,"kind":")" << kind << "\"}" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  return 0;
}
