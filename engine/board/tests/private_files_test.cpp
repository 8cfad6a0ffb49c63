#include "engine/board/owner_probes.hpp"
#include "engine/board/private_files.hpp"
#include "engine/board/tests/board_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace brisel::board {
namespace {

using namespace testing;

class PrivateFiles : public BoardDirTest {};

TEST_F(PrivateFiles, DirectoryIsCreatedPrivateAndAWidenedOneIsRefusedNotRepaired) {
  ASSERT_TRUE(ensure_private_directory(dir_ / "deeper").ok());
  EXPECT_EQ(lstat_mode(dir_ / "deeper"), 0700u);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  auto r = ensure_private_directory(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Private path owner/type/mode mismatch: " + dir_.string());
  EXPECT_EQ(lstat_mode(dir_), 0755u);
  EXPECT_EQ(ensure_private_directory("/").error().message, "Directory parent absent");
}

TEST_F(PrivateFiles, LockIsExclusiveAlsoWithinOneProcessAndFreedWithItsDescriptor) {
  make_dir();
  auto first = acquire_exclusive_path_lock(lock_);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(lstat_mode(lock_), 0600u);
  auto second = acquire_exclusive_path_lock(lock_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message.rfind("Board exclusive lock " + lock_.string() + ": ", 0), 0u)
      << second.error().message;
  EXPECT_TRUE(verify_lock_path(*first).ok());  // the re-check compares, it does not lock again
  first->fd.reset();
  EXPECT_TRUE(acquire_exclusive_path_lock(lock_).ok());
}

TEST_F(PrivateFiles, LockFileOfWrongKindIsRefused) {
  const struct {
    const char* name;
    void (*plant)(const fs::path& lock);
    const char* want;
  } kCases[] = {
      {"mode 0644", [](const fs::path& p) { write_with_mode(p, "", 0644); }, "Lock mode/link count differs"},
      {"second link",
       [](const fs::path& p) {
         write_with_mode(p, "", 0600);
         ASSERT_EQ(::link(p.c_str(), (p.string() + ".2").c_str()), 0);
       },
       "Lock mode/link count differs"},
      {"symbolic link",
       [](const fs::path& p) {
         write_with_mode(p.string() + ".target", "", 0600);
         fs::create_symlink(p.string() + ".target", p);
       },
       nullptr},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "Opened private file changed identity"},
      // Opened without blocking: a FIFO cannot hang the open.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Opened private file changed identity"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::testing::ScopedTempDir d("board-lock");
    c.plant(d / "listener.lock");
    auto r = acquire_exclusive_path_lock(d / "listener.lock");
    ASSERT_FALSE(r.ok());
    if (c.want) {
      EXPECT_EQ(r.error().message, c.want);
    }
  }
}

TEST_F(PrivateFiles, ReplacedLockFileAndForeignCustodyAreDetected) {
  make_dir();
  auto custody = open_custody_lock(dir_);
  ASSERT_TRUE(custody.ok()) << custody.error().message;
  EXPECT_TRUE(verify_custody_lock_directory(*custody, dir_).ok());
  EXPECT_EQ(verify_custody_lock_directory(*custody, root_.path()).error().message, "Custody lock directory differs");

  write_with_mode(dir_ / "swap", "", 0600);
  ASSERT_EQ(::rename((dir_ / "swap").c_str(), custody->path.c_str()), 0);
  EXPECT_EQ(verify_custody_lock_directory(*custody, dir_).error().message, "Exclusive lock path identity changed");
  ASSERT_EQ(::unlink(custody->path.c_str()), 0);
  EXPECT_EQ(verify_lock_path(*custody).error().message, "Exclusive lock path identity changed");
}

TEST_F(PrivateFiles, PrivateOpenChecksTheOpenedFile) {
  make_dir();
  write_with_mode(dir_ / "ok", "x", 0600);
  write_with_mode(dir_ / "wide", "x", 0640);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(open_private_file(dir_ / "ok").ok());
  EXPECT_EQ(open_private_file(dir_ / "wide").error().message, "Opened private file changed identity");
  EXPECT_EQ(open_private_file(dir_ / "fifo").error().message, "Opened private file changed identity");
  EXPECT_FALSE(open_private_file(dir_ / "missing").ok());
}

TEST(OwnerProbes, PriorOwnerIsGoneUnlessThatPidRunsWithTheRecordedStart) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  auto start = read_process_start_time(self);
  ASSERT_TRUE(start.ok()) << start.error().message;
  EXPECT_FALSE(start->empty());
  EXPECT_TRUE(probe_prior_owner(testing::dead_pid(), *start).ok());
  EXPECT_EQ(probe_prior_owner(self, *start).error().message, "Prior board socket PID/start still alive");
  EXPECT_TRUE(probe_prior_owner(self, "Thu Jan  1 00:00:00 1970").ok());  // pid reused

  const struct {
    uint32_t pid;
    const char* start;
  } kInvalid[] = {{0, "Thu"}, {self, ""}, {self, " Thu"}, {self, "Thu\n"}};
  for (const auto& c : kInvalid) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(probe_prior_owner(c.pid, c.start).error().message, "Board owner PID/start invalid");
  }
  EXPECT_EQ(read_process_start_time(testing::dead_pid()).error().message.rfind("Process identity unavailable PID", 0),
            0u);
}

TEST_F(PrivateFiles, SocketInspectionAndLivenessProbe) {
  make_dir();
  auto absent = inspect_existing_socket(sock_);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  const FileIdentity stale = make_stale_socket(sock_);
  auto present = inspect_existing_socket(sock_);
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(**present, stale);
  EXPECT_TRUE(probe_socket_liveness(sock_).ok());

  Claimant listener("listen", dir_ / "live.sock");
  listener.go();
  ASSERT_EQ(listener.line(), "listening");
  EXPECT_EQ(probe_socket_liveness(dir_ / "live.sock").error().message,
            "Board socket has a live kernel listener; cleanup refused");

  const struct {
    const char* name;
    std::string path;
  } kBadPaths[] = {{"104 bytes", "/" + std::string(103, 'a')},
                   {"107 bytes", "/" + std::string(106, 'a')},
                   {"zero byte", std::string("/tmp/a\0b", 8)}};
  for (const auto& c : kBadPaths) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe_socket_liveness(c.path).error().message, "Socket path invalid/too long");
  }
  EXPECT_EQ(probe_socket_liveness(dir_ / "nothing").error().message.rfind("Board socket liveness unresolved: ", 0),
            0u);
}

}  // namespace
}  // namespace brisel::board
