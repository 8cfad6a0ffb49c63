// kestrum-gpu-lock: runs GPU-heavy commands one at a time under an exclusive flock on
// one lock file shared by every GPU user of the system.
//
//   kestrum-gpu-lock run [--timeout S] [--max-run S] [--lock P] [--receipt P] [--] cmd...
//   kestrum-gpu-lock wait [--timeout S] [--lock P]
//   kestrum-gpu-lock status [--lock P]
//
// Exit codes: 0 success; 1 usage, option, file, lock, fork or wait errors; 2 the lock
// was not acquired within --timeout; 124 the command exceeded --max-run; otherwise the
// command's own exit status (128 + signal when a signal ended it, 127 when it could not
// be executed).
#pragma once

#include <string>
#include <vector>

namespace gpu_lock {

// The whole program; returns the process exit code. Prints to stdout and stderr.
int kestrum_gpu_lock_main(int argc, char** argv);

// Takes the exclusive flock on `fd`. A timeout below 0 waits without limit; otherwise
// the lock is tried every 25 ms until `timeout_seconds` have passed (0: one attempt).
// Returns 0 when acquired, 2 after printing the timeout message, 1 when the lock call
// fails.
int acquire_lock(int fd, double timeout_seconds);

struct RunRequest {
  std::string program;  // the tool's invocation name (argv[0])
  std::string lock_path;
  double timeout_seconds = -1;
  double max_run_seconds = 0;
  std::string receipt_path;
  std::vector<std::string> command;  // not empty
};

// The "run" subcommand; returns the exit code.
int run_subcommand(const RunRequest& request);

}  // namespace gpu_lock
