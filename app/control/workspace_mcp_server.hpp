// WorkspaceMcpServer: the app's small MCP server for agents. It listens on 127.0.0.1 at a
// port the system picks, reads one HTTP/1.1 request per connection, answers it and closes
// the connection. Every request carries a bearer token made up at start. It answers the
// MCP methods "initialize", "tools/list" and "tools/call" (and "server/discover"); a call
// runs a window-control tool, one of the three workspace tools that read and write the
// served tab's work board through its owner's callbacks, or (for a tab with engine tools
// on) an engine tool, which runs on a thread of its own (engine_tools.hpp).
//
// One server belongs to the control endpoint (control-only: its tokens are the endpoint's
// and one per tab, and a tab's token proves who calls), and one to each external agent
// session, which hands `serverDescriptor` to its agent.
//
//   WorkspaceMcpServer server(main, [&](const ToolCall& c, auto reply) { control.execute(c, reply); });
//   auto endpoint = server.start([&] { return contextOfTheTab(); });
//   agentConfig.mcpServers.push_back(serverDescriptor(*endpoint));
//
// Besides the wire rules, a connection that sends nothing for `readTimeout` is closed, and
// no more than `maxConnections` are open at once (later ones are closed unanswered), so
// idle connections cannot pile up.
#pragma once

#include "app/agents/agent_events.hpp"
#include "app/control/control_server.hpp"
#include "app/control/control_support.hpp"
#include "app/control/mcp_http.hpp"
#include "base/executor.hpp"
#include "base/result.hpp"
#include "base/uuid.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velinto::control {

// What an owner tells its server about the tab it serves; asked afresh (on the main
// executor) for every tools/list and tools/call. The callbacks run on the main executor.
struct WorkspaceMcpContext {
  std::string surfaceTitle;
  std::string cwd;
  std::string harnessName;
  std::optional<std::string> externalSessionId;
  bool isPlanMode = false;
  bool includeBriselTools = false;
  agents::ACPWorkState work;
  std::function<void(std::optional<std::string> title, std::optional<std::string> status)> onWorkGoal;
  std::function<void(std::vector<agents::ACPPlanStep>)> onWorkSteps;
  std::function<void(agents::ACPWorkTodo)> onWorkTodo;
  std::function<void(std::string absolutePath)> onOpenFile;
  // The tab control tools act for; it wins over the tab a request names.
  std::optional<base::Uuid> callerSurface;
  bool controlOnly = false;
};

// The MCP server entry an agent gets: http, "velinto", http://127.0.0.1:<port>/mcp and an
// "Authorization: Bearer <token>" header.
agents::ACPMCPServerConfig serverDescriptor(const Endpoint& endpoint);

class WorkspaceMcpServer {
 public:
  // Runs a window-control tool on the main executor and hands its outcome to the reply
  // function (once, on the main executor).
  using ControlTools = std::function<void(const ToolCall&, std::function<void(ToolResult)>)>;
  // Called on the main executor.
  using ContextProvider = std::function<WorkspaceMcpContext()>;

  struct Options {
    std::chrono::milliseconds readTimeout{10000};
    size_t maxConnections = 64;
    // Further tokens a caller may present, each proving one tab (upper-case UUID text):
    // the control endpoint's per-tab tokens. Called on the server's thread.
    std::function<std::optional<std::string>(std::string_view token)> surfaceForToken;
  };

  WorkspaceMcpServer(base::Executor& main, ControlTools control, Options options);
  WorkspaceMcpServer(base::Executor& main, ControlTools control) : WorkspaceMcpServer(main, std::move(control), Options{}) {}
  ~WorkspaceMcpServer();
  WorkspaceMcpServer(const WorkspaceMcpServer&) = delete;
  WorkspaceMcpServer& operator=(const WorkspaceMcpServer&) = delete;

  // Takes the provider (it replaces the old one in every case; none: no context) and
  // returns the endpoint. While running, a start returns the same port and token; after
  // stop, a start makes a new token. Failure: "socket_failed" with the sentence
  // "Local socket error: Velinto MCP listener failed: <cause>".
  base::Result<Endpoint> start(std::optional<ContextProvider> provider);
  // Closes the listener and forgets the endpoint; accepted connections run to their end.
  void stop();
  std::optional<Endpoint> endpoint() const;

  // The response bytes for one request, given to `reply` once, on any thread. What the
  // network does for every request it reads; callable directly.
  void handleHttpRequest(const ParsedHttpRequest& request, std::function<void(std::string)> reply);

  // The catalogue of the three workspace tools (JSON array text).
  static std::string workspaceToolDefinitionsJson();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace velinto::control
