#include "workspace_mcp_server.hpp"

#include "app/control/control_catalogue.hpp"
#include "app/control/engine_tools.hpp"
#include "app/control/json_text.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

namespace velinto::control {

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;

agents::ACPMCPServerConfig serverDescriptor(const Endpoint& endpoint) {
  return {"http", "velinto", "http://127.0.0.1:" + std::to_string(endpoint.port) + "/mcp",
          {{"Authorization", "Bearer " + endpoint.token}}};
}

namespace {

std::string errorBody(const char* text) { return json::serialize(json::object{{"error", text}}); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The host name without its port: a bracketed IPv6 literal through its "]", else the text
// before the first ":".
bool isLoopbackHost(const std::string& value) {
  std::string host = lower(value);
  if (host.starts_with("[")) {
    auto close = host.find(']');
    host = close == std::string::npos ? host : host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::string rpcResult(const json::value& id, json::value result) {
  return httpResponse(200, "OK",
                      json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}));
}

json::object readOnlyAnnotations() {
  return json::object{{"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}};
}

const json::string* textMember(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// "." and ".." removed from an absolute path, lexically.
std::string normalisedAbsolute(const std::string& path, const std::string& cwd) {
  std::filesystem::path p = path.starts_with("/") ? std::filesystem::path(path) : std::filesystem::path(cwd) / path;
  std::string out = p.lexically_normal().string();
  if (out.size() > 1 && out.ends_with("/")) out.pop_back();
  return out;
}

ToolResult workspaceState(const WorkspaceMcpContext& c) {
  json::array steps, todos;
  for (const auto& s : c.work.planSteps)
    steps.push_back(json::object{{"id", s.id}, {"title", s.title}, {"status", agents::rawValue(s.status)}});
  for (const auto& t : c.work.todos)
    todos.push_back(json::object{{"id", t.id}, {"title", t.title}, {"status", t.status}, {"lane", t.lane.value_or("")}});
  json::object doc{{"surface_title", c.surfaceTitle},
                   {"cwd", c.cwd},
                   {"executor", c.harnessName},
                   {"session_id", c.externalSessionId.value_or("")},
                   {"plan_mode", c.isPlanMode},
                   {"goal_title", c.work.goalTitle.value_or("")},
                   {"goal_status", c.work.goalStatus.value_or("")},
                   {"plan_steps", std::move(steps)},
                   {"todos", std::move(todos)}};
  return {prettyJson(doc), false};
}

ToolResult workUpdate(const WorkspaceMcpContext& c, const json::object& args) {
  std::vector<std::string> changes;
  const auto* goalTitle = textMember(args, "goal_title");
  const auto* goalStatus = textMember(args, "goal_status");
  if (goalTitle || goalStatus) {
    if (c.onWorkGoal)
      c.onWorkGoal(goalTitle ? std::optional<std::string>(*goalTitle) : std::nullopt,
                   goalStatus ? std::optional<std::string>(*goalStatus) : std::nullopt);
    changes.push_back("goal");
  }
  if (const auto* steps = args.if_contains("steps");
      steps && steps->is_array() &&
      std::all_of(steps->as_array().begin(), steps->as_array().end(), [](const json::value& v) { return v.is_object(); })) {
    std::vector<agents::ACPPlanStep> plan;
    const auto& list = steps->as_array();
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& o = list[i].as_object();
      const auto* title = textMember(o, "title");
      if (!title) continue;
      std::string trimmed = trimSpaces(*title, true);
      if (trimmed.empty()) continue;
      agents::ACPPlanStep step;
      step.id = "velinto-step-" + std::to_string(i);
      step.title = std::move(trimmed);
      const auto* status = textMember(o, "status");
      step.status = agents::rawACPStatus(status ? std::string_view(*status) : std::string_view("pending"));
      if (const auto* priority = textMember(o, "priority")) step.priority = std::string(*priority);
      plan.push_back(std::move(step));
    }
    const size_t kept = plan.size();
    if (c.onWorkSteps) c.onWorkSteps(std::move(plan));
    changes.push_back(std::to_string(kept) + " plan steps");
  }
  if (const auto* todo = args.if_contains("todo"); todo && todo->is_object()) {
    const auto& o = todo->as_object();
    const auto* title = textMember(o, "title");
    std::string trimmedTitle = title ? trimSpaces(*title, true) : std::string();
    if (!trimmedTitle.empty()) {
      agents::ACPWorkTodo item;
      const auto* id = textMember(o, "id");
      std::string trimmedId = id ? trimSpaces(*id, true) : std::string();
      item.id = trimmedId.empty() ? base::Uuid::v4().str_upper() : trimmedId;
      item.title = std::move(trimmedTitle);
      const auto* status = textMember(o, "status");
      item.status = status ? std::string(*status) : "open";
      if (const auto* lane = textMember(o, "lane")) item.lane = std::string(*lane);
      if (c.onWorkTodo) c.onWorkTodo(std::move(item));
      changes.push_back("todo");
    }
  }
  if (changes.empty()) return {"No work fields provided.", true};
  std::string joined;
  for (const auto& change : changes) joined += (joined.empty() ? "" : ", ") + change;
  return {"Updated Velinto work state: " + joined + ".", false};
}

ToolResult revealFile(const WorkspaceMcpContext& c, const json::object& args) {
  const auto* raw = textMember(args, "path");
  std::string path = raw ? trimSpaces(*raw, true) : std::string();
  if (path.empty()) return {"Missing path argument.", true};
  if (!path.starts_with("/")) path = normalisedAbsolute(path, c.cwd);
  if (c.onOpenFile) c.onOpenFile(path);
  return {"Revealed " + path + " in Velinto.", false};
}

}  // namespace

std::string WorkspaceMcpServer::workspaceToolDefinitionsJson() {
  json::object stepItem{
      {"type", "object"},
      {"properties",
       json::object{{"title", json::object{{"type", "string"}}},
                    {"status", json::object{{"type", "string"},
                                            {"enum", json::array{"pending", "in_progress", "completed", "skipped", "failed"}}}},
                    {"priority", json::object{{"type", "string"}}}}},
      {"required", json::array{"title", "status"}}};
  json::object todo{{"type", "object"},
                    {"description", "Single todo item to create or update."},
                    {"properties", json::object{{"id", json::object{{"type", "string"}}},
                                                {"title", json::object{{"type", "string"}}},
                                                {"status", json::object{{"type", "string"}}},
                                                {"lane", json::object{{"type", "string"}}}}},
                    {"required", json::array{"title"}}};
  json::array tools{
      json::object{{"name", "velinto_workspace_state"},
                   {"description",
                    "Read the active Velinto workspace context: surface title, repository working directory, plan mode "
                    "status, active goal, plan steps, and todos."},
                   {"annotations", readOnlyAnnotations()},
                   {"inputSchema", json::object{{"type", "object"}, {"properties", json::object{}}}}},
      json::object{
          {"name", "velinto_work_update"},
          {"description",
           "Update Velinto's live Plan and Work board for this surface: set the active goal title/status, replace the "
           "plan checklist steps, or add/update a delivered-work todo."},
          {"inputSchema",
           json::object{
               {"type", "object"},
               {"properties",
                json::object{
                    {"goal_title",
                     json::object{{"type", "string"}, {"description", "Active goal title to display in Velinto's Work strip."}}},
                    {"goal_status", json::object{{"type", "string"}, {"description", "Goal status (active, done, blocked)."}}},
                    {"steps", json::object{{"type", "array"},
                                           {"description", "Ordered plan checklist steps."},
                                           {"items", std::move(stepItem)}}},
                    {"todo", std::move(todo)}}}}}},
      json::object{
          {"name", "velinto_reveal_file"},
          {"description",
           "Reveal or open a workspace file path in Finder / Velinto so the user can inspect it directly."},
          {"inputSchema",
           json::object{{"type", "object"},
                        {"properties", json::object{{"path", json::object{{"type", "string"},
                                                                          {"description",
                                                                           "Absolute or workspace-relative file path."}}}}},
                        {"required", json::array{"path"}}}}}};
  return json::serialize(tools);
}

// The server's shared state: the io_context and its thread, the listener and endpoint, the
// provider. Connections and replies that arrive late hold it weakly.
struct WorkspaceMcpServer::Core : std::enable_shared_from_this<Core> {
  Core(base::Executor& m, ControlTools c, Options o) : main(m), control(std::move(c)), options(std::move(o)) {}

  base::Executor& main;
  ControlTools control;
  Options options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;

  mutable std::mutex mutex;  // guards the fields below
  std::optional<tcp::acceptor> acceptor;
  std::optional<Endpoint> endpoint;
  std::optional<ContextProvider> provider;

  std::shared_ptr<std::atomic<size_t>> openConnections = std::make_shared<std::atomic<size_t>>(0);

  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket s, std::shared_ptr<std::atomic<size_t>> counter)
        : socket(std::move(s)), timer(socket.get_executor()), open(std::move(counter)) {}
    ~Connection() { --*open; }
    tcp::socket socket;
    asio::steady_timer timer;
    HttpRequestReader reader;
    std::array<char, kReceiveBytes> buffer{};
    std::shared_ptr<std::atomic<size_t>> open;
    void close() {
      boost::system::error_code ignored;
      timer.cancel();
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  };
  // Accepted connections, owned here so that none outlives the io_context.
  std::map<Connection*, std::shared_ptr<Connection>> connections;  // io thread only

  void accept() {
    std::lock_guard lock(mutex);
    if (!acceptor) return;
    acceptor->async_accept([self = weak_from_this()](boost::system::error_code ec, tcp::socket socket) {
      auto core = self.lock();
      if (!core) return;
      if (ec == asio::error::operation_aborted) return;
      if (!ec) core->serve(std::move(socket));
      core->accept();
    });
  }

  void serve(tcp::socket socket) {
    if (openConnections->load() >= options.maxConnections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    ++*openConnections;
    auto c = std::make_shared<Connection>(std::move(socket), openConnections);
    connections[c.get()] = c;
    read(c);
  }

  void finish(const std::shared_ptr<Connection>& c) {
    c->close();
    connections.erase(c.get());
  }

  void read(const std::shared_ptr<Connection>& c) {
    c->timer.expires_after(options.readTimeout);
    c->timer.async_wait([self = weak_from_this(), weak = std::weak_ptr(c)](boost::system::error_code ec) {
      auto core = self.lock();
      auto conn = weak.lock();
      if (!ec && core && conn) core->finish(conn);  // nothing came in time
    });
    c->socket.async_read_some(asio::buffer(c->buffer), [self = weak_from_this(), c](boost::system::error_code ec, size_t n) {
      auto core = self.lock();
      if (!core) return;
      c->timer.cancel();
      if (ec && !c->socket.is_open()) return core->finish(c);  // timed out
      using S = HttpRequestReader::Status;
      S status = ec ? c->reader.finish() : c->reader.feed(std::string_view(c->buffer.data(), n));
      if (status == S::needMore && c->socket.is_open()) return core->read(c);
      if (status != S::complete) return core->finish(c);
      core->respond(c);
    });
  }

  void respond(const std::shared_ptr<Connection>& c) {
    auto weak = std::weak_ptr(c);
    auto handle = [self = weak_from_this(), weak](std::string bytes) {
      auto core = self.lock();
      if (!core) return;
      asio::post(core->io, [self, weak, bytes = std::make_shared<std::string>(std::move(bytes))] {
        auto core = self.lock();
        auto conn = weak.lock();
        if (!core || !conn) return;
        asio::async_write(conn->socket, asio::buffer(*bytes), [self, conn, bytes](boost::system::error_code, size_t) {
          if (auto core = self.lock()) core->finish(conn);
        });
      });
    };
    handleRequest(c->reader.request(), std::move(handle));
  }

  // Admission, then the JSON-RPC message.
  void handleRequest(const ParsedHttpRequest& r, std::function<void(std::string)> reply) {
    auto header = [&](const char* name) -> const std::string* {
      auto it = r.headers.find(name);
      return it == r.headers.end() ? nullptr : &it->second;
    };
    if (const auto* origin = header("origin"); origin && !origin->empty())
      return reply(httpResponse(403, "Forbidden", errorBody("Origin header rejected")));
    if (const auto* host = header("host"); host && !isLoopbackHost(*host))
      return reply(httpResponse(403, "Forbidden", errorBody("Invalid Host")));
    if (r.path != "/mcp") return reply(httpResponse(404, "Not Found", errorBody("Unknown path")));

    std::optional<std::string> endpointToken;
    std::optional<ContextProvider> currentProvider;
    {
      std::lock_guard lock(mutex);
      if (endpoint) endpointToken = endpoint->token;
      currentProvider = provider;
    }
    // The tab a per-tab token proves; none for the endpoint's own token.
    std::optional<std::string> provenSurface;
    bool authorised = false;
    const auto* authorization = header("authorization");
    if (endpointToken && !r.headers.empty() && authorization && authorization->starts_with("Bearer ")) {
      const std::string presented = trimSpaces(std::string_view(*authorization).substr(7));
      if (constantTimeEqual(presented, *endpointToken)) {
        authorised = true;
      } else if (options.surfaceForToken) {
        provenSurface = options.surfaceForToken(presented);
        authorised = provenSurface.has_value();
      }
    }
    if (!authorised) return reply(httpResponse(401, "Unauthorized", errorBody("Invalid token")));
    // A tab is named only by what the token proves: the header may repeat that tab, never
    // name another one.
    if (const auto* claimed = header("x-velinto-surface"); claimed && !claimed->empty()) {
      auto id = base::Uuid::parse(*claimed);
      if (!provenSurface || !id || id->str_upper() != *provenSurface)
        return reply(httpResponse(403, "Forbidden", errorBody("The x-velinto-surface header names a tab that the token does not belong to.")));
    }

    if (r.method == "GET") return reply(httpEmpty(405, "Method Not Allowed"));
    if (r.method == "DELETE") return reply(httpEmpty(200, "OK"));
    if (r.method != "POST") return reply(httpResponse(400, "Bad Request", errorBody("Invalid JSON-RPC payload")));

    boost::system::error_code ec;
    json::value message = json::parse(r.body, ec);
    if (ec || !message.is_object()) return reply(httpResponse(400, "Bad Request", errorBody("Invalid JSON-RPC payload")));
    const auto& o = message.as_object();
    const auto* methodText = textMember(o, "method");
    const std::string method = methodText ? std::string(*methodText) : std::string();
    json::value id = o.contains("id") ? o.at("id") : json::value(nullptr);
    json::object params;
    if (const auto* p = o.if_contains("params"); p && p->is_object()) params = p->as_object();

    const json::object serverInfo{{"name", "velinto"}, {"version", "1.0.0"}};
    const json::object capabilities{{"tools", json::object{{"listChanged", false}}}};
    if (method.starts_with("notifications/")) return reply(httpEmpty(202, "Accepted"));
    if (method == "server/discover")
      return reply(rpcResult(id, json::object{{"serverInfo", serverInfo}, {"capabilities", capabilities}}));
    if (method == "initialize") {
      const auto* version = textMember(params, "protocolVersion");
      return reply(rpcResult(id, json::object{{"protocolVersion", version ? *version : json::string("2024-11-05")},
                                              {"capabilities", capabilities},
                                              {"serverInfo", serverInfo}}));
    }
    if (method == "tools/list") {
      if (!currentProvider) return reply(rpcResult(id, json::object{{"tools", toolList(nullptr)}}));
      main.post([self = shared_from_this(), provider = std::move(*currentProvider), id, reply = std::move(reply)] {
        const WorkspaceMcpContext context = provider();
        reply(rpcResult(id, json::object{{"tools", self->toolList(&context)}}));
      });
      return;
    }
    if (method == "tools/call") {
      const auto* nameText = textMember(params, "name");
      std::string name = nameText ? std::string(*nameText) : std::string();
      json::object arguments;
      if (const auto* a = params.if_contains("arguments"); a && a->is_object()) arguments = a->as_object();
      auto answer = [id, reply = std::move(reply)](ToolResult result) {
        json::array content{json::object{{"type", "text"}, {"text", result.text}}};
        reply(rpcResult(id, json::object{{"isError", result.isError}, {"content", std::move(content)}}));
      };
      main.post([self = shared_from_this(), provider = std::move(currentProvider), name = std::move(name),
                 arguments = std::move(arguments), provenSurface, answer = std::move(answer)]() mutable {
        self->executeTool(provider, name, arguments, provenSurface, std::move(answer));
      });
      return;
    }
    reply(rpcResult(id, json::object{}));
  }

  // Workspace tools, then the control catalogue, then the engine tools (when there is no
  // context, or the served tab has them on).
  json::array toolList(const WorkspaceMcpContext* context) const {
    json::array tools;
    if (!context || !context->controlOnly) tools = json::parse(workspaceToolDefinitionsJson()).as_array();
    json::value control = json::parse(toolDefinitionsJson());
    for (auto& t : control.as_array()) tools.push_back(std::move(t));
    if (!context || (context->includeBriselTools && !context->controlOnly)) {
      json::value engine = json::parse(EngineTools::toolDefinitionsJson());
      for (auto& t : engine.as_array()) tools.push_back(std::move(t));
    }
    return tools;
  }

  // On the main executor.
  void executeTool(const std::optional<ContextProvider>& provider, const std::string& name, const json::object& arguments,
                   const std::optional<std::string>& provenSurface, std::function<void(ToolResult)> answer) {
    if (!provider) return answer({"Velinto workspace context is unavailable.", true});
    const WorkspaceMcpContext context = (*provider)();
    if (isControlToolName(name)) {
      ToolCall call{name, json::serialize(arguments), std::nullopt};
      if (context.callerSurface) call.callerSurface = context.callerSurface->str_upper();
      else call.callerSurface = provenSurface;
      auto once = std::make_shared<std::atomic<bool>>(false);
      auto reply = [once, answer = std::move(answer)](ToolResult r) {
        if (!once->exchange(true)) answer(std::move(r));
      };
      if (!control) return reply({"Velinto's window is not ready.", true});
      try {
        control(call, reply);
      } catch (const std::exception& e) {
        reply({e.what(), true});
      }
      return;
    }
    if (context.controlOnly) return answer({"Unknown Velinto control tool '" + name + "'.", true});
    if (name == "velinto_workspace_state") return answer(workspaceState(context));
    if (name == "velinto_work_update") return answer(workUpdate(context, arguments));
    if (name == "velinto_reveal_file") return answer(revealFile(context, arguments));
    if (context.includeBriselTools && EngineTools::handlesTool(name)) {
      // Engine tools wait for brisel (up to 15 s): never on the main executor.
      std::thread([name, args = json::serialize(arguments), cwd = context.cwd, session = context.externalSessionId,
                   title = context.surfaceTitle, answer = std::move(answer)] {
        answer(EngineTools::executeTool(name, args, cwd, session, title));
      }).detach();
      return;
    }
    answer({"Unknown Velinto MCP tool '" + name + "'.", true});
  }
};

WorkspaceMcpServer::WorkspaceMcpServer(base::Executor& main, ControlTools control, Options options)
    : core_(std::make_shared<Core>(main, std::move(control), std::move(options))) {
  core_->thread = std::thread([core = core_.get()] { core->io.run(); });
}

WorkspaceMcpServer::~WorkspaceMcpServer() {
  stop();
  core_->work.reset();
  core_->io.stop();
  core_->thread.join();
  for (auto& [raw, c] : core_->connections) c->close();
  core_->connections.clear();
}

base::Result<Endpoint> WorkspaceMcpServer::start(std::optional<ContextProvider> provider) {
  std::unique_lock lock(core_->mutex);
  core_->provider = std::move(provider);
  if (core_->acceptor && core_->endpoint) return *core_->endpoint;
  lock.unlock();
  stop();
  lock.lock();
  boost::system::error_code ec;
  tcp::acceptor acceptor(core_->io);
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(local.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) {
    const auto port = acceptor.local_endpoint(ec).port();
    if (ec || port == 0)
      return base::Error{"socket_failed", "Local socket error: Velinto MCP listener bound port 0"};
    core_->acceptor.emplace(std::move(acceptor));
    core_->endpoint = Endpoint{port, makeToken()};
    Endpoint result = *core_->endpoint;
    lock.unlock();
    asio::post(core_->io, [core = std::weak_ptr(core_)] {
      if (auto c = core.lock()) c->accept();
    });
    return result;
  }
  return base::Error{"socket_failed", "Local socket error: Velinto MCP listener failed: " + ec.message()};
}

void WorkspaceMcpServer::stop() {
  std::lock_guard lock(core_->mutex);
  if (core_->acceptor) {
    // Closing from another thread than the io thread: cancel through a post keeps the
    // acceptor's operations on one thread.
    auto acceptor = std::make_shared<tcp::acceptor>(std::move(*core_->acceptor));
    core_->acceptor.reset();
    asio::post(core_->io, [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
  core_->endpoint.reset();
}

std::optional<Endpoint> WorkspaceMcpServer::endpoint() const {
  std::lock_guard lock(core_->mutex);
  return core_->endpoint;
}

void WorkspaceMcpServer::handleHttpRequest(const ParsedHttpRequest& request, std::function<void(std::string)> reply) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  core_->handleRequest(request, [once, reply = std::move(reply)](std::string bytes) {
    if (!once->exchange(true)) reply(std::move(bytes));
  });
}

}  // namespace velinto::control
