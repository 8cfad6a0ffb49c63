// Background monitors: runtime records with a real supervisor lock, monitor processes in
// a tab's tree, orphaned loops and Pi leases, and how each is stopped.
#include "app/command/background_monitors.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <thread>

#include "app/command/command_failure.hpp"
#include "base/process.hpp"
#include "base/tests/test_support.hpp"
#include "base/time.hpp"

namespace velinto::command::zuzi {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::read_file;
using base::testing::write_file;

base::process::Child spawn(std::vector<std::string> argv) {
  auto child = base::process::spawn({.argv = std::move(argv),
                                     .stdout_mode = base::process::Stdio::null,
                                     .stderr_mode = base::process::Stdio::null});
  if (!child) throw std::runtime_error(child.error().message);
  return std::move(*child);
}

class Monitors : public ::testing::Test {
 protected:
  fs::path agent() const { return dir_.path(); }
  fs::path monitorDir(const std::string& thread, const std::string& monitor) const {
    return agent() / "state/velinto-rt/monitors" / thread / monitor;
  }
  base::testing::ScopedTempDir dir_{"monitors"};
};

TEST_F(Monitors, RuntimeRecordsListedWhileTheirSupervisorLives) {
  const fs::path held = monitorDir("thread-1", "mon-held");
  const fs::path gone = monitorDir("thread-1", "mon-gone");
  fs::create_directories(held);
  fs::create_directories(gone);
  write_file(held / "monitor.json", R"({"status":"stopped","intervalMs":5000,"supervisorPid":123456789,"command":")" +
                                        std::string(80, 'c') + "\"}");
  write_file(held / "supervisor.lock", "");
  write_file(gone / "monitor.json", R"({"label":"gone","supervisorPid":999999,"childPid":999998})");
  // A real supervisor: flock(1) holds the lock while it sleeps.
  auto supervisor = spawn({"/usr/bin/flock", (held / "supervisor.lock").string(), "/bin/sleep", "30"});
  ASSERT_TRUE(base::testing::eventually([&] { return isFileFlockHeld((held / "supervisor.lock").string()); }));

  auto items = discoverBackgroundMonitors({}, agent().string());
  std::vector<BackgroundMonitorItem> runtime;
  for (auto& item : items)
    if (item.source == BackgroundMonitorItem::Source::velintoRuntime) runtime.push_back(item);
  ASSERT_EQ(runtime.size(), 1u);
  EXPECT_EQ(runtime[0].id, "rt:thread-1:mon-held");
  EXPECT_EQ(runtime[0].kindLabel, "Monitor");
  EXPECT_EQ(runtime[0].title, std::string(64, 'c'));
  EXPECT_EQ(runtime[0].detail, "every 5s \xC2\xB7 PID 123456789");
  EXPECT_EQ(runtime[0].pgid, std::nullopt);

  // Stopping while the supervisor holds its lock: stop.json, monitor.json untouched.
  const std::string before = read_file(held / "monitor.json");
  stopBackgroundMonitor(runtime[0], false);
  auto stop = boost::json::parse(read_file(held / "stop.json")).as_object();
  EXPECT_EQ(stop.at("reason"), "Stopped manually from Velinto");
  EXPECT_EQ(read_file(held / "monitor.json"), before);
  (void)supervisor.kill_group(SIGKILL);
  (void)supervisor.wait();
  // flock is reaped first; its sleeping child still holds the lock until the kernel ends it.
  ASSERT_TRUE(base::testing::eventually([&] { return !isFileFlockHeld((held / "supervisor.lock").string()); }));
  stopBackgroundMonitor(runtime[0], true);
  auto record = boost::json::parse(read_file(held / "monitor.json")).as_object();
  EXPECT_EQ(record.at("status"), "stopped");
  EXPECT_EQ(record.at("intervalMs"), 5000);
  EXPECT_TRUE(record.contains("endedAt"));
}

TEST_F(Monitors, PiLeasesByOwnerAndAge) {
  const fs::path session = agent() / "state/pi-process-monitor/session-abcdefghij";
  fs::create_directories(session);
  const auto now = std::chrono::system_clock::now();
  write_file(session / "fresh-lease-1.lease", R"({"pid":)" + std::to_string(::getpid()) + R"(,"leaseUntil":")" +
                                                  base::time::iso8601_s(std::chrono::time_point_cast<std::chrono::microseconds>(now - 119s)) + "\"}");
  write_file(session / "overdue.lease", R"({"pid":)" + std::to_string(::getpid()) + R"(,"leaseUntil":")" +
                                            base::time::iso8601_s(std::chrono::time_point_cast<std::chrono::microseconds>(now - 121s)) + "\"}");
  write_file(session / "unreadable-time.lease", R"({"pid":)" + std::to_string(::getpid()) + R"(,"leaseUntil":"soon"})");
  write_file(session / "dead-owner.lease", R"({"pid":999999})");
  write_file(session / "not-a-lease.json", R"({"pid":1})");
  auto items = discoverBackgroundMonitors({}, agent().string());
  std::vector<std::string> ids;
  for (auto& item : items)
    if (item.source == BackgroundMonitorItem::Source::piProcessMonitor) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"pimon:session-abcdefghij:fresh-lease-1",
                                           "pimon:session-abcdefghij:unreadable-time"}));
  BackgroundMonitorItem lease = *std::find_if(items.begin(), items.end(), [](auto& i) { return i.id == "pimon:session-abcdefghij:fresh-lease-1"; });
  EXPECT_EQ(lease.title, "Monitor fresh-le");
  stopBackgroundMonitor(lease, false);
  EXPECT_FALSE(fs::exists(session / "fresh-lease-1.lease"));
  EXPECT_THROW(stopBackgroundMonitor(lease, false), CommandFailure);  // already gone

  // A session folder untouched for 13 hours contributes nothing.
  fs::last_write_time(session, fs::file_time_type::clock::now() - 13h);
  for (auto& item : discoverBackgroundMonitors({}, agent().string()))
    EXPECT_NE(item.source, BackgroundMonitorItem::Source::piProcessMonitor);
}

TEST_F(Monitors, LoopInATabIsListedOnceAndStoppedByItsGroup) {
  auto loop = spawn({"/bin/bash", "-c", "while true; do sleep 0.2; done"});
  const base::Uuid surface = base::Uuid::v4(), workspace = base::Uuid::v4();
  auto snapshot = telemetry({{surface, {workspace, loop.pid()}}}, {}, std::nullopt);
  auto items = discoverBackgroundMonitors(snapshot, agent().string());
  auto it = std::find_if(items.begin(), items.end(), [&](auto& i) { return i.pid == loop.pid(); });
  ASSERT_NE(it, items.end());
  EXPECT_EQ(it->kindLabel, "Loop");
  EXPECT_EQ(it->surfaceId, surface);
  EXPECT_EQ(it->pgid, loop.pid());
  EXPECT_EQ(std::count_if(items.begin(), items.end(), [&](auto& i) { return i.pid == loop.pid(); }), 1);
  stopBackgroundMonitor(*it, false);
  auto status = loop.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);

  BackgroundMonitorItem noPid{.id = "x", .kindLabel = "Loop", .title = "spin"};
  try {
    stopBackgroundMonitor(noPid, false);
    FAIL();
  } catch (const CommandFailure& f) {
    EXPECT_EQ(f.message(), "No PID available for spin.");
  }
}

TEST(MonitorLockProbe, MissingFileIsNotHeld) { EXPECT_FALSE(isFileFlockHeld("/no/such/lock")); }

}  // namespace
}  // namespace velinto::command::zuzi
