// The telemetry snapshot over real process trees, and verified signalling and reaping of
// the processes it shows.
#include "app/command/telemetry.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/command/command_failure.hpp"
#include "app/command/process_signals.hpp"
#include "base/process.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::command::zuzi {
namespace {
using namespace std::chrono_literals;

// Fresh per test process: tests run side by side, and a tab is found by these ids.
const base::Uuid kSurface = base::Uuid::v4();
const base::Uuid kWorkspace = base::Uuid::v4();
const base::Uuid kOther = base::Uuid::v4();

base::process::Child spawnBash(const std::string& script, std::map<std::string, std::string> env = {}) {
  auto child = base::process::spawn({.argv = {"/bin/bash", "-c", script},
                                     .env_set = std::move(env),
                                     .stdout_mode = base::process::Stdio::null,
                                     .stderr_mode = base::process::Stdio::null});
  if (!child) throw std::runtime_error(child.error().message);
  return std::move(*child);
}

// Waits until the process has `n` descendants (its tree is up).
void waitForChildren(int pid, int n) {
  ASSERT_TRUE(base::testing::eventually([&] {
    auto snapshot = telemetry({{kOther, {kWorkspace, pid}}}, {}, std::nullopt);
    auto it = snapshot.surfaces.find(kOther);
    return it != snapshot.surfaces.end() && it->second.processCount >= n + 1;
  }));
}

TEST(Telemetry, KnownSurfacesWithoutProcessesGetZeroRecords) {
  // Ids of this test alone: other tests run tabs under the shared ids at the same time.
  const base::Uuid kSurface = base::Uuid::v4(), kWorkspace = base::Uuid::v4();
  auto snapshot = telemetry({}, {{kSurface, kWorkspace}}, std::nullopt);
  ASSERT_TRUE(snapshot.surfaces.count(kSurface));
  EXPECT_EQ(snapshot.surfaces.at(kSurface).processCount, 0);
  EXPECT_TRUE(snapshot.surfaces.at(kSurface).processes.empty());
  EXPECT_EQ(snapshot.workspaces.at(kWorkspace).cpuPercent, 0);
  // An owned root whose process ended gives only the zero record.
  auto gone = telemetry({{kSurface, {kWorkspace, 999999}}}, {{kSurface, kWorkspace}}, std::nullopt);
  EXPECT_EQ(gone.surfaces.at(kSurface).processCount, 0);
}

TEST(Telemetry, ZuziTabsAreFoundByTheirEnvironment) {
  // A shell carrying the tab's ids starts two children that inherit them: one root.
  auto shell = spawnBash("sleep 30 & sleep 30 & wait",
                         {{"ZUZI_SURFACE_ID", kSurface.str()}, {"ZUZI_WORKSPACE_ID", kWorkspace.str()}});
  std::optional<SurfaceTelemetry> tab;
  ASSERT_TRUE(base::testing::eventually([&] {
    auto snapshot = telemetry({}, {}, std::nullopt);
    auto it = snapshot.surfaces.find(kSurface);
    if (it == snapshot.surfaces.end() || it->second.processCount < 3) return false;
    tab = it->second;
    return true;
  }));
  ASSERT_EQ(tab->processes.size(), 1u);
  const ProcessNode& root = tab->processes.front();
  EXPECT_EQ(root.pid, shell.pid());
  EXPECT_EQ(root.family, Family::shell);
  EXPECT_EQ(root.commandLine, "/bin/bash -c sleep 30 & sleep 30 & wait");
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_LT(root.children[0].pid, root.children[1].pid);
  EXPECT_EQ(tab->workspaceId, kWorkspace);
  EXPECT_GT(tab->memoryBytes, 0);
  EXPECT_GT(tab->residentBytes, 0);
  EXPECT_EQ(tab->findNode(shell.pid(), false), nullptr);
  EXPECT_NE(tab->findNode(shell.pid(), true), nullptr);
  EXPECT_NE(tab->findNode(root.children[0].pid, false), nullptr);

  // A known surface names the workspace; the selected session replaces the roots.
  auto selected = telemetry({}, {{kSurface, kOther}}, SelectedSession{kSurface, root.children[1].pid});
  ASSERT_EQ(selected.surfaces.at(kSurface).processes.size(), 1u);
  EXPECT_EQ(selected.surfaces.at(kSurface).processes[0].pid, root.children[1].pid);
  EXPECT_EQ(selected.surfaces.at(kSurface).workspaceId, kOther);
  auto selectedSelf = telemetry({}, {{kSurface, kWorkspace}}, SelectedSession{kSurface, ::getpid()});
  EXPECT_EQ(selectedSelf.surfaces.at(kSurface).processes.size(), 1u);  // own pid changes nothing
}

TEST(Telemetry, CpuIsMeasuredBetweenSnapshots) {
  auto busy = spawnBash("while :; do :; done");
  const std::map<base::Uuid, OwnedPtyRoot> roots{{kSurface, {kWorkspace, busy.pid()}}};
  auto first = telemetry(roots, {}, std::nullopt);
  ASSERT_EQ(first.surfaces.at(kSurface).processes.size(), 1u);
  std::this_thread::sleep_for(600ms);
  auto second = telemetry(roots, {}, std::nullopt);
  const ProcessNode& node = second.surfaces.at(kSurface).processes.at(0);
  EXPECT_TRUE(node.cpuKnown);
  EXPECT_GT(node.cpuPercent, 2.0);  // a busy loop; the machine may be crowded
  EXPECT_LE(node.cpuPercent, 1600.0);
  EXPECT_EQ(node.family, Family::monitor);  // a while loop is a recurring monitor
}

TEST(TelemetryText, FormatBytesAndCommandLines) {
  const struct {
    std::int64_t bytes;
    const char* want;
  } sizes[] = {{0, "0 MiB"}, {1023LL << 20, "1023 MiB"}, {1LL << 30, "1.0 GiB"}, {-5, "0 MiB"},
               {static_cast<std::int64_t>(1023.6 * 1048576), "1024 MiB"}};
  for (const auto& s : sizes) EXPECT_EQ(formatBytes(s.bytes), s.want);
  EXPECT_EQ(displayCommandLine(std::string(240, 'a')), std::string(240, 'a'));
  EXPECT_EQ(displayCommandLine(std::string(241, 'a')), std::string(237, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(displayCommandLine(std::string("   \n")), std::nullopt);
  EXPECT_EQ(displayCommandLine(std::string(" ls -l ")), "ls -l");
}

class Signals : public ::testing::Test {
 protected:
  // A tab rooted at a bash R with children A (which has a child G) and B. A outlives G by a
  // few seconds, so stopping G first never makes A leave on its own before its turn.
  void SetUp() override {
    kSurface = base::Uuid::v4();  // this test's own tab
    root_.emplace(spawnBash("(exec -a child-a bash -c 'sleep 60 & wait; sleep 5') & exec -a child-b sleep 60 & wait"));
    waitForChildren(root_->pid(), 3);
    // The snapshot is taken once G and B run sleep: a child caught between fork and exec
    // still carries bash's name and would then be refused as having changed identity.
    ASSERT_TRUE(base::testing::eventually([&] {
      tab_ = telemetry({{kSurface, {kWorkspace, root_->pid()}}}, {}, std::nullopt).surfaces.at(kSurface);
      return countNamed(tab_.processes, "sleep") == 2;
    }));
  }
  static int countNamed(const std::vector<ProcessNode>& nodes, const std::string& name) {
    int n = 0;
    for (const auto& node : nodes) n += (node.name == name ? 1 : 0) + countNamed(node.children, name);
    return n;
  }
  base::Uuid kSurface;
  std::optional<base::process::Child> root_;
  SurfaceTelemetry tab_;
};

TEST_F(Signals, VerifiedSignalRefusesStrangers) {
  const ProcessNode& r = tab_.processes.at(0);
  const ProcessNode& a = r.children.at(0);
  const struct {
    const char* name;
    int pid;
    std::int64_t start;
    std::optional<int> parent;
    std::optional<std::string> expectedName;
    std::string message;
  } refusals[] = {
      {"pid 1", 1, 0, std::nullopt, std::nullopt, "Refusing to signal PID 1."},
      {"pid 0", 0, 0, std::nullopt, std::nullopt, "Refusing to signal PID 0."},
      {"own pid", ::getpid(), 0, std::nullopt, std::nullopt, "Refusing to signal PID " + std::to_string(::getpid()) + "."},
      {"reused pid", a.pid, a.startSec + 1, std::nullopt, std::nullopt,
       "PID " + std::to_string(a.pid) + " start time changed; refusing to signal reused PID."},
      {"new parent", a.pid, a.startSec, 1, std::nullopt,
       "PID " + std::to_string(a.pid) + " parent changed; refusing to signal reparented process."},
      {"new name", a.pid, a.startSec, std::nullopt, std::string("python"),
       "PID " + std::to_string(a.pid) + " changed identity to bash; refusing to signal."},
      {"gone", 999999, 0, std::nullopt, std::nullopt, "Process 999999 is no longer running."},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    try {
      signalVerifiedProcess(c.pid, c.start, c.parent, c.expectedName, false, false);
      ADD_FAILURE() << "signalled";
    } catch (const CommandFailure& f) {
      EXPECT_EQ(f.message(), c.message);
    }
  }
  EXPECT_EQ(::kill(a.pid, 0), 0);  // nothing was signalled
  try {
    terminateProcess(r.pid, tab_, false, false);
    FAIL();
  } catch (const CommandFailure& f) {
    EXPECT_EQ(f.message(), "PID " + std::to_string(r.pid) + " is not a killable process of this session.");
  }
}

TEST_F(Signals, TabChildrenAreStoppedChildrenFirst) {
  const ProcessNode& r = tab_.processes.at(0);
  ASSERT_EQ(r.children.size(), 2u);
  auto result = terminateSurfaceChildren(tab_, false, false);
  EXPECT_EQ(result.killed, 3);  // G, A and B; the root stays
  EXPECT_EQ(result.failed, 0);
  EXPECT_TRUE(base::testing::eventually([&] {
    auto after = telemetry({{kSurface, {kWorkspace, root_->pid()}}}, {}, std::nullopt);
    return after.surfaces.count(kSurface) && after.surfaces.at(kSurface).processCount == 1;
  }));
  EXPECT_EQ(::kill(r.pid, 0), 0);
  // A second walk over the old snapshot finds only processes that are gone.
  auto again = terminateSurfaceChildren(tab_, true, false);
  EXPECT_EQ(again.killed, 0);
  EXPECT_EQ(again.failed, 3);
}

TEST(SignalsReap, IdleMcpHelperBelowAShellIsReaped) {
  const base::Uuid kSurface = base::Uuid::v4();  // this test's own tab
  auto shell = spawnBash("exec -a fake-mcp-server sleep 60 & wait");
  const std::map<base::Uuid, OwnedPtyRoot> roots{{kSurface, {kWorkspace, shell.pid()}}};
  // Sample only once the helper runs its own program: the fork and exec before it cost CPU.
  ASSERT_TRUE(base::testing::eventually([&] {
    auto tab = telemetry(roots, {}, std::nullopt).surfaces.at(kSurface);
    return tab.processes.size() == 1 && tab.processes[0].children.size() == 1 &&
           tab.processes[0].children[0].commandLine == "fake-mcp-server 60";
  }, std::chrono::seconds(30)));
  // The CPU baseline once the exec and the loader are done, then one idle second.
  std::this_thread::sleep_for(1s);
  (void)telemetry(roots, {}, std::nullopt);
  std::this_thread::sleep_for(1s);
  auto tab = telemetry(roots, {}, std::nullopt).surfaces.at(kSurface);
  ASSERT_EQ(tab.processes.at(0).children.size(), 1u);
  const ProcessNode helper = tab.processes[0].children[0];
  EXPECT_EQ(helper.family, Family::mcp);
  SCOPED_TRACE("helper cpu " + std::to_string(helper.cpuPercent) + (helper.cpuKnown ? " known" : " unknown") +
               " lock " + std::to_string(helper.holdsGpuLock) + " gpu " + std::to_string(helper.hasMetalClient));
  EXPECT_EQ(tab.reapableIdleCount(), 1);
  auto reaped = reapIdleHelpers(tab);
  EXPECT_EQ(reaped.reaped, 1);
  EXPECT_EQ(reaped.freedBytes, helper.memoryBytes);
  EXPECT_TRUE(base::testing::eventually([&] { return ::kill(helper.pid, 0) != 0; }));
  EXPECT_EQ(::kill(shell.pid(), 0), 0);  // roots are never reaped
}

TEST(SignalsProtected, NamesAndLoginShells) {
  EXPECT_TRUE(isProtectedProcessName("WindowServer"));
  EXPECT_TRUE(isProtectedProcessName("Brisel"));
  EXPECT_FALSE(isProtectedProcessName("bash"));
}

}  // namespace
}  // namespace velinto::command::zuzi
