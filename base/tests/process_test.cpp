#include "base/process.hpp"
#include "base/proc.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using base::process::Options;
using base::process::Stdio;
using base::process::Stream;
using Clock = std::chrono::steady_clock;

// True once `pid` is gone or a zombie (orphans in a container may wait for a reaper).
bool process_gone(pid_t pid) {
  auto stat = base::proc::read_stat(pid);
  return !stat || stat->state == 'Z';
}

bool wait_gone(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return process_gone(pid);
}

TEST(Process, RunsAndCollectsOutputAndExitCode) {
  auto r = base::process::run({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status, (base::process::ExitStatus{3, 0}));
  EXPECT_FALSE(r->status.success());
}

TEST(Process, StderrCanJoinStdout) {
  auto r = base::process::run(
      {.argv = {"sh", "-c", "echo one; echo two >&2; echo three"}, .stderr_mode = Stdio::to_stdout});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "one\ntwo\nthree\n");
  EXPECT_EQ(r->err, "");
}

TEST(Process, ReportsSignalDeath) {
  auto r = base::process::run({.argv = {"sh", "-c", "kill -TERM $$"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.signal, SIGTERM);
  EXPECT_EQ(r->status.shell_code(), 128 + SIGTERM);
}

TEST(Process, BadProgramsAreErrorsNotExitCodes) {
  const struct {
    const char* name;
    Options options;
    const char* code;
  } kCases[] = {
      {"empty argv", Options{}, "invalid_argument"},
      {"not on PATH", Options{.argv = {"velinto-no-such-program"}}, "not_found"},
      {"missing path", Options{.argv = {"/nonexistent/prog"}}, "not_found"},
      {"not executable", Options{.argv = {"/etc/passwd"}}, "spawn_failed"},
      {"missing cwd", Options{.argv = {"true"}, .cwd = "/nonexistent/folder"}, "not_found"},
      {"stdin to stdout", Options{.argv = {"true"}, .stdin_mode = Stdio::to_stdout}, "invalid_argument"},
      {"NUL in argument", Options{.argv = {"echo", std::string("cut\0here", 8)}}, "invalid_argument"},
      {"= in variable name", Options{.argv = {"true"}, .env_set = {{"A=B", "c"}}}, "invalid_argument"},
      {"empty variable name", Options{.argv = {"true"}, .env_set = {{"", "c"}}}, "invalid_argument"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto child = base::process::spawn(c.options);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code, c.code);
    EXPECT_FALSE(child.error().message.empty());
  }
}

class ProcessDir : public base::testing::TempDir {};

TEST_F(ProcessDir, EnvironmentAndWorkingDirectory) {
  ::setenv("VELINTO_TEST_INHERITED", "yes", 1);
  ::setenv("VELINTO_TEST_REMOVED", "no", 1);
  Options o{.argv = {"sh", "-c", "pwd; echo \"$VELINTO_TEST_INHERITED/$VELINTO_TEST_REMOVED/$VELINTO_TEST_SET\""},
            .cwd = dir_,
            .env_set = {{"VELINTO_TEST_SET", "set"}},
            .env_unset = {"VELINTO_TEST_REMOVED"}};
  auto r = base::process::run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, std::filesystem::canonical(dir_).string() + "\nyes//set\n");

  // Without inheritance only what we set is there (and PATH lookup uses the child's PATH).
  auto empty = base::process::run(
      {.argv = {"env"}, .inherit_env = false, .env_set = {{"PATH", "/usr/bin:/bin"}, {"ONLY", "1"}}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->out, "ONLY=1\nPATH=/usr/bin:/bin\n");

  auto no_path = base::process::spawn({.argv = {"env"}, .inherit_env = false, .env_set = {{"PATH", dir_.string()}}});
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().code, "not_found");
  ::unsetenv("VELINTO_TEST_INHERITED");
  ::unsetenv("VELINTO_TEST_REMOVED");
}

TEST(Process, ChildSeesOnlyStandardDescriptors) {
  // A descriptor we forgot to mark close-on-exec must still not reach the child.
  int leaked = ::dup2(::open("/dev/null", O_RDONLY), 77);
  ASSERT_EQ(leaked, 77);
  auto r = base::process::run({.argv = {"ls", "/proc/self/fd"}});
  ::close(77);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");  // 3 is ls's own handle on the folder
}

TEST(Process, ReadsOutputWhileTheChildRuns) {
  auto child = base::process::spawn(
      {.argv = {"sh", "-c", "echo ready; read line; echo \"got $line\""}, .stdin_mode = Stdio::pipe});
  ASSERT_TRUE(child);
  std::string out;
  auto collect = [&](Stream, std::string_view d) { out.append(d); };
  auto deadline = Clock::now() + 5s;
  while (out != "ready\n" && Clock::now() < deadline) ASSERT_TRUE(child->read_output(100ms, collect));
  ASSERT_EQ(out, "ready\n");  // the child is blocked on stdin, so this arrived while it runs
  EXPECT_FALSE(child->try_wait());

  ASSERT_TRUE(child->write_stdin("hello\n"));
  child->close_stdin();
  auto status = child->communicate(collect, 5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(out, "ready\ngot hello\n");
}

TEST(Process, LargeOutputAndInputDoNotDeadlock) {
  std::string input(4 << 20, 'x');
  auto r = base::process::run({.argv = {"cat"}, .stdin_mode = Stdio::pipe}, 20s, input);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out.size(), input.size());
  EXPECT_EQ(r->out, input);

  auto both = base::process::run({.argv = {"sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"}}, 20s);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->out.size(), 3000000u);
  EXPECT_EQ(both->err.size(), 3000000u);
}

TEST(Process, InputTheChildNeverReadsIsDropped) {
  auto r = base::process::run({.argv = {"sh", "-c", "echo done"}, .stdin_mode = Stdio::pipe}, 10s,
                              std::string(4 << 20, 'x'));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "done\n");
  EXPECT_TRUE(r->status.success());
}

TEST(Process, WriteToAChildThatClosedStdinIsAnError) {
  auto child = base::process::spawn({.argv = {"sh", "-c", "exec 0<&-; sleep 5"}, .stdin_mode = Stdio::pipe});
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(100ms);
  // Without SIGPIPE protection this would kill the test process.
  auto w = child->write_stdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, "io_error");
  child->terminate(1s);
}

TEST(Process, WaitWithTimeoutLeavesTheChildRunning) {
  auto child = base::process::spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(child);
  auto start = Clock::now();
  auto w = child->wait_for(150ms);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, "timeout");
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_FALSE(process_gone(child->pid()));

  ASSERT_TRUE(child->kill(SIGKILL));
  auto done = child->wait_for(5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->signal, SIGKILL);
  EXPECT_TRUE(child->kill(SIGKILL)) << "signalling a reaped child is a harmless no-op";
}

TEST(Process, RunTimesOutAndKillsTheWholeJob) {
  base::process::Options o{.argv = {"sh", "-c", "sleep 30 & echo $!; wait"}};
  auto child = base::process::spawn(o);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->process_group(), child->pid());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  std::string out;
  auto deadline = Clock::now() + 5s;
  while (out.find('\n') == std::string::npos && Clock::now() < deadline)
    ASSERT_TRUE(child->read_output(100ms, [&](Stream, std::string_view d) { out.append(d); }));
  pid_t grandchild = std::stoi(out);

  auto status = child->communicate(nullptr, 200ms);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, "timeout");
  auto ended = child->terminate(2s);
  EXPECT_EQ(ended.signal, SIGTERM);
  EXPECT_TRUE(wait_gone(grandchild, 5s)) << "the job's background process survived";

  auto timed_out = base::process::run({.argv = {"sleep", "30"}}, 100ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, "timeout");
}

TEST(Process, EndlessOutputStillTimesOut) {
  auto start = Clock::now();
  size_t bytes = 0;
  auto child = base::process::spawn({.argv = {"yes"}});
  ASSERT_TRUE(child);
  auto status = child->communicate([&](Stream, std::string_view d) { bytes += d.size(); }, 300ms);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, "timeout");
  EXPECT_GT(bytes, 0u);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Process, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = base::process::spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped, so no zombie is left";
  EXPECT_TRUE(process_gone(pid));
}

TEST(Process, CommunicateStopsWhenCancelled) {
  auto child = base::process::spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(child);
  base::CancelToken token;
  std::thread canceller([token]() mutable {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  auto start = Clock::now();
  auto status = child->communicate(nullptr, 10s, &token);
  canceller.join();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, "cancelled");
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Process, BackgroundProcessHoldingThePipeDoesNotHangCommunicate) {
  auto child = base::process::spawn({.argv = {"sh", "-c", "echo started; sleep 20 & exit 0"}});
  ASSERT_TRUE(child);
  std::string out;
  auto start = Clock::now();
  auto status = child->communicate([&](Stream, std::string_view d) { out.append(d); }, 10s, nullptr, 100ms);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(out, "started\n");
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(child->kill_group(SIGKILL));  // the leader is gone; its group still holds sleep
}

TEST(Process, ChildStartsWithDefaultSignalHandling) {
  // Even when we ignore SIGINT, the child must be interruptible.
  auto old = ::signal(SIGINT, SIG_IGN);
  auto child = base::process::spawn({.argv = {"sleep", "30"}});
  ::signal(SIGINT, old);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->kill(SIGINT));
  auto status = child->wait_for(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGINT);
}

TEST(FindProgram, SearchesEachFolderInOrder) {
  EXPECT_EQ(base::process::find_program("sh", "/nonexistent:/bin:/usr/bin"), std::filesystem::path("/bin/sh"));
  EXPECT_FALSE(base::process::find_program("velinto-no-such-program", "/bin:/usr/bin"));
  EXPECT_FALSE(base::process::find_program("passwd", "/etc")) << "not executable";
}

}  // namespace
