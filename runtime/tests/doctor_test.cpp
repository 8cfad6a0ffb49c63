// `velinto-rt doctor` through the real executable, in a private home and agent folder.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "rt_fixture.hpp"
#include "runtime/util.hpp"

namespace velinto_rt::testing {
namespace {

namespace fs = std::filesystem;

class DoctorTest : public RtTest {
 protected:
  void SetUp() override {
    RtTest::SetUp();
    home_ = root_ / "home";
    fs::create_directories(home_);
  }
  RtRun doctor(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = extra_env;
    env.insert(env.end(), {"HOME=" + home_.string(), "PATH=/usr/bin:/bin",
                                    "PI_CODING_AGENT_DIR=" + agent_dir_.string(),
                                    "VELINTO_RT_RTK=" + (root_ / "no-rtk").string(),
                                    "BRISEL_BIN=" + (root_ / "no-brisel").string()});
    args.insert(args.begin(), "doctor");
    auto r = run_command_with_timeout({rt_binary(), args, env, root_.string()}, std::nullopt, std::chrono::seconds(60));
    RtRun run;
    if (!r) return run;
    run.status = WIFEXITED(r->status) ? WEXITSTATUS(r->status) : -1;
    run.out = r->out;
    run.err = r->err;
    if (auto v = parse_json_text(r->out)) run.doc = *v;
    return run;
  }
  static const json::value* check_named(const RtRun& r, const std::string& name) {
    if (!r.doc.is_object()) return nullptr;
    for (const auto& c : r.doc.at("checks").as_array())
      if (c.at("name").as_string() == name) return &c;
    return nullptr;
  }
  static std::string detail(const RtRun& r, const std::string& name) {
    const json::value* c = check_named(r, name);
    return c ? compact(c->at("detail")) : "absent";
  }
  static bool passed(const RtRun& r, const std::string& name) {
    const json::value* c = check_named(r, name);
    return c && c->at("ok").as_bool();
  }
  fs::path home_;
};

TEST_F(DoctorTest, FreshMachineReportsEachCheckInOrder) {
  RtRun r = doctor({"--json"});
  EXPECT_EQ(r.status, 1) << r.out;
  ASSERT_TRUE(r.doc.is_object()) << r.out << r.err;
  std::vector<std::string> names;
  for (const auto& c : r.doc.at("checks").as_array()) names.emplace_back(c.at("name").as_string());
  // No registry lock check; the build's own specs folder is found, so the bundle check runs.
  EXPECT_EQ(names, (std::vector<std::string>{"velinto_rt", "agent_dir", "registry", "bridge_turn_threads", "work_ledgers",
                                             "kestrum_core", "brisel", "rtk", "tool_programs", "hook_errors",
                                             "process_records", "harness_claude", "harness_codex", "harness_cursor",
                                             "harness_agy", "harness_pi", "harness_velinto", "plugins_in_sync"}));
  EXPECT_EQ(r.doc.at("ok"), false);
  EXPECT_FALSE(passed(r, "agent_dir"));
  EXPECT_EQ(detail(r, "agent_dir"), compact(json::value(agent_dir_.string())));
  const json::value& registry = check_named(r, "registry")->at("detail");
  EXPECT_EQ(registry.at("sessions"), 0);
  EXPECT_EQ(registry.at("threads"), 0);
  EXPECT_EQ(registry.at("backends"), 0);
  EXPECT_EQ(detail(r, "bridge_turn_threads"), R"({"stale":0,"fix":"velinto-rt doctor --fix"})");
  EXPECT_EQ(detail(r, "work_ledgers"), compact(json::object{{"dir", (agent_dir_ / "state/work").string()}, {"ledgers", 0}}));
  EXPECT_TRUE(passed(r, "hook_errors"));
  EXPECT_EQ(detail(r, "process_records"), R"({"stale":0})");
  EXPECT_FALSE(passed(r, "rtk"));
  EXPECT_EQ(detail(r, "rtk"), R"({"bin":null})");
  EXPECT_EQ(detail(r, "brisel"), compact(json::object{{"bin", (root_ / "no-brisel").string()},
                                                     {"db", (agent_dir_ / "brisel/brisel.db").string()}}));
  EXPECT_EQ(detail(r, "harness_velinto"), R"({"helper":null})");
  EXPECT_EQ(detail(r, "harness_claude"), R"({"installed":false,"current":false,"installed_build":null,"build":1796852330})");
  // Nothing was created.
  EXPECT_FALSE(fs::exists(agent_dir_));

  // The text form: status word, name padded to 18, the detail's JSON.
  RtRun text = doctor({});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("FAIL agent_dir          \"" + agent_dir_.string() + "\"\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.rfind("ok   velinto_rt         \"0.1.0\"\n", 0), 0u) << text.out;
}

TEST_F(DoctorTest, RuntimeStateChecksAndTheFix) {
  // One real ledger, written by the work verbs, kept as a.jsonl.
  const std::string t = make_thread("s1");
  ASSERT_EQ(run_rt({"work", "apply", t, "create_goal", R"({"objective":"x"})"}).status, 0);
  fs::rename(agent_dir_ / "state/work" / (t + ".jsonl"), agent_dir_ / "state/work/a.jsonl");
  const std::string registry = (agent_dir_ / "state/pi-sessions.json").string();
  std::ofstream(registry)
      << R"({"version":1,"updated_at":null,"sessions":{)"
      << R"("a":{"slug":"calm-otter","cwd":"/tmp"},)"
      << R"("b":{"slug":"bold-heron","cwd":"/x/kestrum-agy-bridge/workspace"},)"
      << R"("c":{"slug":"quiet-lynx","cwd":"/y/kestrum-agy-bridge/workspace"}},)"
      << R"("backends":{"k1":{"thread_id":"a"},"k2":{"thread_id":"b"}}})";
  // A lock held by process 1 (alive); ledgers of three names, one of them unreadable.
  std::ofstream(registry + ".lock") << R"({"pid":1,"token":"t"})";
  std::ofstream(agent_dir_ / "state/work/b.json") << "{}";
  std::ofstream(agent_dir_ / "state/work/c.JSONL") << "";
  std::ofstream(agent_dir_ / "state/work/broken.jsonl") << "not json at all\n";
  // Hook errors: one from two days ago, two from the last hour, then a line without a time.
  fs::create_directories(agent_dir_ / "state/velinto-rt/procs");
  const std::int64_t now = now_unix_millis();
  const std::string old_line = format_iso_timestamp_ms(now - 2 * 86400000LL) + " hook claude: old";
  const std::string recent1 = format_iso_timestamp_ms(now - 3600000) + " hook claude: first";
  const std::string recent2 = format_iso_timestamp_ms(now - 60000) + " monitor ab12: second";
  std::ofstream(agent_dir_ / "state/velinto-rt/hook-errors.log")
      << "2000-01-01T00:00:00.000Z ancient\n" << old_line << "\n" << recent1 << "\r\n" << recent2 << "\nno time here\n";
  // Process records: a dead pid and a name that is no number.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  std::ofstream(agent_dir_ / "state/velinto-rt/procs" / (std::to_string(dead) + ".json")) << "{}";
  std::ofstream(agent_dir_ / "state/velinto-rt/procs/abc.json") << "{}";

  RtRun r = doctor({"--json"});
  ASSERT_TRUE(r.doc.is_object()) << r.out << r.err;
  const json::value& reg = check_named(r, "registry")->at("detail");
  EXPECT_EQ(reg.at("sessions"), 3);
  EXPECT_EQ(reg.at("threads"), 0);
  EXPECT_EQ(reg.at("backends"), 2);
  EXPECT_FALSE(passed(r, "bridge_turn_threads"));
  EXPECT_EQ(detail(r, "bridge_turn_threads"), R"({"stale":2,"fix":"velinto-rt doctor --fix"})");
  EXPECT_TRUE(passed(r, "registry_lock"));
  EXPECT_EQ(detail(r, "registry_lock"), R"({"holder_pid":1,"abandoned":false})");
  const json::value& ledgers = check_named(r, "work_ledgers")->at("detail");
  EXPECT_EQ(ledgers.at("ledgers"), 2) << compact(ledgers);
  ASSERT_EQ(ledgers.at("broken").as_array().size(), 1u) << compact(ledgers);
  EXPECT_EQ(ledgers.at("broken").at(0).at("ledger").as_string(), (agent_dir_ / "state/work/broken.jsonl").string());
  EXPECT_EQ(compact(check_named(r, "hook_errors")->at("detail").at("last_day")),
            compact(json::array{json::value("no time here"), json::value(recent2), json::value(recent1)}));
  EXPECT_FALSE(passed(r, "hook_errors"));
  EXPECT_EQ(detail(r, "process_records"), R"({"stale":1})");
  EXPECT_TRUE(passed(r, "process_records"));

  // An abandoned or unreadable lock holder.
  for (const char* record : {R"({"pid":"12"})", R"({"pid":0})"}) {
    std::ofstream(registry + ".lock") << record;
    EXPECT_EQ(detail(doctor({"--json"}), "registry_lock"), R"({"holder_pid":0,"abandoned":true})") << record;
  }
  std::ofstream(registry + ".lock") << "not json";
  EXPECT_EQ(detail(doctor({"--json"}), "registry_lock"), "absent");
  fs::remove(registry + ".lock");

  // --fix removes the two bridge-turn threads and their backends, and nothing else.
  RtRun fixed = doctor({"--json", "--fix"});
  EXPECT_EQ(detail(fixed, "bridge_turn_threads"), R"({"removed":2})");
  auto after = parse_json_text(*read_text_file(registry));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("sessions").as_object().size(), 1u);
  EXPECT_NE(after->at("sessions").as_object().find("a"), after->at("sessions").as_object().end());
  EXPECT_EQ(compact(after->at("backends")), R"({"k1":{"thread_id":"a"}})");
  EXPECT_EQ(detail(doctor({"--json"}), "bridge_turn_threads"), R"({"stale":0,"fix":"velinto-rt doctor --fix"})");
}

void write_fake_runtime(const fs::path& path, const std::string& build) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\necho 'velinto-rt 0.1.0 (build " << build << ", kestrum-core 1.0.0)'\n";
  fs::permissions(path, fs::perms::owner_all);
}

TEST_F(DoctorTest, InstallationChecks) {
  // The app's copy of the runtime: of two with the same time the later candidate is run.
  const fs::path builds = home_ / ".cache/velinto-builds/Velinto-main";
  write_fake_runtime(builds / "Debug/libexec/velinto-rt", "1796852330");
  write_fake_runtime(builds / "Release/libexec/velinto-rt", "1796852329");
  auto same = fs::last_write_time(builds / "Debug/libexec/velinto-rt");
  fs::last_write_time(builds / "Release/libexec/velinto-rt", same);
  // rtk from its variable.
  const fs::path rtk = root_ / "rtk";
  std::ofstream(rtk) << "";

  RtRun r = doctor({"--json"}, {"VELINTO_RT_RTK=" + rtk.string()});
  ASSERT_TRUE(r.doc.is_object()) << r.out << r.err;
  EXPECT_FALSE(passed(r, "harness_velinto"));
  EXPECT_EQ(detail(r, "harness_velinto"),
            compact(json::object{{"helper", (builds / "Release/libexec/velinto-rt").string()},
                                 {"build", 1796852329},
                                 {"runtime_build", 1796852330}}));
  EXPECT_EQ(detail(r, "rtk"), compact(json::object{{"bin", rtk.string()}}));
  EXPECT_TRUE(passed(r, "rtk"));
  fs::last_write_time(builds / "Debug/libexec/velinto-rt", same + std::chrono::seconds(5));
  r = doctor({"--json"});
  EXPECT_TRUE(passed(r, "harness_velinto")) << detail(r, "harness_velinto");
  // A copy that prints no build fails with build null.
  std::ofstream(builds / "Debug/libexec/velinto-rt") << "#!/bin/sh\nexit 3\n";
  fs::last_write_time(builds / "Debug/libexec/velinto-rt", same + std::chrono::seconds(10));
  EXPECT_EQ(check_named(doctor({"--json"}), "harness_velinto")->at("detail").at("build"), nullptr);

  // Exec tools with missing programs: an optional one never fails the check.
  const json::value& programs = check_named(r, "tool_programs")->at("detail");
  for (const auto& item : programs.at("missing").as_array()) EXPECT_TRUE(item.at("tool").is_string());
  EXPECT_EQ(passed(r, "tool_programs"), programs.at("missing").as_array().empty());

  // The plug-in bundles beside a specs folder: missing until emitted, then in sync.
  const fs::path specs = root_ / "tree/specs";
  fs::create_directories(specs.parent_path());
  fs::copy(fs::path(VELINTO_SOURCE_DIR) / "specs", specs, fs::copy_options::recursive);
  RtRun before = doctor({"--json", "--specs", specs.string()});
  EXPECT_FALSE(passed(before, "plugins_in_sync"));
  EXPECT_NE(detail(before, "plugins_in_sync").find("\"missing "), std::string::npos) << detail(before, "plugins_in_sync");
  ASSERT_EQ(run_rt({"emit", "--specs", specs.string(), "--out", (root_ / "tree/dist").string()}).status, 0);
  RtRun after = doctor({"--json", "--specs", specs.string()});
  EXPECT_EQ(detail(after, "plugins_in_sync"), compact(json::object{{"spec", specs.string()}, {"problems", json::array{}}}));
  EXPECT_TRUE(passed(after, "plugins_in_sync"));
}

}  // namespace
}  // namespace velinto_rt::testing
