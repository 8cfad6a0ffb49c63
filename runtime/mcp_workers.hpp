// Worker threads: every MCP "tools/call" runs on a thread of its own and writes its
// answer as one whole line; a harness app-server's output is read on a reader thread
// into a channel that closes when the output ends.
//
//   std::thread(run_mcp_request_worker, request, handler).detach();
//   LineChannel ch; std::thread(read_app_server_responses, fd, std::ref(ch)).detach();
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "runtime/json_util.hpp"

namespace velinto_rt {

using McpHandler = std::function<std::optional<json::value>(const json::value& request)>;

// Runs the handler and writes its answer (if any) with write_json_line_stdout.
void run_mcp_request_worker(json::value request, McpHandler handler);

// A queue with a blocking receive that reports when the sender has closed it.
class JsonChannel {
 public:
  void send(json::value v);
  void close();
  // The next value, or nullopt once the channel is closed and drained.
  std::optional<json::value> receive();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json::value> queue_;
  bool closed_ = false;
};

// Reads `fd` line by line, sends each line that parses as JSON, closes fd and the channel.
void read_app_server_responses(int fd, JsonChannel& channel);

}  // namespace velinto_rt
