#include "app/command/command_failure.hpp"
#include "app/terminal/pty_spawn.hpp"
#include "base/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>
#include <sys/wait.h>

using namespace velinto::terminal;
namespace fs = std::filesystem;
using base::testing::eventually;

namespace {

const char* kSurface = "11111111-2222-3333-4444-555555555555";
const char* kWorkspace = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

struct Started {
  std::shared_ptr<PtyRing> ring = std::make_shared<PtyRing>();
  std::unique_ptr<ChildPty> child;
  std::string output() const { return ring->snapshot().bytes; }
};

Started start(fs::path program, std::vector<std::string> args, PtySpawnContext context = {},
              std::optional<fs::path> cwd = {}) {
  Started s;
  s.child = spawnPty({.executable = program, .arguments = std::move(args), .surfaceId = kSurface,
                      .workspaceId = kWorkspace, .cwd = cwd},
                     context, s.ring, nullptr);
  return s;
}

std::string failureOf(fs::path program, std::optional<fs::path> cwd = {}) {
  try {
    start(program, {}, {}, cwd);
  } catch (const velinto::command::CommandFailure& f) {
    return f.what();
  }
  return "no failure";
}

}  // namespace

TEST(PtySpawn, FailuresAreSentences) {
  base::testing::ScopedTempDir dir("pty-spawn");
  base::testing::write_file(dir.path() / "file", "x");
  EXPECT_EQ(failureOf("/nonexistent/tool"), "Could not start tool: No such file or directory");
  EXPECT_EQ(failureOf("/nonexistent/tool", dir.path()),
            "Could not start tool in " + dir.path().string() + ": No such file or directory");
  EXPECT_EQ(failureOf("/bin/sh", dir.path() / "file"),
            "Could not start pi: " + (dir.path() / "file").string() + " is not a directory.");
}

TEST(PtySpawn, ChildEnvironmentLayers) {
  PtySpawnContext context;
  context.agentEnvironment = [](auto&, auto&, auto&) {
    return Environment{{"ANTHROPIC_API_KEY", "k"}, {"KESTRUM_CLOUD_TOKEN", "t"}, {"PI_SESSION_ID", "old"},
                       {"PATH", "/usr/bin::/bin:/app/bin"}, {"HOME", "/home/u"}};
  };
  context.controlEnvironment = [](const std::string& s) {
    return Environment{{"VELINTO_SURFACE_ID", s}, {"VELINTO_CONTROL_FILE", "/c.json"}};
  };
  context.canonicalAgentDir = [](auto&) { return fs::path("/agent"); };
  context.supportBin = "/app/bin";
  context.searchPaths = {"/bin", "/opt/tools"};

  PtySpawnRequest request{.surfaceId = kSurface, .workspaceId = kWorkspace, .extraEnv = {{"VELINTO_SURFACE_ID", "spoof"}}};
  auto env = childEnvironment(request, context);
  EXPECT_EQ(env["PATH"], "/app/bin:/usr/bin:/bin:/opt/tools");
  EXPECT_EQ(env["ANTHROPIC_API_KEY"], "k");
  EXPECT_EQ(env["KESTRUM_CLOUD_TOKEN"], "t");
  EXPECT_FALSE(env.contains("PI_SESSION_ID"));
  EXPECT_EQ(env["VELINTO_SURFACE_ID"], kSurface) << "the control endpoint's value wins over extraEnv";
  EXPECT_EQ(env["ZUZI_SURFACE_ID"], kSurface);
  EXPECT_EQ(env["ZUZI_WORKSPACE_ID"], kWorkspace);
  EXPECT_EQ(env["TERM"], "xterm-256color");
  EXPECT_EQ(env["PI_SESSION_REGISTRY"], "/agent/state/pi-sessions.json");

  request.quenchetDir = "/q";
  request.extraEnv = {{"PI_SESSION_REGISTRY", "/mine.json"}};
  env = childEnvironment(request, context);
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(env.contains("KESTRUM_CLOUD_TOKEN"));
  EXPECT_EQ(env["PI_SESSION_REGISTRY"], "/mine.json");
}

TEST(ChildPty, RunsAShellAsSessionLeaderOf24x80) {
  auto s = start("/bin/bash", {"--norc", "--noprofile", "-i"});
  ASSERT_TRUE(s.child->send("echo \"size $(stty size) sid $(cut -d' ' -f6 /proc/$$/stat)\"\r"));
  ASSERT_TRUE(eventually([&] { return s.output().find("size 24 80") != std::string::npos; })) << s.output();
  // The shell leads its own session: its session id is its pid.
  EXPECT_NE(s.output().find("sid " + std::to_string(s.child->pid())), std::string::npos) << s.output();
  EXPECT_EQ(s.output().find("no job control"), std::string::npos) << s.output();
  s.child->resize(30, 100);
  s.child->send("stty size\r");
  EXPECT_TRUE(eventually([&] { return s.output().find("30 100") != std::string::npos; })) << s.output();
}

TEST(ChildPty, ExitIsReportedAfterTheLastOutput) {
  auto s = start("/bin/sh", {"-c", "printf tail-bytes; exit 3"});
  std::promise<std::optional<int>> exited;
  std::string seenAtExit;
  s.child->observeExit([&](std::optional<int> status) {
    seenAtExit = s.output();
    exited.set_value(status);
  });
  auto f = exited.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto status = f.get();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_NE(seenAtExit.find("tail-bytes"), std::string::npos);

  // Registering after the child was reaped runs the handler at once with the same status.
  std::promise<std::optional<int>> again;
  s.child->observeExit([&](std::optional<int> st) { again.set_value(st); });
  EXPECT_EQ(again.get_future().get(), status);
}

// Closing the terminal also hangs it up, so the child ignores SIGHUP as well.
TEST(ChildPty, CloseKillsAChildThatIgnoresSigterm) {
  auto s = start("/bin/sh", {"-c", "trap '' TERM HUP; echo ready; while :; do sleep 0.05; done"});
  ASSERT_TRUE(eventually([&] { return s.output().find("ready") != std::string::npos; }));
  std::promise<std::optional<int>> exited;
  s.child->observeExit([&](std::optional<int> st) { exited.set_value(st); });
  auto began = std::chrono::steady_clock::now();
  s.child->close();
  auto f = exited.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto status = f.get();
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(290));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(ChildPty, ReleasingWithoutCloseStillEndsTheProcessGroup) {
  pid_t pid;
  {
    auto s = start("/bin/sh", {"-c", "sleep 30 & wait"});
    pid = s.child->pid();
    ASSERT_TRUE(eventually([&] { return ::kill(-pid, 0) == 0; }));
  }
  EXPECT_TRUE(eventually([&] { return ::kill(-pid, 0) != 0; })) << "the process group is still alive";
}

TEST(ChildPty, InputBackpressureAt2MiB) {
  // A child that never reads: input piles up in the terminal and then in the queue.
  auto s = start("/bin/sh", {"-c", "stty -icanon; sleep 30"});
  EXPECT_TRUE(s.child->send(""));
  std::string chunk(1 << 20, 'a');
  EXPECT_TRUE(s.child->send(chunk));
  EXPECT_TRUE(s.child->send(chunk));
  // Exactly 2 MiB accepted; whatever the terminal took is no longer reserved.
  EXPECT_TRUE(eventually([&] { return s.child->reservedInput() < ChildPty::kMaxPendingInput; }));
  // The terminal may take more once stty has run (late under load): wait until it is full.
  EXPECT_TRUE(eventually([&] {
    const int64_t before = s.child->reservedInput();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return s.child->reservedInput() == before;
  }));
  const int64_t room = ChildPty::kMaxPendingInput - s.child->reservedInput();
  EXPECT_FALSE(s.child->send(std::string(static_cast<size_t>(room) + 1, 'b')));
  EXPECT_TRUE(s.child->send(std::string(static_cast<size_t>(room), 'b')));
  s.child->close();
  EXPECT_TRUE(eventually([&] { return s.child->reservedInput() == 0; })) << "closing drops unwritten input";
  EXPECT_TRUE(s.child->send("late")) << "a send after close is accepted and dropped";
  EXPECT_TRUE(eventually([&] { return s.child->reservedInput() == 0; }));
}

TEST(ChildPty, StatusReportsReachTheScanner) {
  std::mutex m;
  std::vector<PtyProgramStatus> seen;
  auto scanner = std::make_shared<PtyOscScanner>([&](const PtyProgramStatus& st) {
    std::lock_guard lock(m);
    seen.push_back(st);
  });
  auto ring = std::make_shared<PtyRing>();
  auto child = spawnPty({.executable = "/bin/sh", .arguments = {"-c", "printf '\\033]7501;state=busy:kind=pi\\007'; sleep 5"},
                         .surfaceId = kSurface, .workspaceId = kWorkspace},
                        {}, ring, scanner);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return seen.size() == 1 && seen[0] == PtyProgramStatus{"busy", "pi", {}};
  }));
}
