// briseld's start-up and supervision, run as the real executable: bind refusals, the
// listen address and its environment override, the secret written only after the bind,
// store opening failures, and the board service under supervision.
#include "engine/daemon/tests/daemon_fixture.hpp"

#include "engine/daemon/service_set.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace brisel::daemon {
namespace {

using testing::DaemonProcess;
using testing::Outcome;
using testing::run_program;

// A loopback port that was free a moment ago.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DaemonStartup : public ::testing::Test {
 protected:
  DaemonStartup() : dir_("briseld-startup") {
    std::filesystem::create_directories(home());
    env_ = {{"HOME", home().string()}, {"USER", "tester"}};
  }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path db() const { return dir_ / "data" / "brisel.db"; }
  Outcome briseld(std::vector<std::string> args, std::map<std::string, std::string> extra_env = {}) {
    auto env = env_;
    for (auto& [k, v] : extra_env) env[k] = v;
    return run_program("briseld", args, env);
  }
  base::testing::ScopedTempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(DaemonStartup, BadAndNonLoopbackBindsAreRefusedAfterTheAnnouncementAndWriteNoSecret) {
  const std::string non_loopback =
      "'. The TCP listener is strictly for local IPC (127.0.0.1 / ::1); remote P2P networking runs exclusively "
      "over ngtcp2 QUIC with Quenchet P-256 authentication.\n";
  const struct {
    std::string bind, err;
  } kCases[] = {
      {"localhost:4040", "[briseld] Fatal error: Invalid bind address 'localhost:4040': invalid socket address syntax\n"},
      {"127.0.0.1", "[briseld] Fatal error: Invalid bind address '127.0.0.1': invalid socket address syntax\n"},
      {"::1:4040", "[briseld] Fatal error: Invalid bind address '::1:4040': invalid socket address syntax\n"},
      {"0.0.0.0:4040",
       "[briseld] Fatal error: Refusing to bind daemon TCP listener to non-loopback address '0.0.0.0:4040" +
           non_loopback},
      {"[::]:4040",
       "[briseld] Fatal error: Refusing to bind daemon TCP listener to non-loopback address '[::]:4040" + non_loopback},
      {"192.168.1.2:4040", "[briseld] Fatal error: Refusing to bind daemon TCP listener to non-loopback address "
                           "'192.168.1.2:4040" + non_loopback},
      {"[::ffff:127.0.0.1]:4040", "[briseld] Fatal error: Refusing to bind daemon TCP listener to non-loopback "
                                  "address '[::ffff:127.0.0.1]:4040" + non_loopback},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bind);
    auto r = briseld({"--local-memory-only", "--db", db().string(), "--bind", c.bind});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "[briseld] Starting local-memory-only daemon (mesh, board and maintenance disabled) on " +
                         c.bind + "\n");
    EXPECT_FALSE(std::filesystem::exists(db().parent_path() / "loopback-secret"));
  }
}

TEST_F(DaemonStartup, SecondDaemonOnTheSamePortFailsAndLeavesTheFirstOnesSecret) {
  DaemonProcess first(home(), db(), {"--local-memory-only"});
  const std::string secret = read_file(db().parent_path() / "loopback-secret");
  ASSERT_EQ(secret.size(), 64u);
  auto second = briseld({"--local-memory-only", "--db", db().string(), "--bind", first.address()});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "[briseld] Fatal error: Loopback listener at " + first.address() + ": Address already in use\n");
  EXPECT_EQ(read_file(db().parent_path() / "loopback-secret"), secret);
  auto health = run_program("brisel", {"--db", db().string(), "health", "--addr", first.address()}, env_);
  EXPECT_EQ(health.status, 0) << health.err;
}

TEST_F(DaemonStartup, BriselBindWinsForTheListenerWhileHealthProbesTheGivenAddress) {
  const std::string wanted = "127.0.0.1:" + std::to_string(free_port());
  DaemonProcess d(home(), db(), {"--local-memory-only"}, {{"BRISEL_BIND", wanted}});
  EXPECT_EQ(d.address(), wanted);
  EXPECT_NE(d.out().find("on " + wanted + "\n"), std::string::npos) << d.out();
  // --health goes to --bind even when BRISEL_BIND names another address.
  auto probe = briseld({"--health", "--db", db().string(), "--bind", wanted}, {{"BRISEL_BIND", "127.0.0.1:1"}});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out.rfind("[briseld] Healthy: " + wanted + " (uptime: ", 0), 0u) << probe.out;
  // Without --bind the probe takes BRISEL_BIND.
  auto env_probe = briseld({"--health", "--db", db().string()}, {{"BRISEL_BIND", wanted}});
  EXPECT_EQ(env_probe.status, 0) << env_probe.err;
  auto down = briseld({"--health", "--db", db().string(), "--bind", "127.0.0.1:1"}, {{"BRISEL_BIND", wanted}});
  EXPECT_EQ(down.status, 1);
  EXPECT_NE(down.err.find("[brisel] Health probe failed: Could not connect to daemon at 127.0.0.1:1: "),
            std::string::npos)
      << down.err;
  EXPECT_NE(down.err.find("[briseld] Fatal error: Could not connect"), std::string::npos) << down.err;
}

TEST_F(DaemonStartup, StartupRefusalsEndTheRunWithTheirOwnMessages) {
  std::filesystem::create_directories(dir_ / "blocked");
  std::ofstream(dir_ / "blocked" / "file") << "x";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } kCases[] = {
      {{"--sandboxed-mesh", "--peer", "not a peer", "--db", db().string()},
       1,
       "[briseld] Fatal error: Invalid explicit peer for sandboxed mesh\n"},
      {{"--local-memory-only", "--team-scope", "Other", "--db", db().string()},
       1,
       "[briseld] Fatal error: Invalid team scope Other: expected `kestrum` or `team_<organization uuid>`\n"},
      {{"--local-memory-only", "--db", (dir_ / "blocked" / "file" / "brisel.db").string()},
       1,
       "[briseld] Error opening store at " + (dir_ / "blocked" / "file" / "brisel.db").string() + ": "},
      {{"--local-memory-only", "--peer", "x"}, 2, "error: the argument '--local-memory-only' cannot be used with"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = briseld(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_FALSE(std::filesystem::exists(db().parent_path() / "loopback-secret"));
  }
}

TEST_F(DaemonStartup, MeshDaemonRunsTheBoardServiceAndReportsItsStatus) {
  DaemonProcess d(home(), db(), {});
  const auto socket = home() / ".pi" / "agent" / "brisel" / "board" / "board.sock";
  // The board comes up on its own thread; its status joins the health answer once it runs.
  std::string json;
  for (int i = 0; i < 50; ++i) {
    json = run_program("brisel", {"--db", db().string(), "--json", "health", "--addr", d.address()}, env_).out;
    if (json.find("\"startedAt\"") != std::string::npos) break;  // only the live board reports it
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(std::filesystem::exists(socket));
  EXPECT_NE(json.find("\"startedAt\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"type\": \"board_status\""), std::string::npos) << json;
  EXPECT_EQ(d.err().find("domain stopped"), std::string::npos) << d.err();
}

TEST_F(DaemonStartup, ABoardThatCannotStartIsReportedAndLocalMemoryStaysAvailable) {
  // A file where the board's folder belongs.
  std::filesystem::create_directories(home() / ".pi" / "agent" / "brisel");
  std::ofstream(home() / ".pi" / "agent" / "brisel" / "board") << "not a folder";
  DaemonProcess d(home(), db(), {});
  std::string err;
  for (int i = 0; i < 100 && err.find("domain stopped") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    err = d.err();
  }
  EXPECT_NE(err.find("[briseld] board_service domain stopped, local memory remains available: Err(\"Board "
                     "initialization task failed: "),
            std::string::npos)
      << err;
  auto health = run_program("brisel", {"--db", db().string(), "health", "--addr", d.address()}, env_);
  EXPECT_EQ(health.status, 0) << health.err;
}

TEST(ServiceSet, EndsAreReportedOnceAndShutdownIsQuiet) {
  std::mutex m;
  std::vector<std::string> lines;
  {
    ServiceSet set([&](const ServiceEnd& end) {
      std::lock_guard lock(m);
      lines.push_back(service_end_line(end));
    });
    set.start("error_log", [](std::stop_token) -> base::Result<void> {
      return base::Error{"X", "cap failed: \"disk\"\\full\n"};
    });
    set.start("memory_sleep", [](std::stop_token) -> base::Result<void> { throw std::runtime_error("boom"); });
    set.start("waits", [](std::stop_token stop) -> base::Result<void> {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return {};
    });
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(m);
        if (lines.size() == 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[briseld] Independent service task failed; local memory remains available: service "
                      "memory_sleep panicked: boom\n");
  EXPECT_EQ(lines[1], "[briseld] error_log domain stopped, local memory remains available: Err(\"cap failed: "
                      "\\\"disk\\\"\\\\full\\n\")\n");
  EXPECT_EQ(outcome_text(std::nullopt), "Ok(())");
}

TEST(DaemonClient, AddressesOffThisMachineAreRefusedBeforeConnecting) {
  for (const char* address : {"10.1.2.3:4040", "192.0.2.1:1", "[2001:db8::1]:4040"}) {
    SCOPED_TRACE(address);
    const auto start = std::chrono::steady_clock::now();
    auto r = connect_daemon_tcp(address, std::chrono::seconds(2));
    ASSERT_TRUE(std::holds_alternative<DaemonError>(r));
    const auto& e = std::get<DaemonError>(r);
    EXPECT_EQ(e.code, "transport");
    EXPECT_FALSE(e.connection_established);
    EXPECT_NE(e.message.find("loopback address only"), std::string::npos) << e.message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
}

}  // namespace
}  // namespace brisel::daemon
