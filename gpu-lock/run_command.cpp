// The "run" subcommand: classify, take the lock (unless a pure build), run the command
// in its own process group, watch it, end it on a signal or --max-run, release the lock
// and publish the receipt.
#include "gpu-lock/build_classifier.hpp"
#include "gpu-lock/documents.hpp"
#include "gpu-lock/lock_file.hpp"
#include "gpu-lock/poll_clock.hpp"
#include "gpu-lock/tool.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace gpu_lock {
namespace {

volatile sig_atomic_t g_signal_received = 0;

// Only records the signal; the polling loop notices it within 25 ms.
void handle_signal(int signal_number) { g_signal_received = signal_number; }

constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kPureBuildNice = 15;

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = handle_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a signal interrupts the sleeps
  for (int s : kForwardedSignals) ::sigaction(s, &action, nullptr);
}

std::string runner_path(const std::string& fallback) {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : fallback;
}

sigset_t forwarded_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kForwardedSignals) sigaddset(&set, s);
  return set;
}

// The job is tied to the runner: should the runner die without cleaning up (SIGKILL),
// the command gets SIGTERM from the kernel, and the lock stays held for as long as any
// process of the job keeps the inherited lock descriptor open, so no second GPU job
// starts beside one that is still running.
[[noreturn]] void exec_child(const RunRequest& request, bool pure_build, int lock_fd, pid_t runner) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != runner) ::_exit(128 + SIGTERM);  // the runner died before the line above
  if (lock_fd >= 0) ::fcntl(lock_fd, F_SETFD, 0);  // kept across exec: the job holds the lock too
  ::setpgid(0, 0);
  if (pure_build) {
    errno = 0;
    int current = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && current < kPureBuildNice) ::setpriority(PRIO_PROCESS, 0, kPureBuildNice);
  }
  // The forwarded signals were blocked across fork: restore their defaults first, then
  // unblock, so one sent to the job in this window ends the command instead of reaching
  // the handler copied from the runner.
  for (int s : kForwardedSignals) ::signal(s, SIG_DFL);
  sigset_t forwarded = forwarded_signal_set();
  ::sigprocmask(SIG_UNBLOCK, &forwarded, nullptr);
  std::vector<char*> argv;
  for (const auto& word : request.command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  std::fprintf(stderr, "execvp failed: %s: %s\n", argv[0], std::strerror(errno));
  std::fflush(stderr);
  ::_exit(127);
}

struct ChildOutcome {
  int status = 0;
  bool failed = false;     // waiting for the child failed
  bool timed_out = false;  // --max-run was reached
};

// SIGTERM to the whole job, about 3 seconds of grace, then SIGKILL; finally SIGKILL to
// the group once more so that nothing the command started survives it.
void terminate_child(pid_t child, ChildOutcome& outcome) {
  ::kill(-child, SIGTERM);
  ::kill(child, SIGTERM);
  bool ended = false;
  for (int i = 0; i < 30 && !ended; ++i) {
    sleep_milliseconds(100);
    ended = ::waitpid(child, &outcome.status, WNOHANG) == child;
  }
  if (!ended) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    while (::waitpid(child, &outcome.status, 0) < 0) {
      if (errno != EINTR) {
        outcome.failed = true;
        break;
      }
    }
  }
  ::kill(-child, SIGKILL);
}

ChildOutcome watch_child(pid_t child, double max_run_seconds, double acquired_monotonic) {
  ChildOutcome outcome;
  for (;;) {
    pid_t r = ::waitpid(child, &outcome.status, WNOHANG);
    if (r == child) return outcome;
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "kestrum-gpu-lock: waitpid failed: %s\n", std::strerror(errno));
      outcome.failed = true;
      return outcome;
    }
    if (max_run_seconds > 0 && monotonic_seconds() - acquired_monotonic >= max_run_seconds) {
      std::fprintf(stderr, "kestrum-gpu-lock: command exceeded --max-run of %.3fs\n", max_run_seconds);
      outcome.timed_out = true;
      terminate_child(child, outcome);
      return outcome;
    }
    if (g_signal_received != 0) {
      terminate_child(child, outcome);
      return outcome;
    }
    sleep_milliseconds(25);
  }
}

int exit_code_of(const ChildOutcome& outcome) {
  if (outcome.failed) return 1;
  if (outcome.timed_out) return 124;
  if (WIFEXITED(outcome.status)) return WEXITSTATUS(outcome.status);
  if (WIFSIGNALED(outcome.status)) return 128 + WTERMSIG(outcome.status);
  return 1;
}

// Writes the receipt to "<path>.tmp.<pid>" (which must not exist yet) and renames it
// into place, so readers see the old receipt or the whole new one. Returns 0 or errno.
int publish_receipt(const std::string& path, const std::string& document) {
  std::string temporary = path + ".tmp." + std::to_string(::getpid());
  if (temporary.size() > 1023) return ENAMETOOLONG;
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int error = 0;
  size_t written = 0;
  while (written < document.size() && error == 0) {
    ssize_t n = ::write(fd, document.data() + written, document.size() - written);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) written += static_cast<size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temporary.c_str());
  return error;
}

void write_lock_content(int fd, pid_t child, const std::string& acquired_at) {
  std::string content = format_lock_file_content(static_cast<int>(child), acquired_at);
  if (::ftruncate(fd, 0) != 0) return;
  ::lseek(fd, 0, SEEK_SET);
  ssize_t n = ::write(fd, content.data(), content.size());
  (void)n;  // readers cope with a missing or short content: the holder then reads as unknown
}

}  // namespace

int run_subcommand(const RunRequest& request) {
  Receipt receipt;
  receipt.request_at = utc_timestamp_now();
  const double request_monotonic = monotonic_seconds();

  std::vector<const char*> words;
  for (const auto& w : request.command) words.push_back(w.c_str());
  const bool pure_build =
      classify_build_segment(words.data(), static_cast<int>(words.size()), BuildRules::lock_tool) == kPureBuild;

  int lock_fd = -1;
  if (!pure_build) {
    OpenedLockFile file = open_lock_file(request.lock_path, LockOpen::create);
    if (file.fd < 0) {
      std::fprintf(stderr, "Error opening lock file %s: %s\n", request.lock_path.c_str(), file.error_text.c_str());
      return 1;
    }
    lock_fd = file.fd;
    int acquired = acquire_lock(lock_fd, request.timeout_seconds);
    if (acquired != 0) {
      ::close(lock_fd);
      return acquired;
    }
  }
  receipt.acquired_at = utc_timestamp_now();
  const double acquired_monotonic = monotonic_seconds();
  receipt.wait_seconds = pure_build ? 0.0 : acquired_monotonic - request_monotonic;

  install_signal_handlers();
  std::fflush(nullptr);  // the child must not repeat our buffered output
  sigset_t forwarded = forwarded_signal_set();
  ::sigprocmask(SIG_BLOCK, &forwarded, nullptr);
  const pid_t runner = ::getpid();
  pid_t child = ::fork();
  if (child != 0) ::sigprocmask(SIG_UNBLOCK, &forwarded, nullptr);
  if (child < 0) {
    std::fprintf(stderr, "fork failed: %s\n", std::strerror(errno));
    if (lock_fd >= 0) {
      ::flock(lock_fd, LOCK_UN);
      ::close(lock_fd);
    }
    return 1;
  }
  if (child == 0) exec_child(request, pure_build, lock_fd, runner);

  // Both sides set the group, so it exists whichever runs first.
  ::setpgid(child, child);
  if (lock_fd >= 0) write_lock_content(lock_fd, child, receipt.acquired_at);

  ChildOutcome outcome = watch_child(child, request.max_run_seconds, acquired_monotonic);
  receipt.child_completed_at = utc_timestamp_now();
  const int exit_code = exit_code_of(outcome);

  if (lock_fd >= 0) {
    // Empty first, then unlock: a free lock never shows a stale holder.
    if (::ftruncate(lock_fd, 0) != 0) { /* the next holder overwrites it anyway */ }
    ::flock(lock_fd, LOCK_UN);
    ::close(lock_fd);
  }
  receipt.released_at = utc_timestamp_now();

  if (request.receipt_path.empty() || outcome.failed) return exit_code;
  receipt.runner_path = runner_path(request.program);
  receipt.lock_path = request.lock_path;
  receipt.runner_pid = static_cast<int>(::getpid());
  receipt.command = request.command;
  receipt.child_pid = static_cast<int>(child);
  receipt.child_exit_code = exit_code;
  int error = publish_receipt(request.receipt_path, format_receipt_document(receipt));
  if (error != 0) {
    std::fprintf(stderr, "GPU lock receipt publication failed: %s: %s\n", request.receipt_path.c_str(),
                 std::strerror(error));
    return (exit_code == 0 || exit_code == 1) ? 1 : exit_code;
  }
  return exit_code;
}

}  // namespace gpu_lock
