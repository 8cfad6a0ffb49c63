#include <boost/url/parse.hpp>
#include <optional>

#include "app/command/command_failure.hpp"
#include "base/utf8.hpp"
#include "http_stream.hpp"
#include "mcp_transports.hpp"

namespace velinto::native::mcp {
namespace {

using command::CommandFailure;

struct HttpEndpoint {
  std::string url;
  HttpRoute route = HttpRoute::internet;
  HttpHeaders configured;  // the entry's headers, expanded
};

HttpEndpoint endpointOf(const settings::MCPServerEntry& entry) {
  auto parsed = boost::urls::parse_uri(entry.url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->host().empty())
    throw CommandFailure("Invalid MCP URL for " + entry.name + ".");
  HttpEndpoint ep{entry.url, HttpRoute::internet, {}};
  const std::string host = parsed->host();
  if (parsed->scheme() == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]"))
    ep.route = HttpRoute::loopback;  // never through a proxy
  for (const auto& [name, value] : entry.headers) ep.configured.emplace_back(name, expandEnvVars(value));
  return ep;
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A later header of the same name replaces an earlier one in place.
void setHeader(HttpHeaders& headers, const std::string& name, const std::string& value) {
  for (auto& h : headers)
    if (sameName(h.first, name)) {
      h.second = value;
      return;
    }
  headers.emplace_back(name, value);
}

struct Reply {
  int status = -1;  // -1: no HTTP response
  std::optional<std::string> sessionId;
  std::string body;
};

Reply send(const HttpEndpoint& ep, const std::optional<std::string>& sessionId, std::string body,
           const std::string& method = "POST", long totalTimeoutMs = 30000) {
  HttpExchange ex{.url = ep.url, .method = method, .headers = {}, .body = std::move(body)};
  setHeader(ex.headers, "Content-Type", "application/json");
  setHeader(ex.headers, "Accept", "application/json, text/event-stream");
  if (sessionId && !sessionId->empty()) setHeader(ex.headers, "Mcp-Session-Id", *sessionId);
  for (const auto& [name, value] : ep.configured) setHeader(ex.headers, name, value);
  ex.idleTimeoutSeconds = 20;
  ex.totalTimeoutMs = totalTimeoutMs;
  Reply reply;
  HttpHead head;
  auto outcome = performHttpExchange(
      ex, ep.route, [&](const HttpHead& h) { head = h; },
      [&](std::string_view bytes) {
        reply.body.append(bytes);
        return true;
      },
      base::CancelToken{});
  if (outcome.error) throw CommandFailure("The MCP server at " + ep.url + " could not be reached: " + *outcome.error + ".");
  if (outcome.headSeen) {
    reply.status = head.status;
    if (auto id = head.header("Mcp-Session-Id"); id && !id->empty()) reply.sessionId = *id;
  }
  return reply;
}

bool ok(int status) { return status >= 200 && status <= 299; }

std::optional<std::string> httpInitialize(const HttpEndpoint& ep) {
  Reply reply = send(ep, std::nullopt, initializeMessage());
  if (!ok(reply.status)) throw CommandFailure("MCP initialize failed with HTTP " + std::to_string(reply.status) + ".");
  try {
    send(ep, reply.sessionId, initializedNotification());
  } catch (const CommandFailure&) {
    // Its answer does not matter: the request after it shows whether the session works.
  }
  return reply.sessionId;
}

std::string httpRPC(const HttpEndpoint& ep, const std::optional<std::string>& sessionId, const std::string& method,
                    std::string message) {
  Reply reply = send(ep, sessionId, std::move(message));
  if (!ok(reply.status)) {
    std::string shown = base::utf8::lossy(std::string_view(reply.body).substr(0, 240));
    throw CommandFailure("MCP " + method + " failed (HTTP " + std::to_string(reply.status) + "): " + shown);
  }
  return decodeJSONRPC(reply.body);
}

// Ends the server's session once the operation is over, so servers that keep state per
// session do not pile up one per listing and call. A failure changes nothing for the caller.
class SessionCloser {
 public:
  SessionCloser(const HttpEndpoint& ep) : ep_(ep) {}
  ~SessionCloser() {
    if (!sessionId_) return;
    try {
      send(ep_, sessionId_, "", "DELETE", 5000);
    } catch (const CommandFailure&) {
    }
  }
  void set(std::optional<std::string> id) { sessionId_ = std::move(id); }
  const std::optional<std::string>& id() const { return sessionId_; }

 private:
  const HttpEndpoint& ep_;
  std::optional<std::string> sessionId_;
};

}  // namespace

std::vector<RawTool> listHTTPTools(const settings::MCPServerEntry& entry) {
  const HttpEndpoint ep = endpointOf(entry);
  SessionCloser session(ep);
  session.set(httpInitialize(ep));
  std::vector<RawTool> tools;
  std::optional<std::string> cursor;
  for (int page = 0; page < 8; ++page) {
    ToolsPage got = readToolsPage(httpRPC(ep, session.id(), "tools/list", listToolsMessage(cursor)));
    for (auto& t : got.tools) tools.push_back(std::move(t));
    if (!got.nextCursor) break;
    cursor = std::move(got.nextCursor);
  }
  return tools;
}

ToolResult callHTTPTool(const settings::MCPServerEntry& entry, const std::string& toolName,
                        const std::string& argumentsJson) {
  const HttpEndpoint ep = endpointOf(entry);
  SessionCloser session(ep);
  session.set(httpInitialize(ep));
  return parseToolCallResult(httpRPC(ep, session.id(), "tools/call", callToolMessage(toolName, argumentsJson)),
                             entry.name);
}

}  // namespace velinto::native::mcp
