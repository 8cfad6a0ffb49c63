// The two reader threads of one agent run: standard output split into lines, standard
// error passed on in chunks. Each run has its own readers; once cancelled they call
// nothing more, so an old process reaching end of file never touches a new run.
//
//   auto readers = AgentReaders::start(transport, 64 << 20, callbacks);
//   readers->cancel();   // at stop
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/agents/transport.hpp"

namespace velinto::agents {

struct AgentReaderCallbacks {
  std::function<void(std::string_view line)> onLine;  // each non-empty line, in order
  std::function<void()> onLineTooLong;                // then the stdout reader ends
  // Stdout reached end of file; called once standard error has ended too (or after a short
  // wait), so the last error lines of an exiting process are in hand.
  std::function<void()> onEndOfOutput;
  std::function<void(std::string_view chunk)> onStderr;
};

class AgentReaders {
 public:
  ~AgentReaders();
  static std::shared_ptr<AgentReaders> start(const ACPLaunchedTransport& transport,
                                             size_t maxLineBytes, AgentReaderCallbacks callbacks);
  // Wakes both readers and makes them end without calling anything else.
  void cancel();
  bool isCancelled() const { return cancelled_.load(); }

 private:
  AgentReaders();
  void readStdout(std::shared_ptr<PipeEnd> pipe, size_t maxLineBytes);
  void readStderr(std::shared_ptr<PipeEnd> pipe);
  // Waits until the pipe is readable or the readers are cancelled; false when cancelled.
  bool waitReadable(int fd) const;
  void markStderrEnded();
  void waitForStderrEnd();

  AgentReaderCallbacks callbacks_;
  std::atomic<bool> cancelled_{false};
  std::mutex stderrMu_;
  std::condition_variable stderrEndedCv_;
  bool stderrEnded_ = false;
  int wakeFd_ = -1;
};

// Keeps the last `capacity` bytes written to it.
class ByteTail {
 public:
  explicit ByteTail(size_t capacity) : capacity_(capacity) {}
  void append(std::string_view chunk);
  void clear() { bytes_.clear(); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  size_t capacity_;
};

}  // namespace velinto::agents
