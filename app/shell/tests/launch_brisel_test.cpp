// Launching the real `velinto` window (offscreen) checks the personal profile's engine
// daemon off the GUI thread: the real briseld serving the profile's store is reused, and
// nothing listening on the bind is reported, while the window runs on.
#include "base/tests/free_port.hpp"
#include "base/process.hpp"
#include "base/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kBin = VELINTO_BIN_DIR;

int freePort() { return base::testing::free_loopback_port(); }

// Starts the window with its own home, agent folder and bind; returns its stderr once
// `line` appeared in it (or the deadline passed), and whether the app was still running.
struct Launched {
  std::string err;
  bool stillRunning = false;
};
Launched launchUntil(const fs::path& home, const std::string& bind, const std::string& line) {
  auto child = base::process::spawn({.argv = {(kBin / "velinto").string()},
                                     .env_set = {{"HOME", home.string()},
                                                 {"XDG_DATA_HOME", (home / "data").string()},
                                                 {"XDG_CONFIG_HOME", (home / "config").string()},
                                                 {"PI_CODING_AGENT_DIR", (home / "agent").string()},
                                                 {"BRISEL_BIND", bind},
                                                 {"QT_QPA_PLATFORM", "offscreen"}},
                                     .env_unset = {"DISPLAY", "WAYLAND_DISPLAY"},
                                     .stdout_mode = base::process::Stdio::null});
  EXPECT_TRUE(child);
  Launched out;
  if (!child) return out;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (out.err.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto more = child->read_output(200ms, [&](base::process::Stream, std::string_view s) { out.err.append(s); });
    if (!more || !*more) break;
  }
  out.stillRunning = !child->try_wait();
  (void)child->kill_group(SIGTERM);
  (void)child->communicate([&](base::process::Stream, std::string_view s) { out.err.append(s); }, 10s);
  return out;
}

}  // namespace

TEST(LaunchBrisel, TheWindowChecksThePersonalProfilesDaemon) {
  base::testing::ScopedTempDir home("velinto-launch");
  const std::string bind = "127.0.0.1:" + std::to_string(freePort());

  // Nothing listens: the app says so (and never starts the personal daemon itself).
  auto refused = launchUntil(home.path(), bind, "Brisel: ");
  EXPECT_NE(refused.err.find("Brisel: Could not verify " + bind + " for Personal: "), std::string::npos) << refused.err;
  EXPECT_TRUE(refused.stillRunning) << "the window runs on";
  EXPECT_FALSE(fs::exists(home.path() / "agent/brisel/daemon.log")) << "no daemon was started";

  // The user's briseld serves the profile's store on the bind: it is reused.
  const fs::path store = home.path() / "agent/brisel";
  fs::create_directories(store / "vault");
  auto daemon = base::process::spawn({.argv = {(kBin / "briseld").string(), "--db", (store / "brisel.db").string(),
                                               "--vault", (store / "vault").string(), "--bind", bind},
                                      .env_set = {{"HOME", home.path().string()}},
                                      .stdout_mode = base::process::Stdio::null,
                                      .stderr_mode = base::process::Stdio::null});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(base::testing::eventually([&] {
    auto h = base::process::run({.argv = {(kBin / "brisel").string(), "--db", (store / "brisel.db").string(), "--json",
                                          "health", "--addr", bind}},
                                5s);
    return h && h->status.success();
  }));
  auto served = launchUntil(home.path(), bind, "Brisel serves the Personal profile.");
  EXPECT_NE(served.err.find("Brisel serves the Personal profile."), std::string::npos) << served.err;
  EXPECT_EQ(served.err.find("Brisel: "), std::string::npos) << served.err;
  EXPECT_TRUE(served.stillRunning);
  EXPECT_FALSE(daemon->try_wait()) << "the app leaves the daemon running";
  daemon->terminate(2s);
}
