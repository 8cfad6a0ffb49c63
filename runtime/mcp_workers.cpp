#include "runtime/mcp_workers.hpp"

#include <unistd.h>

#include <cerrno>

#include "runtime/small_views.hpp"

namespace velinto_rt {

void run_mcp_request_worker(json::value request, McpHandler handler) {
  if (auto response = handler(request)) write_json_line_stdout(*response);
}

struct JsonChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<json::value> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
};

std::pair<JsonSender, JsonReceiver> make_json_channel() {
  auto state = std::make_shared<JsonChannelState>();
  return {JsonSender(state), JsonReceiver(state)};
}

bool JsonSender::send(json::value v) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->receiver_gone) return false;
    state_->queue.push_back(std::move(v));
  }
  state_->cv.notify_one();
  return true;
}

JsonSender::~JsonSender() {
  if (!state_) return;  // moved from
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->sender_gone = true;
  }
  state_->cv.notify_all();
}

JsonReceiver::~JsonReceiver() {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->receiver_gone = true;
  state_->queue.clear();
}

std::optional<json::value> JsonReceiver::receive() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->sender_gone; });
  if (state_->queue.empty()) return std::nullopt;
  json::value v = std::move(state_->queue.front());
  state_->queue.pop_front();
  return v;
}

void read_app_server_responses(int fd, JsonSender sender) {
  std::string buffer;
  char chunk[8192];
  bool receiving = true;
  while (receiving) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!buffer.empty())
        if (auto v = parse_json_text(buffer)) sender.send(std::move(*v));
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while (receiving && (nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (auto v = parse_json_text(line)) receiving = sender.send(std::move(*v));
    }
  }
  ::close(fd);
}  // the sender goes here, closing the channel

}  // namespace velinto_rt
