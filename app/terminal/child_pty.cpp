#include "child_pty.hpp"

#include "base/log.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velinto::terminal {

namespace {

constexpr size_t kReadBuffer = 65'536;
constexpr auto kKillGrace = std::chrono::milliseconds(300);

std::string systemText(int error) { return std::strerror(error); }

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

// Everything below is touched only on the child's own thread, except the task list and
// the input reservation (each behind its own lock). The thread keeps the Queue alive, so a
// teardown started by the handle's destructor still completes.
struct ChildPty::Queue : std::enable_shared_from_this<ChildPty::Queue> {
  pid_t pid;
  int fd;
  std::shared_ptr<PtyRing> ring;
  std::shared_ptr<PtyOscScanner> scanner;
  std::function<void()> onOutput;

  int wakeFd = -1;
  int pidFd = -1;

  std::mutex tasksMutex;
  std::deque<std::function<void()>> tasks;
  bool released = false;  // the handle is gone: end once the child is reaped and closed

  mutable std::mutex reservationMutex;
  int64_t reservedInput = 0;

  std::string pending;
  size_t offset = 0;
  bool closed = false;
  bool writerArmed = false;
  std::string buffer = std::string(kReadBuffer, '\0');

  // Lifetime of the child process.
  bool reaped = false;
  bool closing = false;
  std::optional<int> status;
  std::function<void(std::optional<int>)> observer;
  std::optional<std::chrono::steady_clock::time_point> killAt;
  pid_t killTarget = 0;

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(tasksMutex);
      tasks.push_back(std::move(task));
    }
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }

  void release(int64_t count) {
    std::lock_guard lock(reservationMutex);
    reservedInput -= count;
  }

  void run() {
    // A child that exited before the watch was armed is still noticed.
    reap(WNOHANG);
    while (true) {
      runTasks();
      if (killAt && std::chrono::steady_clock::now() >= *killAt) finishTeardown();
      {
        std::lock_guard lock(tasksMutex);
        if (released && closed && reaped && tasks.empty()) break;
      }
      pollfd fds[3];
      nfds_t count = 0;
      fds[count++] = {wakeFd, POLLIN, 0};
      const int ioIndex = closed ? -1 : static_cast<int>(count);
      if (!closed) fds[count++] = {fd, static_cast<short>(POLLIN | (writerArmed ? POLLOUT : 0)), 0};
      const bool watchExit = pidFd >= 0 && !reaped && !closing;
      const int exitIndex = watchExit ? static_cast<int>(count) : -1;
      if (watchExit) fds[count++] = {pidFd, POLLIN, 0};

      int timeout = -1;
      if (killAt) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*killAt - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()) + 1);
      } else if (pidFd < 0 && !reaped) {
        timeout = 100;  // no pidfd: look for the exit ten times a second
      }
      int ready = ::poll(fds, count, timeout);
      if (ready < 0 && errno != EINTR) {
        base::log::warn("Velinto pty " + std::to_string(pid) + ": poll failed: " + systemText(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t value;
        [[maybe_unused]] auto n = ::read(wakeFd, &value, sizeof value);
      }
      if (ioIndex >= 0 && !closed) {
        short ev = fds[ioIndex].revents;
        if (ev & (POLLIN | POLLHUP | POLLERR)) drain();
        if (!closed && writerArmed && (ev & POLLOUT)) flushPending();
      }
      if (exitIndex >= 0 && (fds[exitIndex].revents & POLLIN)) reap(WNOHANG);
      if (pidFd < 0 && !reaped && !closing) reap(WNOHANG);
    }
    if (wakeFd >= 0) ::close(wakeFd);
    if (pidFd >= 0) ::close(pidFd);
  }

  void runTasks() {
    while (true) {
      std::function<void()> task;
      {
        std::lock_guard lock(tasksMutex);
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }

  void deliver(const char* data, size_t n) {
    ring->append(data, static_cast<int64_t>(n));
    if (scanner) scanner->feed(data, n);
    if (onOutput) onOutput();
  }

  // One read per readiness event, so one noisy child cannot starve the others.
  bool drain() {
    if (closed) return false;
    ssize_t n;
    do n = ::read(fd, buffer.data(), buffer.size());
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      deliver(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    if (n == 0) finish(0);
    else if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    else if (errno == EIO) finish(0);  // no holder of the slave side is left
    else finish(errno);
    return false;
  }

  void enqueueInput(std::string bytes) {
    if (closed) {
      release(static_cast<int64_t>(bytes.size()));
      return;
    }
    if (offset > 0) {
      pending.erase(0, offset);
      offset = 0;
    }
    pending += bytes;
    flushPending();
  }

  void flushPending() {
    if (closed) return;
    while (offset < pending.size()) {
      ssize_t n = ::write(fd, pending.data() + offset, pending.size() - offset);
      if (n > 0) {
        offset += static_cast<size_t>(n);
        release(n);
        continue;
      }
      if (n == 0) {
        finish(EIO);
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        writerArmed = true;  // poll for POLLOUT until the terminal drains
        return;
      }
      finish(errno);
      return;
    }
    if (pending.capacity() > kReadBuffer) pending = std::string();
    else pending.clear();
    offset = 0;
    writerArmed = false;
  }

  void resize(uint16_t rows, uint16_t cols) {
    if (closed) return;
    winsize size{rows, cols, 0, 0};
    int r;
    do r = ::ioctl(fd, TIOCSWINSZ, &size);
    while (r < 0 && errno == EINTR);
    if (r < 0) base::log::warn("Velinto pty " + std::to_string(pid) + " resize: " + systemText(errno));
  }

  void finish(int error) {
    if (closed) return;
    closed = true;
    if (error != 0) base::log::warn("Velinto pty " + std::to_string(pid) + ": " + systemText(error));
    release(static_cast<int64_t>(pending.size() - offset));
    pending.clear();
    offset = 0;
    writerArmed = false;
    ::close(fd);
    fd = -1;
  }

  // Up to four reads of what was still in the terminal when the child ended.
  void drainAfterExit() {
    for (int i = 0; i < 4 && !closed; ++i) {
      ssize_t n;
      do n = ::read(fd, buffer.data(), buffer.size());
      while (n < 0 && errno == EINTR);
      if (n > 0) {
        deliver(buffer.data(), static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || errno == EIO) finish(0);
      else if (errno != EAGAIN && errno != EWOULDBLOCK) finish(errno);
      break;
    }
    finish(0);
  }

  void reap(int options) {
    if (reaped) return;
    if (closing && options != 0) return;  // during a teardown only the blocking wait reaps
    int raw = 0;
    pid_t r;
    do r = ::waitpid(pid, &raw, options);
    while (r < 0 && errno == EINTR);
    if (r == pid) {
      reaped = true;
      status = raw;
    } else if (r < 0 && errno == ECHILD) {
      reaped = true;
      status.reset();
    } else {
      return;
    }
    if (auto f = std::exchange(observer, nullptr)) f(status);
  }

  void observeExit(std::function<void(std::optional<int>)> handler) {
    auto collectThenCall = [this, handler = std::move(handler)](std::optional<int> s) {
      drainAfterExit();
      handler(s);
    };
    if (reaped) collectThenCall(status);
    else observer = std::move(collectThenCall);
  }

  void beginTeardown() {
    if (reaped || closing) return;
    closing = true;
    killTarget = pid;
    // The child leads its own process group (not ours): signal the whole group.
    if (pid > 1 && ::getpgid(pid) == pid && ::getpgrp() != pid) killTarget = -pid;
    ::kill(killTarget, SIGTERM);
    killAt = std::chrono::steady_clock::now() + kKillGrace;
  }

  void finishTeardown() {
    killAt.reset();
    if (::kill(killTarget, 0) == 0 || errno == EPERM) ::kill(killTarget, SIGKILL);
    reap(0);
  }
};

ChildPty::ChildPty(pid_t pid, int fd, std::shared_ptr<PtyRing> ring, std::shared_ptr<PtyOscScanner> scanner,
                   std::function<void()> onOutput)
    : pid_(pid), queue_(std::make_shared<Queue>()) {
  queue_->pid = pid;
  queue_->fd = fd;
  queue_->ring = std::move(ring);
  queue_->scanner = std::move(scanner);
  queue_->onOutput = std::move(onOutput);
  queue_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  queue_->pidFd = openPidfd(pid);
  std::thread([q = queue_] { q->run(); }).detach();
}

ChildPty::~ChildPty() {
  auto q = queue_;
  q->post([q] {
    q->beginTeardown();
    q->finish(0);
  });
  std::lock_guard lock(q->tasksMutex);
  q->released = true;
}

bool ChildPty::send(std::string_view bytes) {
  if (bytes.empty()) return true;
  const auto count = static_cast<int64_t>(bytes.size());
  {
    std::lock_guard lock(queue_->reservationMutex);
    if (kMaxPendingInput - queue_->reservedInput < count) {
      base::log::warn("Velinto PTY input backpressure: rejected " + std::to_string(count) +
                      " bytes because pending queue reached " + std::to_string(kMaxPendingInput) + " bytes");
      return false;
    }
    queue_->reservedInput += count;
  }
  queue_->post([q = queue_, data = std::string(bytes)]() mutable { q->enqueueInput(std::move(data)); });
  return true;
}

void ChildPty::resize(uint16_t rows, uint16_t cols) {
  queue_->post([q = queue_, rows, cols] { q->resize(rows, cols); });
}

void ChildPty::observeExit(std::function<void(std::optional<int>)> handler) {
  queue_->post([q = queue_, handler = std::move(handler)]() mutable { q->observeExit(std::move(handler)); });
}

void ChildPty::close() {
  queue_->post([q = queue_] {
    q->beginTeardown();
    q->finish(0);
  });
}

int64_t ChildPty::reservedInput() const {
  std::lock_guard lock(queue_->reservationMutex);
  return queue_->reservedInput;
}

}  // namespace velinto::terminal
