// A started program for the tests: argv, extra environment, stdout and stderr captured
// in files, wait with a deadline. A child still running at destruction is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gpu_lock_test {

class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, const std::filesystem::path& output_dir,
               std::map<std::string, std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code (128 + signal when a signal ended it), or nullopt at the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path out_path_, err_path_;
};

// Runs a program to its end and returns {exit code, stdout, stderr}.
struct Finished {
  int code;
  std::string out, err;
};
Finished run_to_end(std::vector<std::string> argv, const std::filesystem::path& output_dir,
                    std::map<std::string, std::string> env = {});

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// Polls `condition` every 10 ms until it holds or `deadline` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(10));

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

#include <thread>

template <typename Condition>
bool gpu_lock_test::eventually(Condition condition, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}
