#include "gpu-lock/tool.hpp"

#include "gpu-lock/command_line.hpp"
#include "gpu-lock/documents.hpp"
#include "gpu-lock/lock_file.hpp"
#include "gpu-lock/lock_status.hpp"
#include "gpu-lock/poll_clock.hpp"
#include "gpu-lock/proc_table.hpp"

#include <errno.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace gpu_lock {
namespace {

int status_subcommand(const std::string& lock_path) {
  LockStatus status = read_lock_status(lock_path, kToolConsumerKeywords);
  if (status.open_error != 0) {
    std::fprintf(stderr, "Error opening lock file %s: %s\n", lock_path.c_str(), status.open_error_text.c_str());
    return 1;
  }
  if (status.inspect_error != 0) {
    std::fprintf(stderr, "Error inspecting lock %s: %s\n", lock_path.c_str(), std::strerror(status.inspect_error));
    return 1;
  }
  std::string document = format_status_document(status, wall_clock_now());
  std::fwrite(document.data(), 1, document.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int wait_subcommand(const std::string& lock_path, double timeout_seconds) {
  OpenedLockFile file = open_lock_file(lock_path, LockOpen::create);
  if (file.fd < 0) {
    std::fprintf(stderr, "Error opening lock file %s: %s\n", lock_path.c_str(), file.error_text.c_str());
    return 1;
  }
  int result = acquire_lock(file.fd, timeout_seconds);
  if (result == 0) ::flock(file.fd, LOCK_UN);
  ::close(file.fd);
  return result;
}

}  // namespace

int acquire_lock(int fd, double timeout_seconds) {
  if (timeout_seconds < 0) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return 1;
    }
    return 0;
  }
  const double start = monotonic_seconds();
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return 1;
    if (monotonic_seconds() - start >= timeout_seconds) {
      std::fprintf(stderr, "kestrum-gpu-lock: timed out waiting for lock after %.3fs\n", timeout_seconds);
      return 2;
    }
    sleep_milliseconds(25);
  }
}

int kestrum_gpu_lock_main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "kestrum-gpu-lock";
  Invocation invocation;
  ParseResult parsed = parse_command_line(argc, argv, invocation);
  switch (parsed.error) {
    case ParseError::none:
      break;
    case ParseError::help:
      std::fputs(usage_text(program).c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case ParseError::no_subcommand:
      std::fputs(usage_text(program).c_str(), stderr);
      return 1;
    case ParseError::unknown_option:
      std::fprintf(stderr, "Unknown option: %s\n", parsed.argument.c_str());
      std::fputs(usage_text(program).c_str(), stderr);
      return 1;
    case ParseError::bad_seconds:
      std::fprintf(stderr, "kestrum-gpu-lock: %s needs a number of seconds, got: %s\n", parsed.option.c_str(),
                   parsed.argument.c_str());
      return 1;
  }

  const std::string& sub = invocation.subcommand;
  const bool is_status = sub == "status" || sub == "--status";
  if (!is_known_subcommand(sub)) {
    std::fprintf(stderr, "Unknown subcommand: %s\n", sub.c_str());
    std::fputs(usage_text(program).c_str(), stderr);
    return 1;
  }
  if (sub == "run" && invocation.command.empty()) {
    std::fputs("kestrum-gpu-lock run: command is required\n", stderr);
    return 1;
  }

  LockPath lock = resolve_lock_path(invocation.lock_option);
  if (lock.is_default && !is_status) ensure_compatibility_link(kCompatibilityLinkPath, kDefaultLockPath);

  if (is_status) return status_subcommand(lock.path);
  if (sub == "wait") return wait_subcommand(lock.path, invocation.timeout_seconds);
  RunRequest request{program, lock.path, invocation.timeout_seconds, invocation.max_run_seconds,
                     invocation.receipt_path, invocation.command};
  return run_subcommand(request);
}

}  // namespace gpu_lock
