// Worker threads: every MCP "tools/call" runs on a thread of its own and writes its
// answer as one whole line; a harness app-server's output is read on a reader thread
// into a channel that closes when the output ends.
//
//   std::thread(run_mcp_request_worker, request, handler).detach();
//   auto [sender, receiver] = make_json_channel();
//   std::thread(read_app_server_responses, fd, std::move(sender)).detach();
//   while (auto answer = receiver.receive()) ...
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/json_util.hpp"

namespace velinto_rt {

using McpHandler = std::function<std::optional<json::value>(const json::value& request)>;

// Runs the handler and writes its answer (if any) with write_json_line_stdout.
void run_mcp_request_worker(json::value request, McpHandler handler);

// A queue shared by one sending and one receiving end. Each end owns a share of it, so
// neither outlives the other's memory: the receiver learns when the sender is gone
// (receive reports the end), the sender when the receiver is gone (send fails).
struct JsonChannelState;

class JsonSender {
 public:
  explicit JsonSender(std::shared_ptr<JsonChannelState> state) : state_(std::move(state)) {}
  JsonSender(JsonSender&&) = default;
  JsonSender& operator=(JsonSender&&) = default;
  ~JsonSender();  // closes the channel
  // False when the receiving end is gone: the value is dropped and the sender should stop.
  bool send(json::value v);

 private:
  std::shared_ptr<JsonChannelState> state_;
};

class JsonReceiver {
 public:
  explicit JsonReceiver(std::shared_ptr<JsonChannelState> state) : state_(std::move(state)) {}
  JsonReceiver(JsonReceiver&&) = default;
  JsonReceiver& operator=(JsonReceiver&&) = default;
  ~JsonReceiver();  // later sends fail
  // The next value, or nullopt once the sender is gone and the queue is drained.
  std::optional<json::value> receive();

 private:
  std::shared_ptr<JsonChannelState> state_;
};

std::pair<JsonSender, JsonReceiver> make_json_channel();

// Reads `fd` line by line and sends each line that parses as JSON. Stops at the end of
// the output, on a read error or when the receiver is gone; then closes fd and drops
// the sender, which closes the channel.
void read_app_server_responses(int fd, JsonSender sender);

}  // namespace velinto_rt
