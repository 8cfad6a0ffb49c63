#include "app/agents/agent_readers.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "app/agents/line_framer.hpp"

namespace velinto::agents {

AgentReaders::AgentReaders() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

AgentReaders::~AgentReaders() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::shared_ptr<AgentReaders> AgentReaders::start(const ACPLaunchedTransport& transport,
                                                  size_t maxLineBytes,
                                                  AgentReaderCallbacks callbacks) {
  std::shared_ptr<AgentReaders> readers(new AgentReaders());
  readers->callbacks_ = std::move(callbacks);
  // The threads own the readers object and their pipe ends until they finish.
  std::thread([readers, pipe = transport.stderrHandle()] { readers->readStderr(pipe); }).detach();
  std::thread([readers, pipe = transport.stdoutHandle(), maxLineBytes] {
    readers->readStdout(pipe, maxLineBytes);
  }).detach();
  return readers;
}

void AgentReaders::cancel() {
  if (cancelled_.exchange(true)) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  markStderrEnded();
}

void AgentReaders::markStderrEnded() {
  {
    std::lock_guard lock(stderrMu_);
    stderrEnded_ = true;
  }
  stderrEndedCv_.notify_all();
}

void AgentReaders::waitForStderrEnd() {
  // An exiting process closes both pipes at once, but the two readers see it in either
  // order; without this wait the error lines could miss the message that ends the run.
  // A process that closes only its stdout costs the bound and no more.
  std::unique_lock lock(stderrMu_);
  stderrEndedCv_.wait_for(lock, std::chrono::seconds(1), [this] { return stderrEnded_; });
}

bool AgentReaders::waitReadable(int fd) const {
  while (!cancelled_.load()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let read() report the problem as end of file
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
  return false;
}

void AgentReaders::readStdout(std::shared_ptr<PipeEnd> pipe, size_t maxLineBytes) {
  LineFramer framer(maxLineBytes);
  std::string chunk(64 * 1024, '\0');
  while (waitReadable(pipe->fd())) {
    const ssize_t n = ::read(pipe->fd(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!framer.append(std::string_view(chunk.data(), static_cast<size_t>(n)))) {
      if (!cancelled_.load()) callbacks_.onLineTooLong();
      return;
    }
    while (auto line = framer.nextLine()) {
      if (cancelled_.load()) return;
      if (!line->empty()) callbacks_.onLine(*line);
    }
  }
  waitForStderrEnd();
  if (!cancelled_.load()) callbacks_.onEndOfOutput();
}

void AgentReaders::readStderr(std::shared_ptr<PipeEnd> pipe) {
  std::string chunk(16 * 1024, '\0');
  while (waitReadable(pipe->fd())) {
    const ssize_t n = ::read(pipe->fd(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || cancelled_.load()) break;
    callbacks_.onStderr(std::string_view(chunk.data(), static_cast<size_t>(n)));
  }
  markStderrEnded();
}

void ByteTail::append(std::string_view chunk) {
  if (chunk.size() >= capacity_) {
    bytes_.assign(chunk.substr(chunk.size() - capacity_));
    return;
  }
  bytes_.append(chunk.data(), chunk.size());
  if (bytes_.size() > capacity_) bytes_.erase(0, bytes_.size() - capacity_);
}

}  // namespace velinto::agents
