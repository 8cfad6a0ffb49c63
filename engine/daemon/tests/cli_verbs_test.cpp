#include "engine/daemon/tests/daemon_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace brisel::daemon {
namespace {

using testing::DaemonProcess;

using testing::Outcome;

Outcome run_brisel(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
  return testing::run_program("brisel", args, std::move(env));
}

class DaemonVerbs : public ::testing::Test {
 protected:
  DaemonVerbs() : dir_("brisel-daemon-verbs") {
    std::filesystem::create_directories(dir_ / "home");
    env_ = {{"HOME", (dir_ / "home").string()}, {"USER", "tester"}, {"BRISEL_DEVICE", "laptop"}};
  }
  std::filesystem::path db() const { return dir_ / "data" / "brisel.db"; }
  base::testing::ScopedTempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(DaemonVerbs, HealthReportsARunningDaemonAndFailsWithoutOne) {
  {
    DaemonProcess d(dir_ / "home", db(), {"--local-memory-only"});
    auto text = run_brisel({"--db", db().string(), "health", "--addr", d.address()}, env_);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.rfind("[briseld] Healthy: " + d.address() + " (uptime: ", 0), 0u) << text.out;
    EXPECT_NE(text.out.find("  Database: "), std::string::npos);
    auto json = run_brisel({"--db", db().string(), "--json", "health", "-a", d.address()}, env_);
    EXPECT_EQ(json.status, 0);
    EXPECT_NE(json.out.find("\"address\": \"" + d.address() + "\""), std::string::npos) << json.out;
    // A client of another data directory has another secret: the daemon refuses it.
    auto other = run_brisel({"--db", (dir_ / "other" / "x.db").string(), "health", "-a", d.address()}, env_);
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("requires its loopback secret"), std::string::npos) << other.err;
  }
  auto down = run_brisel({"--db", db().string(), "--json", "health", "--addr", "127.0.0.1:1"}, env_);
  EXPECT_EQ(down.status, 1);
  EXPECT_NE(down.out.find("\"code\":\"connection_refused\",\"connectionEstablished\":false"), std::string::npos)
      << down.out;
  EXPECT_NE(down.out.find("\"type\":\"brisel_operation_error\""), std::string::npos);
}

TEST_F(DaemonVerbs, BroadcastIsStoredAndFollowedByStream) {
  DaemonProcess d(dir_ / "home", db(), {"--local-memory-only"});
  auto env = env_;
  env["BRISEL_BIND"] = d.address();
  base::process::Options o;
  o.argv = {std::string(VELINTO_BIN_DIR) + "/brisel", "--db", db().string(), "--json", "stream", "--addr", d.address()};
  o.env_set = env;
  for (const auto& name : testing::kIsolatedVariables)
    if (!o.env_set.count(name)) o.env_unset.push_back(name);
  auto follower = base::process::spawn(o);
  ASSERT_TRUE(follower);
  std::string seen;
  auto pump = [&] {
    (void)follower->read_output(std::chrono::milliseconds(50), [&](base::process::Stream s, std::string_view t) {
      if (s == base::process::Stream::out) seen.append(t);
    });
  };
  ASSERT_TRUE(base::testing::eventually([&] {
    pump();
    return seen.find("\"state\":\"attached\"") != std::string::npos;
  }));
  auto sent = run_brisel({"--db", db().string(), "mesh", "broadcast", "--scope", "kestrum", "hello mesh"}, env);
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "Stored locally in kestrum#general: hello mesh (remote delivery unacknowledged)\n");
  EXPECT_TRUE(base::testing::eventually([&] {
    pump();
    return seen.find("\"content\":\"hello mesh\"") != std::string::npos;
  })) << seen;
  auto bad = run_brisel({"--db", db().string(), "mesh", "broadcast", "--scope", "Other", "x"}, env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Invalid team scope Other"), std::string::npos);
}

// `brisel daemon` runs the same daemon in the brisel process: started as the app starts
// briseld and polled with `brisel health` every 0.25 s, then `team send` goes through it.
TEST_F(DaemonVerbs, BriselDaemonServesTeamSendAndStopsOnSigterm) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  base::process::Options o;
  o.argv = {std::string(VELINTO_BIN_DIR) + "/brisel", "--db", db().string(), "daemon", "--local-memory-only",
            "--bind", address, "--team-scope", "kestrum"};
  o.env_set = env_;
  for (const auto& name : testing::kIsolatedVariables) o.env_unset.push_back(name);
  auto child = base::process::spawn(o);
  ASSERT_TRUE(child) << child.error().message;
  auto env = env_;
  env["BRISEL_BIND"] = address;
  bool healthy = false;
  for (int i = 0; i < 20 && !healthy; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    healthy = run_brisel({"--db", db().string(), "health", "--addr", address}, env).status == 0;
  }
  ASSERT_TRUE(healthy);
  auto sent = run_brisel({"--db", db().string(), "team", "send", "general", "hello team"}, env);
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "Stored locally in kestrum#general: hello team (remote delivery unacknowledged)\n");
  auto read = run_brisel({"--db", db().string(), "team", "read", "general", "--scope", "kestrum"}, env);
  EXPECT_NE(read.out.find("laptop: hello team"), std::string::npos) << read.out << read.err;
  auto bad = run_brisel({"--db", db().string(), "team", "send", "general", "x", "--scope", "Other"}, env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Invalid team scope Other"), std::string::npos) << bad.err;
  ASSERT_TRUE(child->kill(SIGTERM));
  auto status = child->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

// `memory ground` asks the daemon serving the default store first (its answer keeps the
// daemon's sorted keys); a store elsewhere, or no daemon, is grounded locally (field order).
TEST_F(DaemonVerbs, MemoryGroundAsksTheDaemonOfTheSameDatabaseOnly) {
  DaemonProcess d(dir_ / "home", db(), {"--local-memory-only"});
  auto env = env_;
  env["BRISEL_DB"] = db().string();
  env["BRISEL_BIND"] = d.address();
  ASSERT_EQ(run_brisel({"remember", "brisel://memory/style", "prefer small functions"}, env).status, 0);
  auto daemon_side = run_brisel({"--json", "memory", "ground", "--task", "style"}, env);
  ASSERT_EQ(daemon_side.status, 0) << daemon_side.err;
  EXPECT_EQ(daemon_side.out.rfind("{\"global_admitted\":", 0), 0u) << daemon_side.out;
  EXPECT_EQ(daemon_side.out.find("db_path"), std::string::npos);
  const auto other = dir_ / "other" / "brisel.db";
  ASSERT_EQ(run_brisel({"--db", other.string(), "remember", "brisel://memory/style", "x"}, env).status, 0);
  auto local = run_brisel({"--db", other.string(), "--json", "memory", "ground"}, env);
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(local.out.rfind("{\"text\":", 0), 0u) << local.out;
  env["BRISEL_BIND"] = "127.0.0.1:1";
  auto no_daemon = run_brisel({"--json", "memory", "ground"}, env);
  ASSERT_EQ(no_daemon.status, 0) << no_daemon.err;
  EXPECT_EQ(no_daemon.out.rfind("{\"text\":", 0), 0u) << no_daemon.out;
  EXPECT_EQ(no_daemon.err, "");
}

std::string sqlite3(const std::filesystem::path& db, const std::string& sql) {
  auto r = base::process::run({.argv = {"sqlite3", "-batch", db.string(), sql}});
  return r && r->status.success() ? r->out : "<sqlite3 failed>";
}

TEST_F(DaemonVerbs, DoctorReportsTheStoreTheDaemonAndTheKeys) {
  ASSERT_EQ(run_brisel({"--db", db().string(), "remember", "brisel://user/ana", "a fact"}, env_).status, 0);
  // Archives directly inside learning/archives count; a file in a subfolder does not.
  const auto archives = db().parent_path() / "learning" / "archives";
  std::filesystem::create_directories(archives / "nested");
  std::ofstream(archives / "a.jsonl") << std::string(1000, 'x');
  std::ofstream(archives / "nested" / "b.jsonl") << std::string(5000, 'x');
  // Only one of the two device key files: still local-only.
  const auto keys = dir_ / "home" / ".config" / "kestrum-quenchet";
  std::filesystem::create_directories(keys);
  std::ofstream(keys / "device.json") << "{}";
  DaemonProcess d(dir_ / "home", db(), {"--local-memory-only"});
  auto json = run_brisel({"--db", db().string(), "--json", "doctor", "--daemon", d.address()}, env_);
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"archive_bytes\":1000,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"quenchet\":\"local-only\""), std::string::npos);
  EXPECT_NE(json.out.find("\"user_memories\":" + sqlite3(db(), "SELECT count(*) FROM user_memories").substr(0, 1)),
            std::string::npos);
  EXPECT_NE(json.out.find("\"events\":" + sqlite3(db(), "SELECT count(*) FROM events").substr(0, 1)), std::string::npos);
  EXPECT_EQ(json.out.rfind("{\"daemon\":{\"address\":\"" + d.address() + "\"", 0), 0u) << json.out;
  std::ofstream(keys / "device.pub.json") << "{}";
  auto text = run_brisel({"--db", db().string(), "doctor", "--daemon", d.address()}, env_);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("• Daemon Connectivity:       OK (" + d.address() + ", uptime: "), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("• Quenchet Integration:      device-configured (local memory functions "
                          "independently)\n=== Health Status: OK ===\n"),
            std::string::npos)
      << text.out;
  auto down = run_brisel({"--db", db().string(), "--json", "doctor", "--daemon", "127.0.0.1:1"}, env_);
  EXPECT_EQ(down.status, 1);
  EXPECT_NE(down.out.find("\"code\":\"connection_refused\""), std::string::npos) << down.out;
  EXPECT_NE(down.out.find("\"integrity\":\"ok\",\"journal_mode\":\"wal\""), std::string::npos) << down.out;
}

TEST(Briseld, AnswersHelp) {
  auto r = base::process::run({.argv = {std::string(VELINTO_BIN_DIR) + "/briseld", "--help"}}, std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 0);
  EXPECT_NE(r->out.find("--local-memory-only"), std::string::npos);
  base::testing::ScopedTempDir dir("briseld-help");
  auto bad = base::process::run({.argv = {std::string(VELINTO_BIN_DIR) + "/briseld", "--bind", "0.0.0.0:4040",
                                          "--local-memory-only", "--db", (dir.path() / "x.db").string()}},
                                std::chrono::seconds(10));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status.code, 1);
  EXPECT_NE(bad->err.find("non-loopback address '0.0.0.0:4040'"), std::string::npos) << bad->err;
}

}  // namespace
}  // namespace brisel::daemon
