// Test helpers: a started program (over base::process), files and a temporary folder.
#pragma once

#include "base/process.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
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

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// Polls `condition` every 10 ms until it holds or `deadline` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A fresh temporary folder, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace gpu_lock_test
