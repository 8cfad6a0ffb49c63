// Test helpers: a started program (over base::process), plus the shared test support.
#pragma once

#include "base/process.hpp"
#include "base/tests/test_support.hpp"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gpu_lock_test {

// A program running in its own process group with its output discarded, as
// kestrum-gpu-lock's commands run. A child still running at destruction is killed with
// its group and reaped.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  pid_t pid() const { return child_->pid(); }
  // The exit code (128 + signal when a signal ended it), or nullopt at the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(20));

 private:
  std::optional<base::process::Child> child_;
};

// Runs a program to its end (20 s at most) and returns its exit code and output.
struct Finished {
  int code;
  std::string out, err;
};
Finished run_to_end(std::vector<std::string> argv, std::map<std::string, std::string> env = {});

// Files, polling and the temporary folder come from the tree's shared test support.
using base::testing::eventually;
using base::testing::read_file;
using base::testing::write_file;
using TempDir = base::testing::ScopedTempDir;

}  // namespace gpu_lock_test
