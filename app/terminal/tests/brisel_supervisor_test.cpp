// The engine daemon's start-or-reuse against the real brisel and briseld on loopback, and
// the identity repair against a scripted stand-in for brisel's identity verbs (which this
// build of brisel does not have yet).
#include "base/tests/free_port.hpp"
#include "app/terminal/brisel_daemon.hpp"
#include "app/terminal/brisel_identity.hpp"
#include "base/asio_executor.hpp"
#include "base/process.hpp"
#include "base/tests/test_support.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

using namespace velinto::terminal;
using velinto::command::CommandExitFailure;
using velinto::settings::OrganizationProfile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kBin = VELINTO_BIN_DIR;

int freePort() { return base::testing::free_loopback_port(); }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeScript(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A main thread to post preparations to, as the app's GUI thread would be.
struct MainThread {
  boost::asio::io_context io;
  std::unique_ptr<base::Executor> main = base::make_io_context_executor(io);
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~MainThread() {
    work.reset();
    io.stop();
    thread.join();
  }

  // Starts the preparations of all `profiles` in one main-thread pass; their outcomes.
  std::vector<std::optional<std::string>> prepare(BriselDaemons& daemons, std::vector<OrganizationProfile> profiles) {
    auto results = std::make_shared<std::vector<std::promise<std::optional<std::string>>>>(profiles.size());
    main->post([&daemons, profiles, results] {
      for (size_t i = 0; i < profiles.size(); ++i)
        daemons.prepare(profiles[i], [results, i](std::optional<std::string> e) { (*results)[i].set_value(e); });
    });
    std::vector<std::optional<std::string>> out;
    for (auto& r : *results) out.push_back(r.get_future().get());
    return out;
  }
  std::optional<std::string> prepare(BriselDaemons& daemons, const OrganizationProfile& profile) {
    return prepare(daemons, std::vector{profile}).front();
  }
  std::map<std::string, int> pids(BriselDaemons& daemons) {
    std::promise<std::map<std::string, int>> p;
    main->post([&] { p.set_value(daemons.startedDaemonPids()); });
    return p.get_future().get();
  }
};

OrganizationProfile teamProfile(const fs::path& agentDir, std::string bind, std::string name = "Team") {
  OrganizationProfile p;
  p.id = base::Uuid::v4();
  p.name = std::move(name);
  p.agentDir = agentDir.string();
  p.briselBind = std::move(bind);
  return p;
}

BriselDaemons::Options realTools(std::vector<std::string>* located = nullptr) {
  BriselDaemons::Options o;
  o.locate = [located](const std::string& name) {
    if (located) located->push_back(name);
    return kBin / name;
  };
  return o;
}

// Stops a daemon the test caused to start (the app itself never stops one).
void stopDaemon(int pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, WNOHANG);
}

}  // namespace

TEST(BriselBind, OnlyLoopbackBindsWithAPortAreAccepted) {
  EXPECT_EQ(normalizedBriselBind("localhost:4041"), "127.0.0.1:4041");
  EXPECT_EQ(normalizedBriselBind("127.0.0.1:65535"), "127.0.0.1:65535");
  MainThread m;
  std::vector<std::string> located;
  BriselDaemons daemons(*m.main, realTools(&located));
  base::testing::ScopedTempDir dir("brisel-bind");
  for (const char* bind : {"127.0.0.1:0", "127.0.0.1:", "127.0.0.1:65536", "0.0.0.0:4040", "127.0.0.1:4040:1", "4040",
                           "127.0.0.1:+80", "127.0.0.1:80a", "[::1]:4040"}) {
    SCOPED_TRACE(bind);
    EXPECT_EQ(normalizedBriselBind(bind), std::nullopt);
    EXPECT_EQ(m.prepare(daemons, teamProfile(dir.path(), bind)), "Brisel requires a loopback bind and a valid port.");
  }
  EXPECT_EQ(m.prepare(daemons, teamProfile(dir.path(), "")), "This profile needs its own Brisel bind.");
  EXPECT_TRUE(located.empty()) << "no tool runs for a bad bind";
}

TEST(BriselDaemons, StartsOneDaemonForOneStoreAndReusesIt) {
  MainThread m;
  base::testing::ScopedTempDir dir("brisel-start");
  const int port = freePort();
  const fs::path agent = dir.path() / "agent";
  // Two profiles whose stores are one database (one through a "." component).
  auto a = teamProfile(agent, "localhost:" + std::to_string(port), "Team A");
  auto b = teamProfile(agent / ".", "127.0.0.1:" + std::to_string(port), "Team B");
  fs::create_directories(agent / "brisel");
  std::ofstream(agent / "brisel" / "daemon.log") << "an earlier run\n";

  int pid = 0;
  {
    BriselDaemons daemons(*m.main, realTools());
    auto outcomes = m.prepare(daemons, {a, b});
    EXPECT_EQ(outcomes[0], std::nullopt) << *outcomes[0];
    EXPECT_EQ(outcomes[1], std::nullopt) << *outcomes[1];
    auto pids = m.pids(daemons);
    ASSERT_EQ(pids.size(), 1u);
    pid = pids.begin()->second;

    EXPECT_EQ(modeOf(agent / "brisel" / "vault"), 0700u);
    const std::string log = readFile(agent / "brisel" / "daemon.log");
    EXPECT_EQ(log.rfind("an earlier run\n", 0), 0u) << "the log is appended to";
    EXPECT_EQ(count(log, "\"ready\":true"), 1u) << log;

    // Prepared again in the same run: probed with the pid it was started with.
    EXPECT_EQ(m.prepare(daemons, a), std::nullopt);
    EXPECT_EQ(m.pids(daemons).begin()->second, pid);
  }
  // The app never stops its daemon; the next launch finds and reuses it.
  EXPECT_EQ(::kill(pid, 0), 0) << "the daemon outlives its supervisor";
  {
    BriselDaemons next(*m.main, realTools());
    EXPECT_EQ(m.prepare(next, b), std::nullopt);
    EXPECT_TRUE(m.pids(next).empty());
  }
  auto health = base::process::run({.argv = {(kBin / "brisel").string(), "--db", (agent / "brisel/brisel.db").string(),
                                             "--vault", (agent / "brisel/vault").string(), "--json", "health", "--addr",
                                             "127.0.0.1:" + std::to_string(port)}},
                                   10s);
  ASSERT_TRUE(health);
  EXPECT_NE(health->out.find("\"pid\": " + std::to_string(pid)), std::string::npos) << health->out;
  stopDaemon(pid);
}

TEST(BriselDaemons, PersonalProfileAndForeignListenersAreOnlyChecked) {
  MainThread m;
  base::testing::ScopedTempDir dir("brisel-check");
  std::vector<std::string> located;
  BriselDaemons daemons(*m.main, realTools(&located));
  const int port = freePort();
  const std::string bind = "127.0.0.1:" + std::to_string(port);

  // Nothing listens, but the personal profile's daemon is never started by the app.
  auto personal = teamProfile(dir.path() / "personal", bind, "Personal");
  personal.id = OrganizationProfile::defaultPersonalId();
  auto refused = m.prepare(daemons, personal);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("Could not verify " + bind + " for Personal: ", 0), 0u) << *refused;
  EXPECT_NE(refused->find("Connection refused"), std::string::npos) << *refused;
  EXPECT_TRUE(m.pids(daemons).empty());
  EXPECT_EQ(std::count(located.begin(), located.end(), "briseld"), 0);

  // A daemon of another store on the bind is left alone and not replaced.
  base::testing::ScopedTempDir other("brisel-other");
  fs::create_directories(other.path() / "vault");
  auto foreign = base::process::spawn({.argv = {(kBin / "briseld").string(), "--db", (other.path() / "brisel.db").string(),
                                                "--vault", (other.path() / "vault").string(), "--bind", bind},
                                       .env_set = {{"HOME", other.path().string()}},
                                       .stdout_mode = base::process::Stdio::null,
                                       .stderr_mode = base::process::Stdio::null});
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(base::testing::eventually([&] {
    auto h = base::process::run({.argv = {(kBin / "brisel").string(), "--db", (other.path() / "brisel.db").string(),
                                          "--json", "health", "--addr", bind}},
                                5s);
    return h && h->status.success();
  }));
  auto team = teamProfile(dir.path() / "team", bind);
  auto mismatch = m.prepare(daemons, team);
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->rfind("Could not verify " + bind + " for Team: ", 0), 0u) << *mismatch;
  EXPECT_TRUE(m.pids(daemons).empty());
  EXPECT_FALSE(foreign->try_wait()) << "the foreign daemon keeps running";
  foreign->terminate(2s);
}

TEST(BriselDaemons, ADaemonThatDiesOrNeverAnswersIsReportedWithItsLog) {
  MainThread m;
  base::testing::ScopedTempDir dir("brisel-fail");
  writeScript(dir.path() / "dies", "echo \"dies: $*\"\nexit 3\n");
  writeScript(dir.path() / "mute", "echo mute started\nexec sleep 30\n");
  const struct {
    const char* name;
    const char* daemon;
    std::string prefix, logged;
  } kCases[] = {
      {"exits at once", "dies", "Exited during startup at ", "dies: --db "},
      {"never listens", "mute", "Did not become ready at ", "mute started"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BriselDaemons::Options o = realTools();
    o.locate = [&](const std::string& name) { return name == "briseld" ? dir.path() / c.daemon : kBin / name; };
    o.readyDeadline = 1500ms;
    BriselDaemons daemons(*m.main, o);
    const std::string bind = "127.0.0.1:" + std::to_string(freePort());
    auto agent = dir.path() / (std::string(c.daemon) + "-agent");
    const auto started = std::chrono::steady_clock::now();
    auto error = m.prepare(daemons, teamProfile(agent, bind));
    ASSERT_TRUE(error);
    const fs::path log = agent / "brisel" / "daemon.log";
    EXPECT_EQ(error->rfind(c.prefix + bind, 0), 0u) << *error;
    EXPECT_TRUE(error->ends_with(". See " + log.string() + ".")) << *error;
    EXPECT_NE(readFile(log).find(c.logged), std::string::npos) << readFile(log);
    EXPECT_EQ(modeOf(log), 0600u);
    if (std::string(c.daemon) == "mute") {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
      auto pids = m.pids(daemons);
      ASSERT_EQ(pids.size(), 1u) << "a daemon that is late stays recorded and running";
      stopDaemon(pids.begin()->second);
    }
  }
}

TEST(BriselIdentity, RecognisesTheIdentityRefusal) {
  auto failure = [](int code, bool normal, std::string out, std::string err = "") {
    return CommandExitFailure("brisel exited", {}, code, normal, std::move(out), std::move(err), true, true);
  };
  const struct {
    const char* name;
    CommandExitFailure f;
    bool want;
  } kCases[] = {
      {"json code", failure(3, true, R"({"error":{"code":"IDENTITY_REQUIRED"}})"), true},
      {"another string code decides alone", failure(3, true, R"({"error":{"code":"NOPE"}})", "IDENTITY_REQUIRED"), false},
      {"not json, marker in stdout", failure(3, true, "error: IDENTITY_REQUIRED here"), true},
      {"numeric code, marker in stderr", failure(3, true, R"({"error":{"code":7}})", "IDENTITY_REQUIRED"), true},
      {"status 2", failure(2, true, R"({"error":{"code":"IDENTITY_REQUIRED"}})"), false},
      {"ended by signal 3", failure(3, false, "IDENTITY_REQUIRED"), false},
      {"no marker", failure(3, true, "{}", "other"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isBriselIdentityRequired(c.f), c.want);
  }
  EXPECT_EQ(briselDisplayName("   ", ""), "User");
  EXPECT_EQ(briselDisplayName(" Ada Lovelace \n", "ada"), "Ada Lovelace");
  EXPECT_EQ(briselDisplayName("", "ada"), "ada");
}

namespace {

// A stand-in brisel that records its arguments and answers each call from a plan: one
// line "STATUS OUTPUT" per call, in order.
struct ScriptedBrisel {
  base::testing::ScopedTempDir dir{"brisel-identity"};
  fs::path path = dir.path() / "brisel";
  explicit ScriptedBrisel(const std::vector<std::string>& plan) {
    writeScript(path,
                "d=$(dirname \"$0\")\necho \"$*\" >> \"$d/calls\"\nn=$(wc -l < \"$d/calls\")\n"
                "line=$(sed -n \"${n}p\" \"$d/plan\")\nprintf '%s' \"${line#* }\"\nexit \"${line%% *}\"\n");
    std::ofstream plans(dir.path() / "plan");
    for (const auto& p : plan) plans << p << "\n";
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir.path() / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

const std::string kRefusal = R"(3 {"error":{"code":"IDENTITY_REQUIRED"}})";

}  // namespace

TEST(BriselIdentity, EnsuresALocalIdentity) {
  {
    ScriptedBrisel b({"0 {}"});
    EXPECT_TRUE(ensureBriselLocalIdentity({.cli = b.path, .db = "", .vault = ""}));
    EXPECT_EQ(b.calls(), (std::vector<std::string>{"--json identity show"}));
  }
  {
    ScriptedBrisel b({kRefusal, "0 {}"});
    EXPECT_TRUE(ensureBriselLocalIdentity({.cli = b.path, .db = "", .vault = "/v"}));
    auto calls = b.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "--vault /v --json identity show");
    EXPECT_EQ(calls[1].rfind("--vault /v --json identity init --local --display-name ", 0), 0u) << calls[1];
  }
  {
    ScriptedBrisel b({R"(3 {"error":{"code":"LOCKED"}})"});
    EXPECT_FALSE(ensureBriselLocalIdentity({.cli = b.path, .db = "/d"}));
    EXPECT_EQ(b.calls().size(), 1u) << "no init after another refusal";
  }
  {
    ScriptedBrisel b({kRefusal, "1 nope"});
    EXPECT_FALSE(ensureBriselLocalIdentity({.cli = b.path}));
  }
  EXPECT_FALSE(ensureBriselLocalIdentity({.cli = fs::path("/nonexistent/brisel")}));
}

TEST(BriselIdentity, SkillsContextRepairsOnceAndThrowsTheRightFailure) {
  base::testing::ScopedTempDir work("skills-cwd");
  auto exitOf = [&](ScriptedBrisel& b) -> std::string {
    try {
      return "ok " + runBriselSkillsContext(b.path, "/proj", {}, work.path());
    } catch (const CommandExitFailure& f) {
      return "exit " + std::to_string(f.exitCode) + " " + f.stdoutBytes;
    }
  };
  const std::string context = "skills context --cwd /proj --json";
  {
    ScriptedBrisel b({R"(0 {"skills":[]})"});
    EXPECT_EQ(exitOf(b), R"(ok {"skills":[]})");
  }
  {
    ScriptedBrisel b({kRefusal, kRefusal, "0 {}", R"(0 {"skills":[1]})"});
    EXPECT_EQ(exitOf(b), R"(ok {"skills":[1]})");
    EXPECT_EQ(b.calls().front(), context);
    EXPECT_EQ(b.calls().back(), context);
    EXPECT_EQ(b.calls().size(), 4u);
  }
  {
    // The repair fails: the first refusal reaches the caller, no second context run.
    ScriptedBrisel b({kRefusal, kRefusal, "1 init failed"});
    EXPECT_EQ(exitOf(b), "exit 3 " + kRefusal.substr(2));
    EXPECT_EQ(b.calls().size(), 3u);
  }
  {
    // The repair works but the second run fails: that failure is thrown, no more repairs.
    ScriptedBrisel b({kRefusal, "0 {}", "5 second"});
    EXPECT_EQ(exitOf(b), "exit 5 second");
    EXPECT_EQ(b.calls().size(), 3u);
  }
}

namespace {

// The account host with BriselDaemons as its preparer, as the app wires them.
struct HostWithDaemons {
  MainThread& m;
  BriselDaemons daemons;
  velinto::settings::AccountHost host;
  HostWithDaemons(MainThread& main, BriselDaemons::Options options) : m(main), daemons(*main.main, std::move(options)) {
    host.setBriselPreparer([this](const OrganizationProfile& p, auto done) { daemons.prepare(p, std::move(done)); });
  }
  // Runs `step` on the main thread, then prepareBrisel(profile); the error once it finished.
  std::optional<std::string> prepare(const OrganizationProfile& profile, std::function<void()> step = {}) {
    std::promise<std::optional<std::string>> finished;
    m.main->post([&] {
      if (step) step();
      host.prepareBrisel(profile, [&] { finished.set_value(host.briselError()); });
    });
    return finished.get_future().get();
  }
  void onMain(std::function<void()> f) {
    std::promise<void> done;
    m.main->post([&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  }
};

}  // namespace

TEST(AccountHostBrisel, PreparesTheActiveProfilesDaemonAndKeepsItsOutcome) {
  MainThread m;
  base::testing::ScopedTempDir dir("brisel-host");
  HostWithDaemons h(m, realTools());
  const std::string bind = "127.0.0.1:" + std::to_string(freePort());
  auto team = teamProfile(dir.path() / "team", bind);
  auto personal = teamProfile(dir.path() / "personal", bind, "Personal");
  personal.id = OrganizationProfile::defaultPersonalId();

  // Not the active profile: nothing runs.
  EXPECT_EQ(h.prepare(team), std::nullopt);
  h.onMain([&] { EXPECT_TRUE(h.daemons.startedDaemonPids().empty()); });

  // The personal profile is only checked: nothing listens, so the host keeps the sentence.
  auto refused = h.prepare(personal, [&] { h.host.reprobeEcosystem(personal); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("Brisel: Could not verify " + bind + " for Personal: ", 0), 0u) << *refused;

  // A team profile's daemon is started by the real briseld; success clears the error.
  int changes = 0;
  base::Subscription counting;
  h.onMain([&] { counting = h.host.onChanged([&] { ++changes; }); });
  EXPECT_EQ(h.prepare(team, [&] { h.host.reprobeEcosystem(team); }), std::nullopt);
  std::map<std::string, int> pids;
  h.onMain([&] { pids = h.daemons.startedDaemonPids(); });
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_GE(changes, 2) << "the profile switch and the cleared error are announced";

  // Now the personal profile finds that daemon serving another store: refused, not replaced.
  auto foreign = h.prepare(personal, [&] { h.host.reprobeEcosystem(personal); });
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->rfind("Brisel: Could not verify " + bind + " for Personal: ", 0), 0u) << *foreign;

  // The profile changes while the team's preparation runs: its success would describe an
  // engine that is no longer the active one, so the earlier sentence stays.
  auto other = teamProfile(dir.path() / "other", "127.0.0.1:" + std::to_string(freePort()), "Other");
  std::promise<std::optional<std::string>> finished;
  h.onMain([&] {
    h.host.reprobeEcosystem(team);
    h.host.prepareBrisel(team, [&] { finished.set_value(h.host.briselError()); });
    h.host.reprobeEcosystem(other);
  });
  EXPECT_EQ(finished.get_future().get(), foreign);
  stopDaemon(pids.begin()->second);
}
