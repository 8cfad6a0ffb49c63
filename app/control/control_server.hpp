// The control endpoint's transport: the control-only workspace MCP server on loopback
// ("initialize", "tools/list", "tools/call" on "/mcp" with a bearer token), whose tool calls
// run on the main thread.
//
// Who calls is proven, not claimed: every tab gets a token of its own (tokenFor), and a
// call made with it comes from that tab. The header "x-velinto-surface" may only repeat
// that tab; naming another tab is refused. The endpoint's own token (in control.json, for
// clients outside any tab) names no tab, so a header with it is refused as well.
//
//   ControlServer server(main, [&](const ToolCall& c, auto reply) { control.execute(c, reply); });
//   auto endpoint = server.start();
//   env["VELINTO_CONTROL_TOKEN"] = server.tokenFor(surfaceId);
#pragma once

#include "base/executor.hpp"
#include "base/result.hpp"
#include "control_support.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velinto::control {

struct ToolCall {
  std::string name;
  std::string argumentsJson;                // "{}" when none
  std::optional<std::string> callerSurface;  // upper-case UUID text
};

struct ToolResult {
  std::string text;
  bool isError = false;
};

class ControlServer {
 public:
  // `execute` runs on the main executor.
  ControlServer(base::Executor& main, std::function<ToolResult(const ToolCall&)> execute);
  // The same with tools that answer later: `execute` hands its answer to the reply function
  // (once; on the main executor), and the request waits for it.
  ControlServer(base::Executor& main, std::function<void(const ToolCall&, std::function<void(ToolResult)>)> execute);
  ~ControlServer();

  // Listens on 127.0.0.1 at a port the system picks. Starts once: later calls return the
  // same endpoint. Error "socket_failed".
  base::Result<Endpoint> start();
  void stop();
  // The token of one tab (stable for the life of the server). Thread-safe.
  std::string tokenFor(const std::string& surfaceId);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A fresh random token: 24 bytes, URL-safe Base64 without padding.
std::string makeToken();

}  // namespace velinto::control
