// ChildPty owns the master side of a child started by spawnPty (pty_spawn.hpp): it reads
// the child's output into its PtyRing and OSC scanner, writes input through a queue that
// refuses more than 2 MiB of unwritten bytes, resizes the terminal, reports the child's
// exit, and tears it down (SIGTERM to its process group, SIGKILL 300 ms later).
//
// Each child has its own thread, its serial queue: reads, writes, the exit watch (a
// pidfd) and the teardown timer all run there. send, resize, observeExit and close only
// enqueue, so they may be called from any thread. "Velinto pty" problems go to the log.
//
//   auto child = spawnPty(request, context, ring, scanner);
//   child->observeExit([](std::optional<int> status) { ... });   // on the child's thread
//   if (!child->send("ls\r")) beep();
//   child->close();
#pragma once

#include "osc_scanner.hpp"
#include "pty_ring.hpp"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace velinto::terminal {

class ChildPty {
 public:
  static constexpr int64_t kMaxPendingInput = 2'097'152;

  // Takes ownership of the non-blocking master `fd` of child `pid`; reading starts at once.
  // `onOutput` (optional) runs on the child's thread after each chunk went into the ring.
  ChildPty(pid_t pid, int fd, std::shared_ptr<PtyRing> ring, std::shared_ptr<PtyOscScanner> scanner,
           std::function<void()> onOutput = {});
  // A child that was never closed is torn down the same way as by close().
  ~ChildPty();
  ChildPty(const ChildPty&) = delete;
  ChildPty& operator=(const ChildPty&) = delete;

  pid_t pid() const { return pid_; }
  // Queues input; false (and a log line) when it would pass 2 MiB of unwritten input.
  // An empty input is accepted. After the terminal closed, accepted bytes are dropped.
  bool send(std::string_view bytes);
  void resize(uint16_t rows, uint16_t cols);
  // The handler gets the raw wait status (none when the child could not be waited for)
  // once, on the child's thread, after the output still in the terminal was collected.
  // A later registration replaces an earlier one that has not run yet.
  void observeExit(std::function<void(std::optional<int>)> handler);
  void close();

  // Bytes accepted by send and neither written nor dropped yet.
  int64_t reservedInput() const;

  struct Queue;  // the child's thread and everything only it touches

 private:
  pid_t pid_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace velinto::terminal
