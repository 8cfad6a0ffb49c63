#include "base/proc.hpp"
#include "gpu-lock/lock_file.hpp"
#include "gpu-lock/lock_status.hpp"
#include "gpu-lock/proc_table.hpp"

#include "child_process.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using gpu_lock_test::ChildProcess;
using gpu_lock_test::eventually;
using gpu_lock_test::TempDir;
namespace fs = std::filesystem;

class GpuLockStatus : public ::testing::Test {
 protected:
  // A link named `name` to sleep: the kernel names the process after the link.
  fs::path renamed_sleep(const std::string& name) {
    fs::path link = dir_ / name;
    fs::create_symlink("/bin/sleep", link);
    return link;
  }

  // Waits until `pid` runs under `name` (after its exec).
  static bool runs_as(int pid, const std::string& name) {
    return eventually([&] {
      auto p = gpu_lock::read_process(pid);
      return p && p->name == name;
    });
  }

  // Holds the flock on `path` from this test process, with `content` in the file.
  int hold_lock(const fs::path& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(::ftruncate(fd, 0), 0);
    EXPECT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    held_.push_back(fd);
    return fd;
  }

  static bool lock_is_free(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  gpu_lock::LockStatus status_of(const fs::path& path) {
    return gpu_lock::read_lock_status(path.string(), gpu_lock::kToolConsumerKeywords);
  }

  void TearDown() override {
    for (int fd : held_) ::close(fd);
  }

  TempDir dir_;
  std::vector<int> held_;
};

bool lists(const gpu_lock::LockStatus& s, int pid, const std::string& name) {
  return std::find(s.competing_consumers.begin(), s.competing_consumers.end(), gpu_lock::Consumer{pid, name}) !=
         s.competing_consumers.end();
}

void expect_no_holder(const gpu_lock::LockStatus& s) {
  EXPECT_FALSE(s.holder_alive);
  EXPECT_EQ(s.open_error, 0);
  EXPECT_EQ(s.inspect_error, 0);
}

TEST_F(GpuLockStatus, MissingFileIsAFreeLockAndConsumersAreStillListed) {
  ChildProcess consumer({renamed_sleep("OLLAMA-probe").string(), "30"});
  ASSERT_TRUE(runs_as(consumer.pid(), "OLLAMA-probe"));

  auto s = status_of(dir_ / "missing.lock");
  EXPECT_FALSE(s.locked);
  expect_no_holder(s);
  EXPECT_TRUE(lists(s, consumer.pid(), "OLLAMA-probe"));
  EXPECT_FALSE(fs::exists(dir_ / "missing.lock"));  // status never creates the file

  auto core = gpu_lock::read_lock_status((dir_ / "missing.lock").string(), gpu_lock::kCoreConsumerKeywords);
  EXPECT_TRUE(lists(core, consumer.pid(), "OLLAMA-probe"));
}

TEST_F(GpuLockStatus, FreeFileStaysFreeAfterTheProbe) {
  gpu_lock_test::write_file(dir_ / "gpu.lock", "");
  auto s = status_of(dir_ / "gpu.lock");
  EXPECT_FALSE(s.locked);
  expect_no_holder(s);
  EXPECT_TRUE(lock_is_free(dir_ / "gpu.lock"));
}

TEST_F(GpuLockStatus, HeldLockWithoutALiveHolderPid) {
  ChildProcess gone({"true"});
  ASSERT_EQ(gone.wait(), 0);
  const std::string stamp = "2025-03-04T05:06:07.123456Z";
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty file", ""},
      {"dead pid", std::to_string(gone.pid()) + "\n" + stamp + "\n"},
      {"pid zero", "0\n" + stamp + "\n"},
      {"not a number", "abc\n" + stamp + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir_ / (std::string(c.name) + ".lock");
    hold_lock(path, c.content);
    auto s = status_of(path);
    EXPECT_TRUE(s.locked);
    expect_no_holder(s);
  }
}

TEST_F(GpuLockStatus, LiveHolderNamesItsWorkingProcessAndKeepsItOutOfTheCompetitors) {
  // The holder is a shell (a wrapper) whose real work is a GPU-named child.
  fs::path worker = renamed_sleep("ollama-worker");
  ChildProcess holder({"sh", "-c", worker.string() + " 30; :"});
  int worker_pid = 0;
  ASSERT_TRUE(eventually([&] {
    for (int pid : base::proc::list_pids()) {
      auto p = gpu_lock::read_process(pid);
      if (p && p->parent_pid == holder.pid() && p->name == "ollama-worker") worker_pid = pid;
    }
    return worker_pid != 0;
  }));
  const std::string stamp = "2025-03-04T05:06:07.123456Z";
  hold_lock(dir_ / "gpu.lock", std::to_string(holder.pid()) + "\n" + stamp + "\r\n");

  auto s = status_of(dir_ / "gpu.lock");
  EXPECT_TRUE(s.locked);
  EXPECT_TRUE(s.holder_alive);
  EXPECT_EQ(s.holder_pid, holder.pid());
  EXPECT_EQ(s.process_name, "sh");
  EXPECT_EQ(s.holder_process_group, holder.pid());
  EXPECT_EQ(s.active_pid, worker_pid);
  EXPECT_EQ(s.active_process_name, "ollama-worker");
  EXPECT_EQ(s.acquired_at, stamp);
  ASSERT_TRUE(s.holder_start_time.has_value());
  double now = gpu_lock::wall_clock_now();
  EXPECT_LE(*s.holder_start_time, now + 0.05);
  EXPECT_GE(*s.holder_start_time, now - 20);
  EXPECT_FALSE(lists(s, worker_pid, "ollama-worker"));
}

TEST_F(GpuLockStatus, OfTwoWorkersTheHigherPidIsActive) {
  ChildProcess holder({"sh", "-c", "sleep 30 & sleep 30 & wait"});
  std::vector<int> workers;
  ASSERT_TRUE(eventually([&] {
    workers.clear();
    for (int pid : base::proc::list_pids()) {
      auto p = gpu_lock::read_process(pid);
      if (p && p->parent_pid == holder.pid() && p->name == "sleep") workers.push_back(pid);
    }
    return workers.size() == 2;
  }));
  hold_lock(dir_ / "gpu.lock", std::to_string(holder.pid()) + "\n" + std::string(64, 'x') + "\n");
  auto s = status_of(dir_ / "gpu.lock");
  EXPECT_EQ(s.active_pid, *std::max_element(workers.begin(), workers.end()));
  EXPECT_EQ(s.acquired_at, "");  // 64 bytes is too long
}

TEST_F(GpuLockStatus, LinksAndOtherUsersFilesAreRefused) {
  gpu_lock_test::write_file(dir_ / "target", "keep");
  fs::create_symlink(dir_ / "target", dir_ / "link.lock");
  auto s = status_of(dir_ / "link.lock");
  EXPECT_NE(s.open_error, 0);
  EXPECT_NE(s.open_error_text.find("symbolic link"), std::string::npos);
  auto opened = gpu_lock::open_lock_file((dir_ / "link.lock").string(), gpu_lock::LockOpen::create);
  EXPECT_LT(opened.fd, 0);
  EXPECT_EQ(gpu_lock_test::read_file(dir_ / "target"), "keep");

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a file owned by another user";
  gpu_lock_test::write_file(dir_ / "foreign.lock", "");
  ASSERT_EQ(::chown((dir_ / "foreign.lock").c_str(), 65534, 65534), 0);
  s = status_of(dir_ / "foreign.lock");
  EXPECT_NE(s.open_error, 0);
  EXPECT_NE(s.open_error_text.find("belongs to another user (uid 65534)"), std::string::npos);
  opened = gpu_lock::open_lock_file((dir_ / "foreign.lock").string(), gpu_lock::LockOpen::create);
  EXPECT_LT(opened.fd, 0);
  EXPECT_NE(opened.error_text.find("another user"), std::string::npos);
}

TEST_F(GpuLockStatus, CreatedLockFileIsPrivate) {
  auto opened = gpu_lock::open_lock_file((dir_ / "new.lock").string(), gpu_lock::LockOpen::create);
  ASSERT_GE(opened.fd, 0);
  ::close(opened.fd);
  EXPECT_EQ(fs::status(dir_ / "new.lock").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(GpuLockPath, OptionThenEnvironmentThenDefault) {
  ::unsetenv("KESTRUM_GPU_LOCK");
  EXPECT_EQ(gpu_lock::resolve_lock_path("/x/a.lock").path, "/x/a.lock");
  auto fallback = gpu_lock::resolve_lock_path("");
  EXPECT_EQ(fallback.path, "/tmp/kestrum-gpu.lock");
  EXPECT_TRUE(fallback.is_default);
  ::setenv("KESTRUM_GPU_LOCK", "/y/b.lock", 1);
  EXPECT_EQ(gpu_lock::resolve_lock_path("").path, "/y/b.lock");
  EXPECT_FALSE(gpu_lock::resolve_lock_path("").is_default);
  EXPECT_EQ(gpu_lock::resolve_lock_path("/x/a.lock").path, "/x/a.lock");
  ::setenv("KESTRUM_GPU_LOCK", "", 1);
  EXPECT_TRUE(gpu_lock::resolve_lock_path("").is_default);
  ::unsetenv("KESTRUM_GPU_LOCK");
}

TEST(GpuLockCompatibilityLink, CreatedOnlyWhereNothingIs) {
  TempDir dir;
  fs::path link = dir / "tavrel.lock";
  gpu_lock::ensure_compatibility_link(link.c_str(), "/target/one");
  EXPECT_EQ(fs::read_symlink(link), "/target/one");
  gpu_lock::ensure_compatibility_link(link.c_str(), "/target/two");  // a dangling link stays
  EXPECT_EQ(fs::read_symlink(link), "/target/one");
  fs::path file = dir / "plain";
  gpu_lock_test::write_file(file, "x");
  gpu_lock::ensure_compatibility_link(file.c_str(), "/target/one");
  EXPECT_FALSE(fs::is_symlink(file));
}

TEST(GpuLockFileContent, Parsing) {
  const struct {
    const char* name;
    std::string bytes;
    long pid;
    std::string acquired_at;
  } cases[] = {
      {"two lines", "123\n2025-03-04T05:06:07.123456Z\n", 123, "2025-03-04T05:06:07.123456Z"},
      {"crlf", "  7\nabc\r\nzzz", 7, "abc"},
      {"no second line", "123", 123, ""},
      {"line feed last", "123\n", 123, ""},
      {"empty second line", "12\n\r\n", 12, ""},
      {"63 bytes", "1\n" + std::string(63, 'a'), 1, std::string(63, 'a')},
      {"64 bytes", "1\n" + std::string(64, 'a') + "\n", 1, ""},
      {"negative", "-5\nx", -5, "x"},
      {"text", "abc\nx", 0, "x"},
      {"huge", "99999999999999999999\nx", 0, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = gpu_lock::parse_lock_file_content(c.bytes);
    if (std::string(c.name) == "huge") {
      EXPECT_GT(content.pid, 0x7fffffffL);  // too large to be a pid; status ignores it
    } else {
      EXPECT_EQ(content.pid, c.pid);
    }
    EXPECT_EQ(content.acquired_at, c.acquired_at);
  }
}

TEST(GpuLockFileContent, RandomAndTruncatedBytesNeverCrash) {
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(rng() % 128, '\0');
    for (char& b : bytes) b = static_cast<char>(rng() % 4 == 0 ? "0123456789\n\r-+ "[rng() % 16] : rng());
    auto content = gpu_lock::parse_lock_file_content(bytes);
    EXPECT_LE(content.acquired_at.size(), 63u);
  }
}

TEST(GpuLockProcessTable, ReadsThisProcess) {
  auto self = gpu_lock::read_process(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->parent_pid, ::getppid());
  EXPECT_EQ(self->process_group, ::getpgrp());
  EXPECT_EQ(self->name, "gpu_lock_tests");  // 14 bytes: kept whole by the kernel
  EXPECT_FALSE(gpu_lock::read_process(0).has_value());
  EXPECT_EQ(gpu_lock::ticks_to_nanoseconds(12345, 1000000000ull, 100), 123450000000ull);
  EXPECT_EQ(gpu_lock::ticks_to_nanoseconds(~0ull, 1, 1), ~0ull);
  EXPECT_TRUE(gpu_lock::is_wrapper_process("kestrum-gpu-lock"));
  EXPECT_FALSE(gpu_lock::is_wrapper_process("bash5"));
}

}  // namespace
