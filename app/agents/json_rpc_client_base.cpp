#include "app/agents/json_rpc_client_base.hpp"

namespace velinto::agents {

JsonRpcClientBase::JsonRpcClientBase(TransportLauncher launcher, size_t stderrCapacity,
                                     size_t maxLineBytes, std::string stdinClosedMessage)
    : AgentClientBase(std::move(launcher), stderrCapacity, maxLineBytes),
      stdinClosedMessage_(std::move(stdinClosedMessage)) {}

json::object JsonRpcClientBase::rpc(const std::string& method, json::object params) {
  auto waiter = std::make_shared<std::promise<json::object>>();
  auto answer = waiter->get_future();
  int64_t id = 0;
  std::shared_ptr<PipeEnd> input;
  {
    std::lock_guard lock(mu_);
    id = nextID_++;
    waiters_[id] = waiter;
    input = inputLocked();
  }
  try {
    writeLine(input,
              json::compact(json::object{
                  {"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}),
              stdinClosedMessage_);
  } catch (...) {
    std::lock_guard lock(mu_);
    waiters_.erase(id);
    throw;
  }
  return answer.get();
}

void JsonRpcClientBase::writeJSON(const json::object& message) {
  std::shared_ptr<PipeEnd> input;
  {
    std::lock_guard lock(mu_);
    input = inputLocked();
  }
  writeLine(input, json::compact(message), stdinClosedMessage_);
}

JsonRpcClientBase::Waiter JsonRpcClientBase::takeWaiterLocked(int64_t id) {
  auto found = waiters_.find(id);
  if (found == waiters_.end()) return nullptr;
  Waiter waiter = std::move(found->second);
  waiters_.erase(found);
  return waiter;
}

void JsonRpcClientBase::failAllWaitersLocked(const std::exception_ptr& error) {
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& [id, waiter] : waiters) waiter->set_exception(error);
}

}  // namespace velinto::agents
