// What the two JSON-RPC clients (ACP and Codex app-server) share on top of
// AgentClientBase: numbered requests whose callers wait for the answer, and single
// messages written as one JSON line. Internal: brings Boost.JSON.
#pragma once

#include <exception>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "app/agents/agent_client_base.hpp"
#include "app/agents/json_read.hpp"

namespace velinto::agents {

class JsonRpcClientBase : public AgentClientBase {
 protected:
  using Waiter = std::shared_ptr<std::promise<json::object>>;

  // stdinClosedMessage: the socketFailed text when the agent has no input to write to.
  JsonRpcClientBase(TransportLauncher launcher, size_t stderrCapacity, size_t maxLineBytes,
                    std::string stdinClosedMessage);

  // Sends a request and blocks until its answer, the end of output or stop.
  json::object rpc(const std::string& method, json::object params);
  // Writes one message (a notification or an answer to the agent). Call without mu_.
  void writeJSON(const json::object& message);
  // mu_ held. The waiter of request `id`, taken out of the pending ones; null when unknown.
  Waiter takeWaiterLocked(int64_t id);
  // mu_ held. Ends every pending request with `error`.
  void failAllWaitersLocked(const std::exception_ptr& error);

 private:
  std::string stdinClosedMessage_;
  int64_t nextID_ = 1;
  std::map<int64_t, Waiter> waiters_;
};

}  // namespace velinto::agents
