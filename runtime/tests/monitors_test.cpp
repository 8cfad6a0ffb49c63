// Monitors: records and folders in process; starts, supervisors, mail, stops and
// recovery with the real velinto-rt as the detached supervisor and /bin/bash commands.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "rt_fixture.hpp"
#include "runtime/inbox.hpp"
#include "runtime/monitors.hpp"
#include "runtime/paths.hpp"
#include "runtime/registry.hpp"
#include "runtime/util.hpp"

namespace velinto_rt::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MonitorTest : public RtTest {
 protected:
  void SetUp() override {
    RtTest::SetUp();
    set_supervisor_executable(rt_binary());
    caller_.thread_id = make_thread("s1");
    auto reg = load_thread_registry_default();
    caller_.slug = (*registry_resolve_thread(*reg, caller_.thread_id))->slug;
    work_ = root_ / "work";
    fs::create_directories(work_);
  }
  void TearDown() override {
    // Leave no supervisor or command behind, whatever a test did.
    (void)tool("monitor_kill_all", json::object{{"confirm", true}});
    RtTest::TearDown();
  }
  Result<json::value> tool(const std::string& name, json::object args = {}) {
    return handle_monitor_tool(name, caller_, work_.string(), json::value(std::move(args)));
  }
  json::object start(json::object args) {
    auto r = tool("monitor", std::move(args));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? r->at("monitor").as_object() : json::object{};
  }
  fs::path dir_of(const json::object& view) {
    return *monitor_dir(caller_.thread_id, std::string(view.at("id").as_string()));
  }
  json::object record_of(const json::object& view) { return load_monitor_record(dir_of(view)).value_or(json::object{}); }
  // Waits until the record satisfies `done` (10 s at most); returns the last record.
  json::object wait_record(const json::object& view, const std::function<bool(const json::object&)>& done,
                           std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    json::object r;
    while (std::chrono::steady_clock::now() < deadline) {
      r = record_of(view);
      if (done(r)) return r;
      std::this_thread::sleep_for(50ms);
    }
    return r;
  }
  static bool in_state(const json::object& r, const std::string& state) {
    return text_or(r.if_contains("state")) == state;
  }
  // Every mail text in the thread's inbox, oldest first.
  std::string mail_texts() {
    std::string all;
    for (auto& m : load_inbox_messages(session_inbox_path(caller_.thread_id)))
      all += text_or(member(m, "text")) + "\n====\n";
    return all;
  }
  std::string wait_mail(const std::string& needle, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string all;
    while (std::chrono::steady_clock::now() < deadline) {
      all = mail_texts();
      if (all.find(needle) != std::string::npos) return all;
      std::this_thread::sleep_for(50ms);
    }
    return all;
  }
  static bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

  MonitorCaller caller_;
  fs::path work_;
};

TEST_F(MonitorTest, FoldersIdsAndTextHelpers) {
  for (const char* ok : {"a", "7", "a-b.c_d", "Thread-1"}) EXPECT_TRUE(thread_monitors_dir(ok)) << ok;
  for (const char* bad : {"", "-a", "a.", "a/b", "a b", ".."}) {
    auto r = thread_monitors_dir(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, "invalid_thread");
    EXPECT_EQ(r.error().message, std::string("thread id ") + bad + " is not filename-safe");
  }
  EXPECT_TRUE(monitor_dir("t", "aB3f"));
  for (const char* bad : {"", "abg", "ab-c", "../x"}) {
    auto r = monitor_dir("t", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, std::string(bad) + " is not a monitor id");
  }
  EXPECT_EQ(clip_text(std::string(80, 'x'), 80), std::string(80, 'x'));
  EXPECT_EQ(clip_text(std::string(100, 'x'), 80), std::string(79, 'x') + "\u2026");
  EXPECT_EQ(clip_text("\u00e9\u00e9\u00e9", 2), "\u00e9\u2026");

  // Listing order, schema, prefix resolution.
  auto thread = *thread_monitors_dir(caller_.thread_id);
  auto write = [&](const std::string& id, json::value created, const char* schema = "kestrum.monitor.v1") {
    fs::create_directories(thread / id);
    std::ofstream(thread / id / "monitor.json")
        << compact(json::object{{"schema", schema}, {"id", id}, {"created_at", created}, {"state", "stopped"}});
  };
  write("ab12", 2000);
  write("ab34", 1000);
  write("cd00", "early");
  write("ef00", 5, "kestrum.monitor.v2");
  std::vector<std::string> ids;
  for (auto& p : list_thread_monitors(caller_.thread_id)) ids.emplace_back(p.record.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"cd00", "ab34", "ab12"}));
  EXPECT_EQ(resolve_monitor(caller_.thread_id, "ab").error().message, "ab matches several monitors");
  EXPECT_EQ(resolve_monitor(caller_.thread_id, " ab3 ")->record.at("id").as_string(), "ab34");
  EXPECT_EQ(resolve_monitor(caller_.thread_id, "ef").error().message, "no monitor ef on this thread");
  EXPECT_FALSE(load_monitor_record(thread / "ef00"));

  // A running record whose supervisor is gone shows the note; a stopped one does not.
  json::object running{{"schema", "kestrum.monitor.v1"}, {"id", "ab12"}, {"type", "tail"}, {"state", "running"},
                       {"path", "/x"}, {"child", json::object{{"pid", 4242}, {"pgid", 4242}}}};
  json::object view = monitor_view(thread / "ab12", running);
  EXPECT_EQ(view.at("alive"), false);
  EXPECT_TRUE(view.contains("note"));
  EXPECT_TRUE(view.contains("path"));
  EXPECT_FALSE(view.contains("command"));
  EXPECT_EQ(view.at("pid"), 4242);
  running["state"] = "stopped";
  EXPECT_FALSE(monitor_view(thread / "ab12", running).contains("note"));
}

TEST_F(MonitorTest, StartArgumentsAreCheckedInOrder) {
  fs::create_directories(work_ / "sub");
  const struct {
    json::object args;
    std::string message;
  } refused[] = {
      {{}, "type must be one of spawn, poll, tail"},
      {{{"type", "Spawn"}}, "type must be one of spawn, poll, tail"},
      {{{"type", "spawn"}, {"cwd", "missing"}, {"command", "true"}}, "cwd " + (work_ / "missing").string() + " is not a directory"},
      {{{"type", "tail"}, {"command", "x"}}, "tail needs path"},
      {{{"type", "poll"}, {"command", "  "}}, "poll needs command"},
      {{{"type", "spawn"}, {"command", "true"}, {"delivery", "Steer"}}, "delivery must be one of steer, followUp"},
      {{{"type", "spawn"}, {"command", "true"}, {"recovery", "always"}}, "recovery must be one of never, confirm, auto"},
      {{{"type", "spawn"}, {"command", "true"}, {"reuse", "twice"}}, "reuse must be one of return-existing, replace, parallel"},
  };
  for (const auto& c : refused) {
    auto r = tool("monitor", c.args);
    ASSERT_FALSE(r) << compact(json::value(c.args));
    EXPECT_EQ(r.error().code, "invalid_params");
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_FALSE(fs::exists(rt_monitors_dir())) << "a refused start leaves nothing on disk";

  // Stored settings of a poll monitor and a tail of a file that does not exist yet.
  auto poll = record_of(start({{"type", "poll"}, {"command", "true"}, {"interval_seconds", 1},
                               {"max_consecutive_failures", 0}, {"backoff_max_seconds", 1}, {"delivery", 7},
                               {"notify_on", json::array{"", 3}}, {"cwd", "sub"}}));
  EXPECT_EQ(poll.at("interval_seconds").to_number<double>(), 2.0);
  EXPECT_EQ(poll.at("poll_timeout_seconds").to_number<double>(), 1.0);
  EXPECT_EQ(poll.at("max_consecutive_failures"), 1);
  EXPECT_EQ(poll.at("backoff_max_seconds").to_number<double>(), 2.0);
  EXPECT_EQ(poll.at("delivery").as_string(), "steer");
  EXPECT_EQ(poll.at("recovery").as_string(), "confirm");
  EXPECT_EQ(poll.at("notify_on").as_array().size(), 25u);
  EXPECT_EQ(poll.at("cwd").as_string(), (work_ / "sub").string());
  EXPECT_EQ(poll.at("path"), nullptr);
  auto clamped = record_of(start({{"type", "poll"}, {"command", "true"}, {"interval_seconds", 30},
                                  {"poll_timeout_seconds", 100}, {"max_consecutive_failures", 2.5}, {"reuse", "parallel"}}));
  EXPECT_EQ(clamped.at("poll_timeout_seconds").to_number<double>(), 29.9);
  EXPECT_EQ(clamped.at("max_consecutive_failures"), 5);
  auto tail = record_of(start({{"type", "tail"}, {"path", "later.log"}, {"command", "ignored"},
                               {"notify_on", json::array{"only"}}, {"timeout_seconds", 1.5}}));
  EXPECT_EQ(tail.at("path").as_string(), (work_ / "later.log").string());
  EXPECT_EQ(tail.at("command"), nullptr);
  EXPECT_EQ(tail.at("offset"), 0);
  EXPECT_EQ(tail.at("ino"), nullptr);
  EXPECT_EQ(tail.at("recovery").as_string(), "auto");
  EXPECT_EQ(compact(tail.at("notify_on")), R"(["only"])");
  EXPECT_EQ(tail.at("expires_at").as_int64() - tail.at("created_at").as_int64(), 1500);
}

// A spawned command: its matching lines and its exit arrive as mail; the wrapper's exit
// file gives the code.
TEST_F(MonitorTest, SpawnReportsOutputAndExit) {
  auto view = start({{"type", "spawn"}, {"label", "build"},
                     {"command", "echo compiling; echo 'error: boom'; sleep 0.3; exit 3"}});
  EXPECT_EQ(view.at("state").as_string(), "running") << compact(json::value(view));
  auto r = wait_record(view, [](const json::object& r) { return in_state(r, "exited"); });
  ASSERT_TRUE(in_state(r, "exited")) << compact(json::value(r));
  EXPECT_EQ(r.at("exit").at("code"), 3);
  EXPECT_EQ(r.at("exit").at("signal"), nullptr);
  std::string mail = wait_mail("PROCESS EXITED code=3");
  EXPECT_NE(mail.find("Monitor " + std::string(view.at("id").as_string()) + " \"build\" (spawn `echo compiling;"),
            std::string::npos) << mail;
  EXPECT_NE(mail.find("error: boom"), std::string::npos) << mail;
  EXPECT_NE(mail.find(". Last output:\ncompiling\nerror: boom"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("\ncompiling\n===="), std::string::npos) << "a line that matches no pattern is no event";
  // The supervisor ends once the monitor has finished.
  for (int i = 0; i < 100 && monitor_supervisor_alive(dir_of(view)); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(monitor_supervisor_alive(dir_of(view)));
}

// Stopping a command that ignores SIGTERM: the group is killed, nothing is left.
TEST_F(MonitorTest, KillStopsTheWholeGroupAndReuseRules) {
  auto view = start({{"type", "spawn"}, {"command", "trap '' TERM; sleep 60 & sleep 60; wait"}});
  auto running = wait_record(view, [](const json::object& r) { return r.contains("child") && r.at("child").is_object(); });
  const pid_t pgid = static_cast<pid_t>(running.at("child").at("pgid").as_int64());
  ASSERT_FALSE(group_gone(pgid));

  auto again = tool("monitor", {{"type", "spawn"}, {"command", "trap '' TERM; sleep 60 & sleep 60; wait"}, {"label", "other"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("action").as_string(), "reused");
  EXPECT_EQ(again->at("monitor").at("id"), view.at("id"));

  auto killed = tool("monitor_kill", {{"id", std::string(view.at("id").as_string()).substr(0, 4)}});
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_EQ(killed->at("state").as_string(), "stopped");
  EXPECT_EQ(killed->at("reason").as_string(), "killed with monitor_kill");
  EXPECT_EQ(killed->at("alive"), false);
  EXPECT_TRUE(group_gone(pgid));
  EXPECT_FALSE(fs::exists(dir_of(view) / "stop"));

  // Replace stops the live twin.
  auto first = start({{"type", "spawn"}, {"command", "sleep 60"}});
  auto replaced = tool("monitor", {{"type", "spawn"}, {"command", "sleep 60"}, {"reuse", "replace"}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->at("action").as_string(), "replaced");
  EXPECT_EQ(record_of(first).at("reason").as_string(), "replaced by a new monitor");
  auto all = tool("monitor_kill_all", {{"confirm", "true"}});
  EXPECT_EQ(all.error().message, "monitor_kill_all needs confirm: true");
  all = tool("monitor_kill_all", {{"confirm", true}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("stopped").as_array().size(), 1u);
  EXPECT_EQ(tool("monitor_frob").error().message, "monitor_frob is not a monitor tool");
}

TEST_F(MonitorTest, TailFollowsCreationAndReplacement) {
  const fs::path file = work_ / "app.log";
  auto view = start({{"type", "tail"}, {"path", "app.log"}});
  std::this_thread::sleep_for(300ms);
  { std::ofstream(file) << "hello\nERROR first\r\n"; }
  std::string mail = wait_mail("ERROR first");
  ASSERT_NE(mail.find("ERROR first"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("hello"), std::string::npos);
  // The owner takes the mail; a replaced file is read from its start.
  (void)with_session_inbox_lock(caller_.thread_id, 0);
  fs::remove(file);
  { std::ofstream(file) << "FATAL second\n"; }
  mail = wait_mail("FATAL second");
  EXPECT_NE(mail.find("FATAL second"), std::string::npos) << mail;
  auto inspected = tool("monitor_inspect", {{"id", view.at("id")}, {"lines", 0}});
  ASSERT_TRUE(inspected);
  EXPECT_EQ(compact(inspected->at("recent_output")), R"(["FATAL second"])");
  EXPECT_EQ(inspected->at("recent_mail").as_array().size(), 2u);
  EXPECT_FALSE(inspected->as_object().contains("seen"));
}

TEST_F(MonitorTest, PollReportsNewLinesAndSuspendsAfterTimeouts) {
  auto view = start({{"type", "poll"}, {"command", "echo ready; echo ready"}, {"interval_seconds", 2}});
  std::string mail = wait_mail("ready");
  auto r = wait_record(view, [](const json::object& r) { return r.contains("last_tick_at") && !r.at("last_tick_at").is_null(); });
  EXPECT_EQ(compact(r.at("seen")), R"(["ready"])");
  (void)with_session_inbox_lock(caller_.thread_id, 0);
  std::this_thread::sleep_for(2500ms);  // a second run sees the same line: no new mail
  EXPECT_EQ(mail_texts().find("ready", mail.find("ready") + 5), mail.find("ready", mail.find("ready") + 5));
  ASSERT_TRUE(tool("monitor_kill", {{"id", view.at("id")}}));

  // A hanging poll command is cut at its deadline and its group is gone.
  auto hang = start({{"type", "poll"}, {"command", "sleep 30 & sleep 30"}, {"interval_seconds", 2},
                     {"max_consecutive_failures", 1}});
  r = wait_record(hang, [](const json::object& r) { return in_state(r, "suspended"); });
  ASSERT_TRUE(in_state(r, "suspended")) << compact(json::value(r));
  EXPECT_EQ(r.at("reason").as_string(), "1 consecutive failed polls");
  mail = wait_mail("POLL SUSPENDED");
  EXPECT_NE(mail.find("POLL TIMEOUT after 1.00s; its process group was stopped"), std::string::npos) << mail;
  EXPECT_NE(mail.find("POLL SUSPENDED after 1 consecutive failures; monitor_recover id=" +
                      std::string(hang.at("id").as_string()) + " action=approve resumes it"),
            std::string::npos);
  std::string log = *read_text_file(dir_of(hang) / "output.log");
  EXPECT_NE(log.find(" exit=none ---"), std::string::npos) << log;

  // A flood of output fails the run.
  auto flood = start({{"type", "poll"}, {"command", "yes"}, {"interval_seconds", 2}, {"max_consecutive_failures", 1}});
  wait_record(flood, [](const json::object& r) { return in_state(r, "suspended"); });
  EXPECT_NE(wait_mail("OUTPUT TRUNCATED").find("POLL OUTPUT TRUNCATED: more than 256 KiB"), std::string::npos);
}

TEST_F(MonitorTest, LifetimeExpiresTheMonitor) {
  auto view = start({{"type", "spawn"}, {"command", "sleep 30"}, {"timeout_seconds", 1}});
  auto r = wait_record(view, [](const json::object& r) { return in_state(r, "expired"); });
  ASSERT_TRUE(in_state(r, "expired"));
  EXPECT_EQ(r.at("reason").as_string(), "reached its 1s timeout");
  EXPECT_NE(wait_mail("EXPIRED").find("EXPIRED: reached its 1s timeout; its process group was stopped"), std::string::npos);
  EXPECT_TRUE(group_gone(static_cast<pid_t>(r.at("child").at("pgid").as_int64())));
}

// A killed supervisor: the next sweeps adopt the running command twice, then the
// crash-loop fuse quarantines it; rejection stops the group.
TEST_F(MonitorTest, RecoveryAdoptsThenTheFuseQuarantines) {
  auto view = start({{"type", "spawn"}, {"command", "sleep 60"}});
  auto running = wait_record(view, [](const json::object& r) { return r.contains("child") && r.at("child").is_object(); });
  const std::int64_t child = running.at("child").at("pid").as_int64();
  auto kill_supervisor = [&] {
    auto r = record_of(view);
    ::kill(static_cast<pid_t>(r.at("supervisor").at("pid").as_int64()), SIGKILL);
    for (int i = 0; i < 100 && monitor_supervisor_alive(dir_of(view)); ++i) std::this_thread::sleep_for(20ms);
  };
  for (int round = 1; round <= 2; ++round) {
    kill_supervisor();
    auto rec = tool("monitor_recover");
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->at("recovered").as_array().size(), 1u) << compact(*rec);
    EXPECT_EQ(rec->at("recovered").at(0).at("outcome").as_string(), "adopted");
    auto r = record_of(view);
    EXPECT_EQ(r.at("child").at("pid").as_int64(), child) << "the command is not run again";
    EXPECT_EQ(r.at("recoveries").as_array().size(), static_cast<std::size_t>(round));
    EXPECT_TRUE(monitor_supervisor_alive(dir_of(view)));
  }
  kill_supervisor();
  auto rec = tool("monitor_recover");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("recovered").at(0).at("outcome").as_string(), "quarantined");
  EXPECT_EQ(rec->at("recovered").at(0).at("reason").as_string(),
            "crash-loop fuse: recovered 2 times in 10 min, 2 in 30 min; the process still runs unwatched. "
            "monitor_recover id=" + std::string(view.at("id").as_string()) + " action=approve re-attaches");
  EXPECT_EQ(rec->at("awaiting_decision").as_array().size(), 1u);
  EXPECT_EQ(tool("monitor_recover", {{"id", view.at("id")}}).error().message, "with id, action is approve or reject");
  auto rejected = tool("monitor_recover", {{"id", view.at("id")}, {"action", "reject"}});
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->at("state").as_string(), "stopped");
  EXPECT_EQ(rejected->at("reason").as_string(), "recovery rejected");
  EXPECT_TRUE(group_gone(static_cast<pid_t>(child)));
  EXPECT_EQ(tool("monitor_recover", {{"id", view.at("id")}, {"action", "approve"}}).error().message,
            "a stopped monitor is not recovered; start a new one");
}

// Policy "never" makes a monitor lost; approval runs its command again.
TEST_F(MonitorTest, LostMonitorsAndGarbageCollection) {
  auto view = start({{"type", "spawn"}, {"command", "sleep 60"}});
  auto running = wait_record(view, [](const json::object& r) { return r.contains("child") && r.at("child").is_object(); });
  const pid_t pgid = static_cast<pid_t>(running.at("child").at("pgid").as_int64());
  ::kill(static_cast<pid_t>(running.at("supervisor").at("pid").as_int64()), SIGKILL);
  ::kill(-pgid, SIGKILL);
  for (int i = 0; i < 100 && (monitor_supervisor_alive(dir_of(view)) || !group_gone(pgid)); ++i)
    std::this_thread::sleep_for(20ms);
  auto rec = tool("monitor_recover");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("recovered").at(0).at("outcome").as_string(), "lost");
  auto approved = tool("monitor_recover", {{"id", view.at("id")}, {"action", "approve"}});
  ASSERT_TRUE(approved) << approved.error().message;
  EXPECT_EQ(approved->at("action").as_string(), "approved");
  auto again = wait_record(view, [&](const json::object& r) {
    return r.contains("child") && r.at("child").is_object() && r.at("child").at("pgid").as_int64() != pgid;
  });
  EXPECT_NE(again.at("child").at("pgid").as_int64(), pgid);

  ASSERT_TRUE(tool("monitor_kill", {{"id", view.at("id")}}));
  auto keep = start({{"type", "spawn"}, {"command", "sleep 60"}});
  fs::create_directories(dir_of(view).parent_path() / "dead");
  auto listed = tool("monitor_gc", {{"older_than_minutes", 0}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at("applied"), false);
  EXPECT_EQ(listed->at("live"), 1);
  EXPECT_EQ(listed->at("removable").as_array().size(), 2u) << compact(*listed);
  EXPECT_EQ(listed->at("removed"), 0);
  auto applied = tool("monitor_gc", {{"older_than_minutes", 0}, {"apply", true}});
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->at("removed"), 2);
  EXPECT_FALSE(fs::exists(dir_of(view)));
  EXPECT_TRUE(fs::exists(dir_of(keep)));
}

}  // namespace
}  // namespace velinto_rt::testing

namespace velinto_rt::testing {
namespace {

// The MCP server hands the monitor tools to their handler with the session's thread and
// working folder; a superseded session may look but not start or stop.
TEST_F(MonitorTest, McpServerRoutesTheMonitorTools) {
  const std::string session = "mcp-s1";
  // Each tools/call runs on a thread of its own: the start goes in a session of its own.
  auto first = run_mcp(compact(call(1, "monitor", {{"type", "spawn"}, {"command", "echo ready"}, {"cwd", work_.string()}})) + "\n",
                       {"--harness", "claude", "--session", session, "--packs", "all"});
  ASSERT_EQ(first.status, 0) << first.err;
  auto started = parse_json_text(tool_text(reply_for(first, 1)));
  ASSERT_TRUE(started) << tool_text(reply_for(first, 1));
  EXPECT_EQ(started->at("action").as_string(), "created");
  const std::string in = compact(call(2, "monitor_status")) + "\n" + compact(call(3, "monitor")) + "\n";
  auto run = run_mcp(in, {"--harness", "claude", "--session", session, "--packs", "all"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto status = parse_json_text(tool_text(reply_for(run, 2)));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("monitors").as_array().size(), 1u);
  EXPECT_TRUE(tool_failed(reply_for(run, 3)));
  EXPECT_NE(tool_text(reply_for(run, 3)).find("type must be one of spawn, poll, tail"), std::string::npos);
}

}  // namespace
}  // namespace velinto_rt::testing

namespace velinto_rt::testing {
namespace {

// The session-start hook sweeps the thread's monitors: a tail whose supervisor was
// killed resumes from its saved place.
TEST_F(MonitorTest, SessionStartHookResumesATail) {
  const fs::path file = work_ / "svc.log";
  { std::ofstream(file) << "old line\n"; }
  auto view = start({{"type", "tail"}, {"path", file.string()}});
  auto r = wait_record(view, [](const json::object& r) { return r.contains("supervisor") && r.at("supervisor").is_object(); });
  ::kill(static_cast<pid_t>(r.at("supervisor").at("pid").as_int64()), SIGKILL);
  for (int i = 0; i < 100 && monitor_supervisor_alive(dir_of(view)); ++i) std::this_thread::sleep_for(20ms);
  { std::ofstream(file, std::ios::app) << "ERROR while nobody watched\n"; }
  const std::string event = compact(json::object{{"session_id", "s1"}, {"hook_event_name", "SessionStart"},
                                                 {"cwd", work_.string()}, {"source", "startup"}});
  auto hook = run_command_with_timeout({rt_binary(), {"hook", "claude", "SessionStart"}, std::nullopt, std::nullopt},
                                       event, std::chrono::seconds(30));
  ASSERT_TRUE(hook);
  r = wait_record(view, [](const json::object& r) { return in_state(r, "running"); });
  EXPECT_EQ(r.at("reason").as_string(), "resumed after its supervisor ended");
  EXPECT_EQ(r.at("recoveries").as_array().size(), 1u);
  std::string mail = wait_mail("ERROR while nobody watched");
  EXPECT_NE(mail.find("ERROR while nobody watched"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("old line"), std::string::npos);
}

}  // namespace
}  // namespace velinto_rt::testing
