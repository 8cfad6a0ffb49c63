// Helpers the board tests share: a private board folder per test, other processes
// (the claimant), stale sockets and files with chosen modes.
#pragma once

#include "base/process.hpp"
#include "base/tests/test_support.hpp"
#include "engine/board/private_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace brisel::board::testing {

namespace fs = std::filesystem;

inline fs::path claimant_program() { return fs::path(VELINTO_BIN_DIR) / "brisel_board_claimant"; }

// A brisel_board_claimant child: started, told to go, read line by line.
class Claimant {
 public:
  Claimant(const std::string& mode, const fs::path& arg) {
    base::process::Options o{.argv = {claimant_program().string(), mode, arg.string()},
                             .stdin_mode = base::process::Stdio::pipe};
    auto child = base::process::spawn(o);
    if (!child) throw std::runtime_error(child.error().message);
    child_.emplace(std::move(*child));
  }
  void go() { (void)child_->write_stdin("go\n"); }
  // The next line the claimant printed, or "timeout".
  std::string line(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (buffer_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      auto r = child_->read_output(std::chrono::milliseconds(50), [&](base::process::Stream s, std::string_view d) {
        if (s == base::process::Stream::out) buffer_.append(d);
      });
      if (r && !*r) break;
    }
    auto nl = buffer_.find('\n');
    if (nl == std::string::npos) return "timeout";
    std::string first = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return first;
  }
  pid_t pid() const { return child_->pid(); }
  void kill_hard() {
    (void)child_->kill(SIGKILL);
    (void)child_->wait_for(std::chrono::seconds(10));  // reaped: its pid no longer runs
  }

 private:
  std::optional<base::process::Child> child_;
  std::string buffer_;
};

// The pid of a process that has ended and was reaped.
inline uint32_t dead_pid() {
  auto child = base::process::spawn({.argv = {"/bin/true"}, .stdout_mode = base::process::Stdio::null,
                                     .stderr_mode = base::process::Stdio::null});
  EXPECT_TRUE(child.ok());
  pid_t pid = child->pid();
  (void)child->wait();
  return static_cast<uint32_t>(pid);
}

inline FileIdentity lstat_identity(const fs::path& path) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return identity_of(st);
}

inline mode_t lstat_mode(const fs::path& path) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A socket file at `path` with nobody listening (bound, then closed), mode 0600.
inline FileIdentity make_stale_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
  return lstat_identity(path);
}

// True when a connect to the socket at `path` succeeds.
inline bool accepts_connections(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Writes the bytes to `path` (replacing it) with the given mode.
inline void write_with_mode(const fs::path& path, std::string_view bytes, mode_t mode) {
  base::testing::write_file(path, bytes);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
}

// A temporary root with an absolute board folder beneath it (not created).
class BoardDirTest : public ::testing::Test {
 protected:
  base::testing::ScopedTempDir root_{"board-test"};
  fs::path dir_ = root_ / "board";
  fs::path sock_ = dir_ / "board.sock";
  fs::path record_ = dir_ / "listener.owner.json";
  fs::path lock_ = dir_ / "listener.lock";

  void make_dir() { ASSERT_TRUE(ensure_private_directory(dir_).ok()); }
};

}  // namespace brisel::board::testing
