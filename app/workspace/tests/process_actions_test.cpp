#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "app/workspace/tests/model_fixture.hpp"
#include "app/workspace/uuid_text.hpp"

using namespace velinto::workspace;
using namespace velinto::workspace::testing;
using namespace std::chrono_literals;

namespace {

// A model with one real terminal tab in workspace A0 running `script` under /bin/sh.
struct Live {
  ModelFixture f;
  std::string tab;
  base::Uuid id;
  explicit Live(const std::string& script, WorkspaceServices services = {}, const char* shell = "/bin/sh") {
    f.services = std::move(services);
    f.make();
    tab = f.model->host().launchTerminal(U("A0").str_upper(), f.dir.path(), f.profile.agentDir, {}, {},
                                         TerminalHost::Command{shell, {"-c", script}});
    id = *parseUuid(tab);
    f.model->publishWorkspaces();
  }
  ~Live() {
    if (f.model->host().surface(tab)) f.model->host().terminate(tab);
  }
  WorkspaceModel& m() { return *f.model; }

  void refresh() {
    bool done = false;
    m().refreshTelemetry(std::nullopt, {}, [&] { done = true; });
    ASSERT_TRUE(f.runUntil([&] { return done; }));
  }
  // Samples until the tab's tree has `n` processes below its root.
  bool waitForChildren(size_t n) {
    return f.runUntil(
        [&] {
          refresh();
          const auto* t = m().currentSurfaceTelemetry();
          return t && t->processes.size() == 1 && t->processes[0].children.size() == n;
        },
        20s);
  }
  std::vector<int> childPids() {
    std::vector<int> pids;
    for (const auto& c : m().currentSurfaceTelemetry()->processes[0].children) pids.push_back(c.pid);
    return pids;
  }
  std::string await(const std::function<void(WorkspaceModel::StatusDone)>& action) {
    std::optional<std::string> text;
    action([&](const std::string& t) { text = t; });
    EXPECT_TRUE(f.runUntil([&] { return text.has_value(); }));
    return text.value_or("");
  }
};

// Dead: no such process, or a zombie its (blocked) parent has not collected yet.
bool gone(int pid) {
  return base::testing::eventually(
      [&] {
        if (::kill(pid, 0) != 0) return true;
        const std::string stat = base::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
      },
      10s);
}

}  // namespace

TEST(KillChildProcesses, SignalsEveryChildButTheRootAndLeavesNoOrphan) {
  Live live("sleep 60 & sleep 60 & read line");  // the shell itself waits on the terminal
  ASSERT_TRUE(live.waitForChildren(2));
  const auto pids = live.childPids();
  const int root = live.m().currentSurfaceTelemetry()->processes[0].pid;
  EXPECT_EQ(live.await([&](auto done) { live.m().killChildProcesses(live.id, false, false, done); }),
            "Stopped 2 processes.");
  for (int pid : pids) EXPECT_TRUE(gone(pid)) << pid;
  EXPECT_EQ(::kill(root, 0), 0);  // the tab's own shell stays

  EXPECT_EQ(live.await([&](auto done) { live.m().killChildProcesses(U("99"), false, false, done); }),
            "No active processes found for this session.");
}

TEST(KillChildProcesses, ATabWithOnlyItsRootHasNothingToKill) {
  Live live("exec sleep 60");
  ASSERT_TRUE(live.f.runUntil([&] {
    live.refresh();
    const auto* t = live.m().currentSurfaceTelemetry();
    return t && t->processes.size() == 1 && t->processes[0].name == "sleep";
  }));
  EXPECT_EQ(live.await([&](auto done) { live.m().killChildProcesses(live.id, false, false, done); }),
            "No killable child processes found.");
  // With the detached roots, the root itself goes.
  const int root = live.m().currentSurfaceTelemetry()->processes[0].pid;
  EXPECT_EQ(live.await([&](auto done) { live.m().killChildProcesses(live.id, true, true, done); }),
            "Stopped 1 process.");
  EXPECT_TRUE(gone(root));
}

TEST(StopSession, CtrlCReachesTheTerminalAndChildrenAreCountedOnRequest) {
  std::vector<std::string> calls;
  WorkspaceServices services;
  services.cancelBackground = [&](const base::Uuid&) { calls.push_back("background"); };
  services.cancelExternalSession = [&](const base::Uuid&) { calls.push_back("external"); };
  services.clearSurfaceBusy = [&](const base::Uuid&) { calls.push_back("busy"); };
  // The shell keeps running after Ctrl-C and says so; its two sleepers are the children.
  Live live("trap 'echo got-interrupt' INT; sleep 60 & sleep 60 & while :; do wait; done", services);
  ASSERT_TRUE(live.waitForChildren(2));
  const auto pids = live.childPids();
  std::vector<base::Uuid> nativeCancelled;
  EXPECT_EQ(live.await([&](auto done) {
              live.m().stopSession(live.id, [&](const base::Uuid& id) { nativeCancelled.push_back(id); }, true, done);
            }),
            "Sent stop signal to session \u00B7 stopped 2 children");
  EXPECT_EQ(nativeCancelled, std::vector<base::Uuid>{live.id});
  EXPECT_EQ(calls, (std::vector<std::string>{"background", "external", "busy"}));
  for (int pid : pids) EXPECT_TRUE(gone(pid)) << pid;
  auto ring = live.m().host().ring(live.tab);
  ASSERT_TRUE(ring);
  EXPECT_TRUE(live.f.runUntil([&] {
    auto snap = ring->snapshot();
    return snap.bytes.find("got-interrupt") != std::string::npos;
  }));
}

TEST(StopSession, TabsWithoutATerminalAreStoppedWithoutKeys) {
  WorkspaceServices services;
  int zuziSends = 0;
  std::optional<base::Uuid> zuziWorkspace;
  services.sendZUziInterrupt = [&](const base::Uuid&, const std::optional<base::Uuid>& w,
                                   const std::optional<velinto::command::zuzi::AgentCLI>& agent) {
    ++zuziSends;
    zuziWorkspace = w;
    EXPECT_FALSE(agent);  // no sample: no agent recognised
    return true;
  };
  Live live("exec sleep 60", services);
  live.f.records.clear();
  OwnedSurface native = live.f.tab(U("05"), U("A0"));
  live.m().host().reopen(native);  // a native conversation tab: owned, no terminal
  live.m().setDiscoveredWorkspaces({mirrored(U("C0"), "zuzi", {U("11")})});
  live.m().publishWorkspaces();

  EXPECT_EQ(live.await([&](auto done) { live.m().stopSession(U("05"), nullptr, false, done); }), "Stopped session");
  EXPECT_EQ(zuziSends, 0);
  EXPECT_EQ(live.await([&](auto done) { live.m().stopSession(U("11"), nullptr, false, done); }),
            "Sent stop signal to session");
  EXPECT_EQ(zuziSends, 1);
  EXPECT_EQ(zuziWorkspace, U("C0"));
}

TEST(StopActiveSessions, CountsTheWorkingAndWaitingTabs) {
  WorkspaceServices services;
  services.surfaceState = [](const base::Uuid& id, const base::Uuid&) {
    return id == U("01") ? ActivityState::working : id == U("02") ? ActivityState::waiting : ActivityState::done;
  };
  ModelFixture f;
  f.services = services;
  f.records = {f.tab(U("01"), U("A0")), f.tab(U("02"), U("A0")), f.tab(U("03"), U("A0")), f.tab(U("04"), U("B0"))};
  auto& m = f.make();
  std::vector<base::Uuid> stopped;
  std::optional<std::string> text;
  m.stopActiveSessions(m.workspaces()[0], [&](const base::Uuid& id) { stopped.push_back(id); },
                       [&](const std::string& t) { text = t; });
  ASSERT_TRUE(f.runUntil([&] { return text.has_value(); }));
  EXPECT_EQ(*text, "Stopped 2 sessions.");
  EXPECT_EQ(stopped, (std::vector<base::Uuid>{U("01"), U("02")}));
  text.reset();
  m.stopActiveSessions(m.workspaces()[1], nullptr, [&](const std::string& t) { text = t; });
  EXPECT_EQ(text, "No active sessions in Workspace 3.");  // answered at once, no refresh
}

TEST(ReapIdleHelpers, AnIdleMcpHelperGoesAndTheShellStays) {
  Live live("exec -a fake-mcp-server sleep 60 & read line", {}, "/bin/bash");
  // Sample until the helper runs its own program, then give it an idle second to measure.
  ASSERT_TRUE(live.f.runUntil(
      [&] {
        live.refresh();
        const auto* t = live.m().currentSurfaceTelemetry();
        return t && t->processes.size() == 1 && t->processes[0].children.size() == 1 &&
               t->processes[0].children[0].commandLine == "fake-mcp-server 60";
      },
      20s));
  std::this_thread::sleep_for(1s);
  live.refresh();
  std::this_thread::sleep_for(1s);
  live.refresh();
  const auto& helper = live.m().currentSurfaceTelemetry()->processes[0].children.at(0);
  const int pid = helper.pid;
  const std::string footprint = velinto::command::zuzi::formatBytes(helper.memoryBytes);
  const int root = live.m().currentSurfaceTelemetry()->processes[0].pid;
  EXPECT_EQ(live.await([&](auto done) { live.m().reapIdleHelpersInWorkspace(U("A0"), done); }),
            "Reaped 1 idle helper (" + footprint + " footprint).");
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(::kill(root, 0), 0);

  EXPECT_EQ(live.await([&](auto done) { live.m().reapIdleHelpersOn(U("99"), done); }),
            "No process telemetry available for this surface.");
  EXPECT_EQ(live.await([&](auto done) { live.m().reapIdleHelpersInWorkspace(U("B9"), done); }),
            "No idle MCP or browser helpers found in this workspace.");
}

TEST(StopAllMonitors, NothingListedNothingStopped) {
  ModelFixture f;
  auto& m = f.make();
  std::optional<std::string> text;
  m.stopAllMonitors(std::nullopt, false, [&](const std::string& t) { text = t; });
  EXPECT_EQ(text, "No active monitors to stop.");
}

// Pi process-monitor leases of the profile's agent folder: one stopped by deleting its
// lease, a failing stop that leaves the list alone, and a workspace without monitors.
TEST(StopMonitor, ALeaseIsDeletedAndTheListRefreshedWhileAFailureChangesNothing) {
  ModelFixture f;
  base::testing::ScopedEnv home("HOME", f.dir.path().c_str());
  const auto folder = f.dir / "agent" / "state/pi-process-monitor" / "session-1";
  std::filesystem::create_directories(folder);
  const std::string lease = R"({"pid":)" + std::to_string(::getpid()) + "}";
  base::testing::write_file(folder / "first.lease", lease);
  base::testing::write_file(folder / "second.lease", lease);
  auto& m = f.make();
  auto leases = [&] {
    std::vector<BackgroundMonitorItem> out;
    for (const auto& item : m.activeMonitors())
      if (item.source == BackgroundMonitorItem::Source::piProcessMonitor) out.push_back(item);
    return out;
  };
  bool sampled = false;
  m.refreshTelemetry(std::nullopt, {}, [&] { sampled = true; });
  ASSERT_TRUE(f.runUntil([&] { return sampled; }));
  ASSERT_EQ(leases().size(), 2u);

  BackgroundMonitorItem broken = leases().front();
  broken.controlPath.reset();
  std::optional<std::optional<std::string>> failed;
  m.stopMonitor(broken, false, [&](const std::optional<std::string>& e) { failed = e; });
  ASSERT_TRUE(f.runUntil([&] { return failed.has_value(); }));
  EXPECT_EQ(*failed, "Lease path is missing.");
  EXPECT_EQ(leases().size(), 2u);

  const auto first = leases().front();
  std::optional<std::optional<std::string>> stopped;
  m.stopMonitor(first, false, [&](const std::optional<std::string>& e) { stopped = e; });
  ASSERT_TRUE(f.runUntil([&] { return stopped.has_value(); }));
  EXPECT_EQ(*stopped, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(*first.controlPath));
  ASSERT_EQ(leases().size(), 1u);  // the refresh after the stop no longer finds it
  EXPECT_NE(leases().front().id, first.id);

  std::optional<std::string> text;
  m.stopAllMonitors(N(0x77), false, [&](const std::string& t) { text = t; });
  EXPECT_EQ(text, "No active monitors to stop.");  // leases belong to no workspace
  EXPECT_EQ(leases().size(), 1u);
}
