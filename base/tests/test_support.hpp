// Helpers that tests across the tree share: a temporary folder removed at the end, whole
// file reads and writes, an environment variable set for one scope, and polling for a
// condition. Header-only and free of GoogleTest,
// so test libraries (testing/peers) can use it too; link `base_test_support`.
//
//   base::testing::ScopedTempDir dir("gpu-lock-test");
//   base::testing::write_file(dir / "input", "x");
//   EXPECT_TRUE(base::testing::eventually([&] { return fs::exists(dir / "done"); }));
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace base::testing {

// Creates a fresh folder "<label>-XXXXXX" under $TMPDIR (or /tmp). Throws
// std::runtime_error when it cannot.
inline std::filesystem::path make_temp_dir(std::string_view label) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(label) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("Cannot create a temporary folder " + pattern + ": " + std::strerror(errno));
  }
  return pattern;
}

// A fresh temporary folder, removed with everything in it at destruction.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(std::string_view label = "base-test") : path_(make_temp_dir(label)) {}
  ~ScopedTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file; "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file's content with `content` (creating it).
inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Sets (or, with nullptr or nullopt, unsets) an environment variable for one scope and puts
// the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value)
      : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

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

}  // namespace base::testing
