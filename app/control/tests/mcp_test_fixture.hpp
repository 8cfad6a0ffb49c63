// A workspace MCP server on loopback for tests: its main executor is an io_context run by
// a thread of the test, and its owner records what the callbacks and control tools got.
#pragma once

#include "app/control/mcp_http.hpp"
#include "app/control/workspace_mcp_server.hpp"
#include "base/asio_executor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace velinto::control::testing {

namespace json = boost::json;

struct Answer {
  int status = 0;
  std::string body;
  json::value json() const {
    boost::system::error_code ec;
    auto v = json::parse(body, ec);
    return ec ? json::value() : v;
  }
};

inline Answer parseResponse(const std::string& bytes) {
  Answer a;
  if (bytes.size() > 12) a.status = std::atoi(bytes.substr(9, 3).c_str());
  auto split = bytes.find("\r\n\r\n");
  if (split != std::string::npos) a.body = bytes.substr(split + 4);
  return a;
}

// The owner's side of a served tab: its work state and what the callbacks received.
struct Owner {
  agents::ACPWorkState work;
  std::vector<std::string> calls;
  std::vector<agents::ACPPlanStep> steps;
  std::vector<agents::ACPWorkTodo> todos;
  std::vector<std::string> opened;
  std::vector<ToolCall> controlCalls;
  bool controlOnly = false;
  bool engineTools = false;
  std::optional<base::Uuid> callerSurface;

  WorkspaceMcpContext context() {
    WorkspaceMcpContext c;
    c.surfaceTitle = "Fix the parser";
    c.cwd = "/work/repo";
    c.harnessName = "Claude Code";
    c.work = work;
    c.controlOnly = controlOnly;
    c.includeBriselTools = engineTools;
    c.callerSurface = callerSurface;
    c.onWorkGoal = [this](std::optional<std::string> t, std::optional<std::string> s) {
      calls.push_back("goal:" + t.value_or("<none>") + ":" + s.value_or("<none>"));
    };
    c.onWorkSteps = [this](std::vector<agents::ACPPlanStep> s) {
      calls.push_back("steps");
      steps = std::move(s);
    };
    c.onWorkTodo = [this](agents::ACPWorkTodo t) {
      calls.push_back("todo");
      todos.push_back(std::move(t));
    };
    c.onOpenFile = [this](std::string path) { opened.push_back(std::move(path)); };
    return c;
  }
};

// A server whose main executor is an io_context run by a thread of the test.
struct Served {
  boost::asio::io_context io;
  std::unique_ptr<base::Executor> main = base::make_io_context_executor(io);
  Owner owner;
  std::unique_ptr<WorkspaceMcpServer> server;
  Endpoint endpoint;
  std::atomic<bool> running = true;
  std::thread mainThread;

  explicit Served(bool withProvider = true, WorkspaceMcpServer::Options options = {}) {
    server = std::make_unique<WorkspaceMcpServer>(
        *main,
        [this](const ToolCall& call, std::function<void(ToolResult)> reply) {
          owner.controlCalls.push_back(call);
          reply({"control ran " + call.name, false});
        },
        std::move(options));
    std::optional<WorkspaceMcpServer::ContextProvider> provider;
    if (withProvider) provider = [this] { return owner.context(); };
    endpoint = *server->start(provider);
    mainThread = std::thread([this] {
      auto guard = boost::asio::make_work_guard(io);
      while (running) io.run_for(std::chrono::milliseconds(20));
    });
  }
  ~Served() {
    server.reset();
    running = false;
    mainThread.join();
  }

  Answer request(ParsedHttpRequest r) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto bytes = promise->get_future();
    server->handleHttpRequest(r, [promise](std::string b) { promise->set_value(std::move(b)); });
    return parseResponse(bytes.get());
  }
  Answer post(const std::string& body, std::map<std::string, std::string> extra = {}) {
    ParsedHttpRequest r{"POST", "/mcp", {{"authorization", "Bearer " + endpoint.token}, {"host", "127.0.0.1:1"}}, body};
    for (auto& [k, v] : extra) r.headers[k] = v;
    return request(r);
  }
  // A tools/call; the reply's text and error flag.
  std::pair<std::string, bool> call(const std::string& name, const std::string& arguments = "{}") {
    auto a = post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + name +
                  R"(","arguments":)" + arguments + "}}");
    const json::value v = a.json();
    const auto& result = v.at("result");
    EXPECT_EQ(result.at("content").as_array().size(), 1u);
    return {std::string(result.at("content").at(0).at("text").as_string()), result.at("isError").as_bool()};
  }
  std::vector<std::string> toolNames() {
    std::vector<std::string> names;
    const json::value listed = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").json();
    for (const auto& t : listed.at("result").at("tools").as_array()) names.emplace_back(t.at("name").as_string());
    return names;
  }
};

}  // namespace velinto::control::testing
