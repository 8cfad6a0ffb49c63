#include "control_server.hpp"

#include "base/digest.hpp"
#include "base/http/server.hpp"
#include "base/log.hpp"

#include <boost/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>

namespace velinto::control {
namespace json = boost::json;
using base::http::Request;
using base::http::Response;

namespace {

std::string base64url(const unsigned char* data, size_t n) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = data[i] << 16 | (i + 1 < n ? data[i + 1] << 8 : 0) | (i + 2 < n ? data[i + 2] : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (i + 1 < n) out += kAlphabet[(v >> 6) & 63];
    if (i + 2 < n) out += kAlphabet[v & 63];
  }
  return out;
}

bool constantTimeEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool loopbackHost(std::string_view host) {
  auto colon = host.rfind(':');
  std::string_view name = host;
  if (colon != std::string_view::npos && host.find(']') == std::string_view::npos) name = host.substr(0, colon);
  else if (host.starts_with("[")) name = host.substr(0, host.find(']') + 1);
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

Response rpcResult(const json::value& id, json::value result) {
  json::object o{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  return Response::json(200, json::serialize(o));
}

Response rpcError(const json::value& id, int code, const std::string& message) {
  json::object o{{"jsonrpc", "2.0"}, {"id", id}, {"error", json::object{{"code", code}, {"message", message}}}};
  return Response::json(200, json::serialize(o));
}

}  // namespace

std::string makeToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random bytes");
  return base64url(bytes, sizeof bytes);
}

struct ControlServer::Impl {
  base::Executor& main;
  std::function<void(const ToolCall&, std::function<void(ToolResult)>)> execute;
  std::string toolsJson;
  base::http::Server server;
  std::optional<Endpoint> endpoint;
  std::string masterToken = makeToken();

  std::mutex tokensMutex;
  std::map<std::string, std::string> tokenBySurface;
  std::map<std::string, std::string> surfaceByTokenDigest;  // sha256 of the token → surface

  // The caller that the token proves: nullopt for the endpoint's token, the tab for a tab's
  // token; an error response when the token is unknown.
  std::optional<Response> authorize(const Request& r, std::optional<std::string>& caller) {
    auto auth = r.headers.get("authorization");
    if (!auth || !auth->starts_with("Bearer ")) return Response::error(401, "unauthorized", "A bearer token is required.");
    std::string token(auth->substr(7));
    if (!constantTimeEquals(token, masterToken)) {
      std::lock_guard lock(tokensMutex);
      auto it = surfaceByTokenDigest.find(base::digest::sha256(token));
      if (it == surfaceByTokenDigest.end()) return Response::error(401, "unauthorized", "The bearer token is not valid.");
      caller = it->second;
    }
    if (auto claimed = r.headers.get("x-velinto-surface"); claimed && !claimed->empty()) {
      if (!caller || upper(std::string(*claimed)) != *caller)
        return Response::error(403, "forbidden", "The x-velinto-surface header names a tab that the token does not belong to.");
    }
    return std::nullopt;
  }

  Response handle(const Request& r) {
    if (r.headers.has("origin")) return Response::error(403, "forbidden", "Requests from web pages are refused.");
    if (auto host = r.headers.get("host"); host && !loopbackHost(*host))
      return Response::error(403, "forbidden", "Only loopback hosts are served.");
    std::optional<std::string> caller;
    if (auto refused = authorize(r, caller)) return *refused;

    boost::system::error_code ec;
    json::value body = json::parse(r.body, ec);
    if (ec || !body.is_object()) return rpcError(nullptr, -32700, "Parse error");
    auto& o = body.as_object();
    json::value id = o.contains("id") ? o.at("id") : json::value(nullptr);
    auto* method = o.if_contains("method");
    if (!method || !method->is_string()) return rpcError(id, -32600, "Invalid Request");
    const std::string name(method->as_string());
    if (!o.contains("id")) return Response{202, {}, ""};  // a notification: nothing to answer

    if (name == "initialize")
      return rpcResult(id, json::object{{"protocolVersion", "2025-03-26"},
                                        {"capabilities", json::object{{"tools", json::object{}}}},
                                        {"serverInfo", json::object{{"name", "velinto-control"}, {"version", "1"}}}});
    if (name == "ping") return rpcResult(id, json::object{});
    if (name == "tools/list") return rpcResult(id, json::object{{"tools", json::parse(toolsJson)}});
    if (name != "tools/call") return rpcError(id, -32601, "Method not found");

    ToolCall call;
    call.callerSurface = caller;
    call.argumentsJson = "{}";
    if (auto* params = o.if_contains("params"); params && params->is_object()) {
      auto& p = params->as_object();
      if (auto* n = p.if_contains("name"); n && n->is_string()) call.name = std::string(n->as_string());
      if (auto* a = p.if_contains("arguments"); a && a->is_object()) call.argumentsJson = json::serialize(*a);
    }
    auto promise = std::make_shared<std::promise<ToolResult>>();
    auto result = promise->get_future();
    main.post([this, promise, call] {
      auto answered = std::make_shared<std::atomic<bool>>(false);
      auto answer = [promise, answered](ToolResult r) {
        if (!answered->exchange(true)) promise->set_value(std::move(r));
      };
      try {
        execute(call, answer);
      } catch (const std::exception& e) {
        answer({e.what(), true});
      }
    });
    if (result.wait_for(std::chrono::seconds(600)) != std::future_status::ready)
      return rpcError(id, -32603, "Velinto did not answer in time.");
    ToolResult answer = result.get();
    json::array content{json::object{{"type", "text"}, {"text", answer.text}}};
    return rpcResult(id, json::object{{"content", std::move(content)}, {"isError", answer.isError}});
  }
};

ControlServer::ControlServer(base::Executor& main, std::function<ToolResult(const ToolCall&)> execute, std::string toolsJson)
    : ControlServer(
          main, [execute = std::move(execute)](const ToolCall& c, std::function<void(ToolResult)> reply) { reply(execute(c)); },
          std::move(toolsJson)) {}

ControlServer::ControlServer(base::Executor& main, std::function<void(const ToolCall&, std::function<void(ToolResult)>)> execute,
                             std::string toolsJson)
    : impl_(new Impl{main, std::move(execute), std::move(toolsJson), base::http::Server(), {}, makeToken(), {}, {}, {}}) {
  impl_->server.route("POST", "/mcp", [impl = impl_.get()](const Request& r) { return impl->handle(r); });
}

ControlServer::~ControlServer() { stop(); }

base::Result<Endpoint> ControlServer::start() {
  if (impl_->endpoint) return *impl_->endpoint;
  auto port = impl_->server.start();
  if (!port) return port.error();
  impl_->endpoint = Endpoint{*port, impl_->masterToken};
  return *impl_->endpoint;
}

void ControlServer::stop() { impl_->server.stop(); }

std::string ControlServer::tokenFor(const std::string& surfaceId) {
  std::lock_guard lock(impl_->tokensMutex);
  auto& token = impl_->tokenBySurface[surfaceId];
  if (token.empty()) {
    token = makeToken();
    impl_->surfaceByTokenDigest[base::digest::sha256(token)] = surfaceId;
  }
  return token;
}

}  // namespace velinto::control
