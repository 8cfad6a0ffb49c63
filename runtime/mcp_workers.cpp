#include "runtime/mcp_workers.hpp"

#include <unistd.h>

#include <cerrno>

#include "runtime/small_views.hpp"

namespace velinto_rt {

void run_mcp_request_worker(json::value request, McpHandler handler) {
  if (auto response = handler(request)) write_json_line_stdout(*response);
}

void JsonChannel::send(json::value v) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(v));
  }
  cv_.notify_one();
}

void JsonChannel::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<json::value> JsonChannel::receive() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  json::value v = std::move(queue_.front());
  queue_.pop_front();
  return v;
}

void read_app_server_responses(int fd, JsonChannel& channel) {
  std::string buffer;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (auto v = parse_json_text(line)) channel.send(std::move(*v));
    }
  }
  if (!buffer.empty())
    if (auto v = parse_json_text(buffer)) channel.send(std::move(*v));
  ::close(fd);
  channel.close();
}

}  // namespace velinto_rt
