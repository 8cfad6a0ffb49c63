// The build-command classifier and the GPU lock status, through the C interface, against
// real lock files and real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "test_support.hpp"

using kc::Json;
using kctest::take;
using kctest::TempDir;

TEST(BuildClassifier, Table) {
  const struct {
    const char* command;
    int want;
  } kCases[] = {
      // pure CPU builds
      {"cargo build --release", 1}, {"cargo +nightly -p foo build", 1}, {"swift build -c release", 1},
      {"swift package resolve", 1}, {"xcodebuild -scheme App build", 1}, {"make -j 8", 1},
      {"make -C build install", 1}, {"cmake --build build", 1}, {"ninja", 1}, {"npm run build", 1},
      {"npm exec tsc", 1}, {"yarn tsc", 1}, {"bun x vite build", 1},
      // not pure
      {"cargo test", 0}, {"cargo", 0}, {"swift test", 0}, {"swift", 0}, {"xcodebuild -scheme App test", 0},
      {"make test", 0}, {"make -j8 run-tests", 0}, {"cmake --build build --target unit_tests", 0},
      {"ninja -C out check-all", 0}, {"npm run dev", 0}, {"npx tsc", 0}, {"python3 train.py", 0},
      // prefixes
      {"env FOO=1 cargo build", 1}, {"FOO=1 BAR=2 make", 1}, {"nice -n 10 make", 1}, {"time -p xcodebuild build", 1},
      {"caffeinate -i -w 123 make", 1}, {"xcrun --sdk macosx clang -c a.c", 1}, {"rtk proxy cargo build", 1},
      {"time -v make", 0},
      // compound scripts
      {"cd app && cargo build", 1}, {"git status && swift build", 1}, {"cd app && cargo test", 0},
      {"echo hi; echo there", 0}, {"cargo build && $(whoami)", 0}, {"make -j$(nproc) && echo done", 1},
      {"bash -lc 'cd x && make -j$(sysctl -n hw.ncpu)'", 1}, {"bash -c make extra", 0},
      {"sh -c 'make; python3 train.py'", 1},
      // redirections and the simple path
      {"cargo build > log.txt && echo done", 1}, {"cargo build 2>&1 | tail -5", 1}, {"make -j`nproc`", 1},
      {"ls | wc -l", 0}, {"cargo build &", 1}, {"echo 'a;b'", 0}, {"", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(kc_shell_is_pure_cpu_build(c.command), c.want);
  }
}

namespace {

// A child that holds the lock the way kestrum-gpu-lock does: exclusive flock, then its
// pid and the acquisition time written from offset 0.
pid_t hold_lock(const std::string& path, const std::string& content_after_pid, bool write_pid = true) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    std::string text = (write_pid ? std::to_string(getpid()) : std::string()) + content_after_pid;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) _exit(1);
    char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char one = 0;
  if (read(ready[0], &one, 1) != 1) pid = -1;
  close(ready[0]);
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace

TEST(GpuLockStatus, FreeMissingAndHeldLocks) {
  TempDir dir;
  std::string missing = dir.path() + "/none.lock";
  Json none = take(kc_gpu_lock_status_json(missing.c_str()));
  EXPECT_FALSE(none.find("locked")->is_true());
  EXPECT_EQ(none.find("lock_path")->text, missing);
  for (const char* key : {"holder_pid", "process_name", "active_pid", "active_process_name", "acquired_at",
                          "held_seconds", "holder_cpu_seconds"}) {
    EXPECT_TRUE(none.find(key)->is_null()) << key;
  }
  EXPECT_TRUE(none.find("competing_consumers")->is_array());
  EXPECT_EQ(none.find("elapsedMicros"), nullptr);

  std::string path = dir.write("gpu.lock", "");
  Json free_lock = take(kc_gpu_lock_status_json(path.c_str()));
  EXPECT_FALSE(free_lock.find("locked")->is_true());
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);  // the probe left the lock free
  close(fd);

  pid_t holder = hold_lock(path, "\n2026-01-02T03:04:05.123456Z\n");
  ASSERT_GT(holder, 0);
  Json held = take(kc_gpu_lock_status_json(path.c_str()));
  EXPECT_TRUE(held.find("locked")->is_true());
  ASSERT_TRUE(held.find("holder_pid")->is_number()) << kc::write_json(held);
  EXPECT_EQ(held.find("holder_pid")->number, holder);
  EXPECT_EQ(held.find("acquired_at")->text, "2026-01-02T03:04:05.123456Z");
  EXPECT_TRUE(held.find("held_seconds")->is_number());
  EXPECT_TRUE(held.find("holder_cpu_seconds")->is_number());
  stop(holder);

  pid_t no_pid = hold_lock(path, "", false);
  ASSERT_GT(no_pid, 0);
  Json anonymous = take(kc_gpu_lock_status_json(path.c_str()));
  EXPECT_TRUE(anonymous.find("locked")->is_true());
  EXPECT_TRUE(anonymous.find("holder_pid")->is_null());
  stop(no_pid);

  pid_t long_line = hold_lock(path, "\n" + std::string(64, 'x') + "\n");
  ASSERT_GT(long_line, 0);
  Json no_time = take(kc_gpu_lock_status_json(path.c_str()));
  EXPECT_TRUE(no_time.find("acquired_at")->is_null());
  EXPECT_TRUE(no_time.find("holder_pid")->is_number());
  stop(long_line);
}

// Anyone can plant a FIFO at the shared lock path: the probe must answer at once (not
// locked, no holder) rather than wait for a writer.
TEST(GpuLockStatus, AFifoAtTheLockPathDoesNotHang) {
  TempDir dir;
  std::string fifo = dir.path() + "/fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto status = std::async(std::launch::async, [&] { return take(kc_gpu_lock_status_json(fifo.c_str())); });
  if (status.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "kc_gpu_lock_status_json waits on a FIFO";
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked open finish
    status.wait();
    ::close(writer);
    return;
  }
  Json doc = status.get();
  EXPECT_FALSE(doc.find("locked")->is_true());
  EXPECT_TRUE(doc.find("holder_pid")->is_null());
}

TEST(GpuLockStatus, DefaultPathComesFromTheEnvironment) {
  TempDir dir;
  std::string path = dir.path() + "/env.lock";
  setenv("KESTRUM_GPU_LOCK", path.c_str(), 1);
  EXPECT_EQ(take(kc_gpu_lock_status_json(nullptr)).find("lock_path")->text, path);
  EXPECT_EQ(take(kc_gpu_lock_status_json("")).find("lock_path")->text, path);
  unsetenv("KESTRUM_GPU_LOCK");
  EXPECT_EQ(take(kc_gpu_lock_status_json(nullptr)).find("lock_path")->text, "/tmp/kestrum-gpu.lock");
}

TEST(GpuLockStatus, CompetingConsumersIgnoreCase) {
  TempDir dir;
  std::string fake = dir.path() + "/OLLAMA-serve";
  ASSERT_EQ(symlink("/bin/sleep", fake.c_str()), 0);
  pid_t pid = fork();
  if (pid == 0) {
    execl(fake.c_str(), "OLLAMA-serve", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  bool found = false;
  for (int attempt = 0; attempt < 50 && !found; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Json doc = take(kc_gpu_lock_status_json((dir.path() + "/x.lock").c_str()));
    for (const Json& c : doc.find("competing_consumers")->items) {
      if (c.find("pid")->number == pid) found = true;
    }
  }
  EXPECT_TRUE(found);
  stop(pid);
}
