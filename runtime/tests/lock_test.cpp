#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "rt_fixture.hpp"
#include "runtime/lock.hpp"
#include "runtime/util.hpp"

namespace velinto_rt::testing {
namespace {

namespace fs = std::filesystem;

class LockTest : public RtTest {
 protected:
  fs::path resource() { return root_ / "dir" / "state.json"; }
  fs::path lock() { return root_ / "dir" / "state.json.lock"; }
  void write_lock(const std::string& content) {
    fs::create_directories(lock().parent_path());
    std::ofstream(lock()) << content;
  }
  int leftover_tmp_files() {
    int n = 0;
    for (auto& e : fs::directory_iterator(lock().parent_path()))
      if (e.path().extension() == ".tmp") ++n;
    return n;
  }
};

pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

Result<int> ok_body() { return 7; }

TEST_F(LockTest, CreatesDirectoryRunsBodyAndRemovesLock) {
  auto r = with_lock_file(resource(), [&]() -> Result<int> {
    EXPECT_TRUE(fs::exists(lock()));
    return 7;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_EQ(leftover_tmp_files(), 0);
}

TEST_F(LockTest, NestedUseInOneThreadIsRefusedAtOnce) {
  auto start = std::chrono::steady_clock::now();
  auto r = with_lock_file(resource(), [&]() -> Result<int> {
    auto inner = with_lock_file(resource(), ok_body);
    EXPECT_FALSE(inner.ok());
    EXPECT_EQ(inner.error().code, "lock_recursive");
    // A different resource may be nested.
    auto other = with_lock_file(root_ / "dir" / "other", ok_body);
    EXPECT_TRUE(other.ok());
    return 1;
  });
  EXPECT_TRUE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(leftover_tmp_files(), 0);
}

// A holder that died leaves its lock behind; it is reclaimed, not left to block.
TEST_F(LockTest, LockOfDeadOwnerIsReclaimed) {
  std::string ns = ",\"pid_ns\":" + std::to_string(current_pid_namespace());
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"pid gone", "{\"pid\":" + std::to_string(dead_pid()) + ",\"token\":\"t1\"" + ns + "}\n"},
      {"pid reused by another process",
       "{\"pid\":" + std::to_string(::getpid()) + ",\"token\":\"t2\",\"start_ticks\":1" + ns + "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_lock(c.content);
    auto r = with_lock_file(resource(), ok_body);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_FALSE(fs::exists(lock()));
  }
}

// Without proof (no pid namespace recorded, as another writer may leave it), a dead
// pid is reported with the lock, its pid and its token, and the file is kept.
TEST_F(LockTest, UnprovableDeadOwnerIsReportedByName) {
  pid_t pid = dead_pid();
  write_lock("{\"pid\":" + std::to_string(pid) + ",\"token\":\"tok\"}\n");
  auto r = with_lock_file(resource(), ok_body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "lock_abandoned");
  EXPECT_EQ(r.error().message, "abandoned lock at " + lock().string() + ", PID " + std::to_string(pid) +
                                   ", token tok; confirm the owner is dead and remove only this lock");
  EXPECT_TRUE(fs::exists(lock()));
  EXPECT_EQ(leftover_tmp_files(), 0);
}

TEST_F(LockTest, DamagedLockFilesAreReportedAndKept) {
  const struct {
    const char* name;
    const char* content;
    const char* code;
  } cases[] = {
      {"empty object", "{}", "lock_invalid"},
      {"pid zero", "{\"pid\":0,\"token\":\"x\"}", "lock_invalid"},
      {"negative pid", "{\"pid\":-3,\"token\":\"x\"}", "lock_invalid"},
      {"empty token", "{\"pid\":1,\"token\":\"\"}", "lock_invalid"},
      {"not json", "hello", "lock_unreadable"},
      {"empty file", "", "lock_unreadable"},
      {"trailing text", "{\"pid\":1,\"token\":\"x\"} x", "lock_unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_lock(c.content);
    auto r = with_lock_file(resource(), ok_body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_NE(r.error().message.find(lock().string()), std::string::npos);
    EXPECT_TRUE(fs::exists(lock()));
    EXPECT_EQ(leftover_tmp_files(), 0);
  }
}

TEST_F(LockTest, LiveForeignHolderGivesBusyAfterThreeSeconds) {
  // Written by another implementation: no start time, pid of a live process.
  write_lock("{\"pid\":" + std::to_string(::getppid()) + ",\"token\":\"live\"}\n");
  auto start = std::chrono::steady_clock::now();
  auto r = with_lock_file(resource(), ok_body);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "lock_busy");
  EXPECT_EQ(r.error().message, "lock busy at " + lock().string());
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::milliseconds(6000));  // generous: CI machines are busy
  EXPECT_EQ(leftover_tmp_files(), 0);
  EXPECT_TRUE(fs::exists(lock()));
}

TEST_F(LockTest, WaiterProceedsOnceHolderReleases) {
  std::atomic<bool> held{false};
  std::thread holder([&] {
    auto r = with_lock_file(resource(), [&]() -> Result<int> {
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return 1;
    });
    EXPECT_TRUE(r.ok());
  });
  while (!held) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  auto r = with_lock_file(resource(), ok_body);
  EXPECT_TRUE(r.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  holder.join();
}

TEST_F(LockTest, BodyErrorWinsAndLostLockOnlyWarns) {
  auto failed = with_lock_file(resource(), [&]() -> Result<int> {
    fs::remove(lock());
    return rt_error("mine", "body failed");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "mine");

  ::testing::internal::CaptureStderr();
  auto replaced = with_lock_file(resource(), [&]() -> Result<int> {
    std::string content;
    std::getline(std::ifstream(lock()), content);
    // Same text in another file (made before the old one goes, so its inode differs).
    std::ofstream(lock().string() + ".new") << content << "\n";
    fs::rename(lock().string() + ".new", lock());
    return 5;
  });
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(*replaced, 5);
  EXPECT_NE(err.find("lock release failed: lock_lost"), std::string::npos);
  EXPECT_TRUE(fs::exists(lock()));
}

TEST_F(LockTest, ThreadsOfOneProcessExcludeEachOther) {
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = with_lock_file(resource(), [&]() -> Result<int> {
          int seen = counter;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          counter = seen + 1;
          return 0;
        });
        EXPECT_TRUE(r.ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40);
}

}  // namespace
}  // namespace velinto_rt::testing
