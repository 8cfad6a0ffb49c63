// kestrum-gpu-lock as a user runs it: the built program, real commands, real locks in
// a temporary folder (never the default path).
#include "child_process.hpp"

#include "gpu-lock/lock_status.hpp"
#include "gpu-lock/proc_table.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>

namespace {

using gpu_lock_test::ChildProcess;
using gpu_lock_test::eventually;
using gpu_lock_test::Finished;
using gpu_lock_test::read_file;
using gpu_lock_test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTool = std::string(VELINTO_BIN_DIR) + "/kestrum-gpu-lock";
const std::string kTimestamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

class GpuLockTool : public ::testing::Test {
 protected:
  std::vector<std::string> tool(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return args;
  }
  Finished run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return gpu_lock_test::run_to_end(tool(std::move(args)), std::move(env));
  }
  std::string lock() const { return (dir_ / "gpu.lock").string(); }

  // A status document with no live holder, up to the list of competing consumers.
  std::string status_head_without_holder(bool locked) const {
    return "{\n"
           "  \"locked\": " + std::string(locked ? "true" : "false") + ",\n"
           "  \"lock_path\": \"" + lock() + "\",\n"
           "  \"holder_pid\": null,\n"
           "  \"process_name\": null,\n"
           "  \"active_pid\": null,\n"
           "  \"active_process_name\": null,\n"
           "  \"acquired_at\": null,\n"
           "  \"held_seconds\": null,\n"
           "  \"holder_cpu_seconds\": null,\n"
           "  \"competing_consumers\": [\n";
  }

  // Waits until a run has written its child's pid into the lock file.
  int wait_for_holder(const std::string& lock_path) {
    int pid = 0;
    eventually([&] {
      pid = std::atoi(read_file(lock_path).c_str());
      return pid > 0;
    });
    if (pid > 0) commands_.push_back(pid);
    return pid;
  }

  // A failed test may leave a command running; its group goes with the test. (Only
  // then: a passing test's groups are gone and their numbers may be reused.)
  void TearDown() override {
    if (!HasFailure()) return;
    for (int pid : commands_) ::kill(-pid, SIGKILL);
  }

  static bool lock_is_free(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  }

  // Gone, or a zombie not yet reaped by its new parent.
  static bool process_has_ended(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  }

  static bool process_group_is_gone(int pgid) {
    return eventually([&] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }, 3s);
  }

  TempDir dir_;
  std::vector<int> commands_;
};

std::string usage() {
  return "Usage:\n  " + kTool +
         " run [--timeout <secs>] [--max-run <secs>] [--lock <path>] [--receipt <path>] [--] <cmd...>\n  " + kTool +
         " status [--lock <path>]\n  " + kTool + " wait [--timeout <secs>] [--lock <path>]\n";
}

TEST_F(GpuLockTool, BadCommandLines) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no subcommand", {}, usage()},
      {"unknown subcommand", {"frob"}, "Unknown subcommand: frob\n" + usage()},
      {"unknown option", {"run", "--frob", "x"}, "Unknown option: --frob\n" + usage()},
      {"missing value", {"wait", "--timeout"}, "Unknown option: --timeout\n" + usage()},
      {"missing lock value", {"status", "--lock"}, "Unknown option: --lock\n" + usage()},
      {"non-numeric timeout", {"wait", "--timeout", "abc", "--lock", "L"},
       "kestrum-gpu-lock: --timeout needs a number of seconds, got: abc\n"},
      {"unit suffix", {"run", "--max-run", "5m", "--", "true"},
       "kestrum-gpu-lock: --max-run needs a number of seconds, got: 5m\n"},
      {"no command", {"run", "--lock", "L"}, "kestrum-gpu-lock run: command is required\n"},
      {"no command after --", {"run", "--"}, "kestrum-gpu-lock run: command is required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Finished f = run(c.args);
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.err, c.err);
    EXPECT_EQ(f.out, "");
  }
  EXPECT_FALSE(fs::exists("L"));  // nothing was created by a rejected command line
}

TEST_F(GpuLockTool, HelpPrintsTheUsageAndSucceeds) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"run", "--help"}, {"status", "-h"}}) {
    SCOPED_TRACE(args.front());
    Finished f = run(args);
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(f.out, usage());
    EXPECT_EQ(f.err, "");
  }
}

TEST_F(GpuLockTool, UnusableLockPaths) {
  gpu_lock_test::write_file(dir_ / "file", "");
  const std::string under_file = (dir_ / "file" / "gpu.lock").string();
  fs::create_symlink(dir_ / "file", dir_ / "link.lock");
  const std::string link = (dir_ / "link.lock").string();
  const std::string refused_link = "the path is a symbolic link, which is never followed for a lock file";
  // Anyone can plant a FIFO in /tmp: opening one for reading would wait for a writer.
  const std::string fifo = (dir_ / "fifo.lock").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_regular = "the path is not a regular file";

  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"run under a file", {"run", "--lock", under_file, "--", "true"},
       "Error opening lock file " + under_file + ": Not a directory\n"},
      {"wait under a file", {"wait", "--lock", under_file}, "Error opening lock file " + under_file + ": Not a directory\n"},
      {"status under a file", {"status", "--lock", under_file},
       "Error opening lock file " + under_file + ": Not a directory\n"},
      {"run through a link", {"run", "--lock", link, "--", "true"}, "Error opening lock file " + link + ": " + refused_link + "\n"},
      {"wait through a link", {"wait", "--lock", link}, "Error opening lock file " + link + ": " + refused_link + "\n"},
      {"status through a link", {"status", "--lock", link}, "Error opening lock file " + link + ": " + refused_link + "\n"},
      {"status of a FIFO", {"status", "--lock", fifo}, "Error opening lock file " + fifo + ": " + not_regular + "\n"},
      {"wait on a FIFO", {"wait", "--lock", fifo}, "Error opening lock file " + fifo + ": " + not_regular + "\n"},
      {"run on a FIFO", {"run", "--lock", fifo, "--", "true"}, "Error opening lock file " + fifo + ": " + not_regular + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Finished f = run(c.args);
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.err, c.err);
    EXPECT_EQ(f.out, "");
  }
  EXPECT_EQ(read_file(dir_ / "file"), "");

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a file owned by another user";
  const std::string foreign = (dir_ / "foreign.lock").string();
  gpu_lock_test::write_file(foreign, "");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  for (const char* sub : {"wait", "status"}) {
    Finished f = run({sub, "--lock", foreign});
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.err, "Error opening lock file " + foreign +
                         ": the file belongs to another user (uid 65534); remove it or choose another path with "
                         "--lock or KESTRUM_GPU_LOCK\n");
  }
}

TEST_F(GpuLockTool, StatusOfAMissingAndOfAFreeLock) {
  const std::string head = status_head_without_holder(false);
  // Other GPU programs may run on this machine, so the list itself is only checked for
  // its shape.
  const std::regex consumers(R"(((    \{"pid": \d+, "name": ".*"\},\n)*    \{"pid": \d+, "name": ".*"\}\n|\n)  \]\n\}\n)");

  Finished missing = run({"status", "--lock", lock()});
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.err, "");
  ASSERT_EQ(missing.out.substr(0, head.size()), head);
  EXPECT_TRUE(std::regex_match(missing.out.substr(head.size()), consumers)) << missing.out;
  EXPECT_FALSE(fs::exists(lock()));

  // "wait" creates the file (private to this user) and leaves the lock free.
  Finished waited = run({"wait", "--lock", lock()});
  EXPECT_EQ(waited.code, 0);
  EXPECT_EQ(fs::status(lock()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  Finished free = run({"--status", "--lock", lock()});
  EXPECT_EQ(free.code, 0);
  EXPECT_EQ(free.out.substr(0, head.size()), head);
}

TEST_F(GpuLockTool, StatusOfALockHeldWithoutALiveHolder) {
  ChildProcess gone({"true"});
  ASSERT_EQ(gone.wait(), 0);
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty file", ""},
      {"dead pid", std::to_string(gone.pid()) + "\n2025-03-04T05:06:07.123456Z\n"},
      {"another program's content", "locked by someone\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This test process holds the lock, as another program locking the file would.
    int fd = ::open(lock().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ASSERT_EQ(::write(fd, c.content.data(), c.content.size()), static_cast<ssize_t>(c.content.size()));
    Finished s = run({"status", "--lock", lock()});
    ::close(fd);
    EXPECT_EQ(s.code, 0);
    const std::string head = status_head_without_holder(true);
    EXPECT_EQ(s.out.substr(0, head.size()), head);
  }
}

TEST_F(GpuLockTool, LockPathFromTheEnvironment) {
  const std::string env_lock = (dir_ / "env.lock").string();
  Finished f = run({"wait"}, {{"KESTRUM_GPU_LOCK", env_lock}});
  EXPECT_EQ(f.code, 0);
  EXPECT_TRUE(fs::exists(env_lock));
  Finished status = run({"status", "--lock", ""}, {{"KESTRUM_GPU_LOCK", env_lock}});
  EXPECT_NE(status.out.find("\"lock_path\": \"" + env_lock + "\""), std::string::npos);
}

TEST_F(GpuLockTool, HeldLockStatusNamesTheCommand) {
  ChildProcess holder(tool({"run", "--lock", lock(), "--", "sleep", "20"}));
  int child = wait_for_holder(lock());
  ASSERT_GT(child, 0);
  std::string content = read_file(lock());
  ASSERT_TRUE(std::regex_match(content, std::regex(std::to_string(child) + "\n" + kTimestamp + "\n"))) << content;
  std::string stamp = content.substr(content.find('\n') + 1, 27);

  Finished s = run({"status", "--lock", lock()});
  EXPECT_EQ(s.code, 0);
  const std::string pid = std::to_string(child);
  const std::regex document(
      "\\{\n"
      "  \"locked\": true,\n"
      "  \"lock_path\": \"" + lock() + "\",\n"
      "  \"holder_pid\": " + pid + ",\n"
      "  \"process_name\": \"sleep\",\n"
      "  \"active_pid\": " + pid + ",\n"
      "  \"active_process_name\": \"sleep\",\n"
      "  \"acquired_at\": \"" + stamp + "\",\n"
      "  \"held_seconds\": \\d+\\.\\d,\n"
      "  \"holder_cpu_seconds\": \\d+\\.\\d{3},\n"
      "  \"competing_consumers\": \\[\n"
      "[^]*"
      "  \\]\n"
      "\\}\n");
  EXPECT_TRUE(std::regex_match(s.out, document)) << s.out;

  // Killing the command from outside ends the run with 128 + SIGKILL, and frees the lock.
  ::kill(child, SIGKILL);
  EXPECT_EQ(holder.wait(), 137);
  EXPECT_EQ(read_file(lock()), "");
  EXPECT_TRUE(lock_is_free(lock()));
}

TEST_F(GpuLockTool, TwoRunsStartedAtOnceTakeTurns) {
  const std::string log = (dir_ / "log").string();
  const std::string script = "echo start >> " + log + "; sleep 0.4; echo end >> " + log;
  ChildProcess first(tool({"run", "--lock", lock(), "--", "sh", "-c", script}));
  ChildProcess second(tool({"run", "--lock", lock(), "--", "sh", "-c", script}));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
  EXPECT_EQ(read_file(log), "start\nend\nstart\nend\n");
  EXPECT_EQ(read_file(lock()), "");  // emptied by the last holder
}

TEST_F(GpuLockTool, WaitAndRunTimeOutWhileAnotherRunHoldsTheLock) {
  ChildProcess holder(tool({"run", "--lock", lock(), "--", "sleep", "20"}));
  ASSERT_GT(wait_for_holder(lock()), 0);

  auto started = std::chrono::steady_clock::now();
  Finished waited = run({"wait", "--timeout", "0.3", "--lock", lock()});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(waited.code, 2);
  EXPECT_EQ(waited.err, "kestrum-gpu-lock: timed out waiting for lock after 0.300s\n");
  EXPECT_GE(took, 300ms);

  const std::string marker = (dir_ / "ran").string();
  Finished ran = run({"run", "--timeout", "0", "--lock", lock(), "--", "touch", marker});
  EXPECT_EQ(ran.code, 2);
  EXPECT_EQ(ran.err, "kestrum-gpu-lock: timed out waiting for lock after 0.000s\n");
  EXPECT_FALSE(fs::exists(marker));

  ::kill(wait_for_holder(lock()), SIGKILL);
  holder.wait();
  EXPECT_EQ(run({"wait", "--timeout", "1", "--lock", lock()}).code, 0);
}

TEST_F(GpuLockTool, MaxRunEndsACommandThatIgnoresSigtermAndKillsItsJob) {
  const std::string receipt = (dir_ / "receipt.json").string();
  // The shell and its background child ignore SIGTERM, so only SIGKILL ends them.
  auto started = std::chrono::steady_clock::now();
  Finished f = run({"run", "--max-run", "1", "--lock", lock(), "--receipt", receipt, "--", "sh", "-c",
                    "trap '' TERM; sleep 60 & while :; do sleep 0.1; done"});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(f.code, 124);
  EXPECT_EQ(f.err, "kestrum-gpu-lock: command exceeded --max-run of 1.000s\n");
  EXPECT_GE(took, 3900ms);  // 1 s of running, then about 3 s of grace
  EXPECT_LT(took, 8s);

  std::smatch m;
  std::string doc = read_file(receipt);
  ASSERT_TRUE(std::regex_search(doc, m, std::regex(R"("child_pid": (\d+),)"))) << doc;
  EXPECT_TRUE(process_group_is_gone(std::stoi(m[1])));
  EXPECT_NE(doc.find("\"child_exit_code\": 124,\n  \"pass\": false\n}\n"), std::string::npos);
  EXPECT_TRUE(lock_is_free(lock()));
}

TEST_F(GpuLockTool, SignalsEndTheCommandAndReleaseTheLock) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    const std::string receipt = (dir_ / "receipt.json").string();
    ChildProcess runner(tool({"run", "--lock", lock(), "--receipt", receipt, "--", "sh", "-c", "sleep 30; :"}));
    int child = wait_for_holder(lock());
    ASSERT_GT(child, 0);
    // Its kernel name is cut to 15 bytes; the full one keeps it a known wrapper.
    auto runner_record = gpu_lock::read_process(runner.pid());
    ASSERT_TRUE(runner_record.has_value());
    EXPECT_EQ(runner_record->name, "kestrum-gpu-lock");
    EXPECT_TRUE(gpu_lock::is_wrapper_process(runner_record->name));

    auto sent = std::chrono::steady_clock::now();
    ::kill(runner.pid(), signal_number);
    EXPECT_EQ(runner.wait(), 143);  // the command's own end by the SIGTERM passed on
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2900ms);  // not the SIGKILL path
    EXPECT_TRUE(process_group_is_gone(child));
    EXPECT_EQ(read_file(lock()), "");
    EXPECT_TRUE(lock_is_free(lock()));
    EXPECT_NE(read_file(receipt).find("\"child_exit_code\": 143,\n  \"pass\": false\n}\n"), std::string::npos);
  }
}

// A runner killed with SIGKILL cannot clean up: its command is ended by the kernel's
// parent-death signal, and a job that outlives it keeps the lock held until it ends.
TEST_F(GpuLockTool, JobOfAKilledRunnerEndsOrKeepsTheLock) {
  {
    SCOPED_TRACE("command that ends on SIGTERM");
    ChildProcess runner(tool({"run", "--lock", lock(), "--", "sleep", "30"}));
    int child = wait_for_holder(lock());
    ASSERT_GT(child, 0);
    ::kill(runner.pid(), SIGKILL);
    EXPECT_EQ(runner.wait(), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return process_has_ended(child); }, 3s));
    EXPECT_TRUE(eventually([&] { return lock_is_free(lock()); }, 3s));
  }
  {
    SCOPED_TRACE("job that ignores SIGTERM");
    const std::string started = (dir_ / "started").string(), marker = (dir_ / "done").string();
    ChildProcess runner(tool({"run", "--lock", lock(), "--", "sh", "-c",
                              "trap '' TERM; : > " + started + "; sleep 1; sleep 1; : > " + marker}));
    int child = wait_for_holder(lock());
    ASSERT_GT(child, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 5s));
    ::kill(runner.pid(), SIGKILL);
    EXPECT_EQ(runner.wait(), 128 + SIGKILL);
    // The job still runs: the lock must not read free, and a second job must wait.
    EXPECT_FALSE(lock_is_free(lock()));
    Finished second = run({"wait", "--timeout", "0.2", "--lock", lock()});
    EXPECT_EQ(second.code, 2);
    // Once the job has ended, the lock is free.
    EXPECT_TRUE(eventually([&] { return fs::exists(marker); }, 5s));
    EXPECT_TRUE(eventually([&] { return lock_is_free(lock()); }, 3s));
    EXPECT_EQ(run({"wait", "--timeout", "0", "--lock", lock()}).code, 0);
  }
}

TEST_F(GpuLockTool, ReceiptOfARunUnderTheLock) {
  const std::string receipt = (dir_ / "receipt.json").string();
  Finished f = run({"run", "--lock", lock(), "--receipt", receipt, "--", "sh", "-c", "exit 0", "a\"b"});
  ASSERT_EQ(f.code, 0) << f.err;
  const std::regex document(
      "\\{\n"
      "  \"schema_version\": 3,\n"
      "  \"runner\": \\{\"path\": \"" + kTool + "\"\\},\n"
      "  \"lock_path\": \"" + lock() + "\",\n"
      "  \"runner_pid\": \\d+,\n"
      "  \"request_at\": \"" + kTimestamp + "\",\n"
      "  \"acquired_at\": \"" + kTimestamp + "\",\n"
      "  \"released_at\": \"" + kTimestamp + "\",\n"
      "  \"wait_seconds\": 0\\.\\d{6},\n"
      "  \"command\": \\[\"sh\", \"-c\", \"exit 0\", \"a\\\\\"b\"\\],\n"
      "  \"child_pid\": \\d+,\n"
      "  \"child_completed_at\": \"" + kTimestamp + "\",\n"
      "  \"child_exit_code\": 0,\n"
      "  \"pass\": true\n"
      "\\}\n");
  std::string doc = read_file(receipt);
  EXPECT_TRUE(std::regex_match(doc, document)) << doc;
  EXPECT_EQ(fs::status(receipt).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Exit statuses pass through; a receipt that cannot be published changes the result
  // only when the command's own code would hide the failure.
  EXPECT_EQ(run({"run", "--lock", lock(), "--", "sh", "-c", "exit 7"}).code, 7);
  const std::string nowhere = (dir_ / "missing" / "r.json").string();
  Finished ok_but_unpublished = run({"run", "--lock", lock(), "--receipt", nowhere, "--", "true"});
  EXPECT_EQ(ok_but_unpublished.code, 1);
  EXPECT_EQ(ok_but_unpublished.err,
            "GPU lock receipt publication failed: " + nowhere + ": No such file or directory\n");
  EXPECT_EQ(run({"run", "--lock", lock(), "--receipt", nowhere, "--", "sh", "-c", "exit 5"}).code, 5);

  // A temporary file left by a killed run with the same pid is not overwritten.
  ChildProcess runner(tool({"run", "--lock", lock(), "--receipt", receipt, "--", "sleep", "0.5"}));
  const std::string leftover = receipt + ".tmp." + std::to_string(runner.pid());
  gpu_lock_test::write_file(leftover, "left behind");
  EXPECT_EQ(runner.wait(), 1);
  EXPECT_EQ(read_file(leftover), "left behind");
  EXPECT_TRUE(std::regex_match(read_file(receipt), document));  // the earlier receipt stays
}

TEST_F(GpuLockTool, PureBuildRunsAtOnceAtLowPriorityWithoutTheLock) {
  // Hold the lock: a pure build must not wait for it.
  ChildProcess holder(tool({"run", "--lock", lock(), "--", "sleep", "20"}));
  ASSERT_GT(wait_for_holder(lock()), 0);

  const std::string receipt = (dir_ / "receipt.json").string();
  const std::string nice_file = (dir_ / "nice").string();
  // cc is a pure builder and cut is harmless; cut reports its own nice value (field 19).
  Finished f = run({"run", "--timeout", "0", "--lock", lock(), "--receipt", receipt, "--", "sh", "-c",
                    "cc --version > /dev/null && cut -d ' ' -f 19 /proc/self/stat > " + nice_file});
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(read_file(nice_file), "15\n");
  std::string doc = read_file(receipt);
  EXPECT_NE(doc.find("\"wait_seconds\": 0.000000,\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"lock_path\": \"" + lock() + "\",\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(doc, std::regex("\"acquired_at\": \"" + kTimestamp + "\"")));

  // Without a holder, a pure build does not even create the lock file.
  const std::string untouched = (dir_ / "untouched.lock").string();
  EXPECT_EQ(run({"run", "--lock", untouched, "--", "cc", "--version"}).code, 0);
  EXPECT_FALSE(fs::exists(untouched));
  ::kill(wait_for_holder(lock()), SIGKILL);
}

TEST_F(GpuLockTool, CommandThatCannotBeExecuted) {
  Finished f = run({"run", "--lock", lock(), "--", "/nonexistent/program", "x"});
  EXPECT_EQ(f.code, 127);
  EXPECT_EQ(f.err, "execvp failed: /nonexistent/program: No such file or directory\n");
  EXPECT_TRUE(lock_is_free(lock()));
}

}  // namespace
