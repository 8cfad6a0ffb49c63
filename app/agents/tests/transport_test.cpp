// Launching real processes: trust checks, environment, working folder, descendants and
// stopping in escalating steps.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/agents/agent_errors.hpp"
#include "app/agents/harness_security.hpp"
#include "app/agents/transport.hpp"

namespace velinto::agents {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Everything the process prints to stdout until it ends (or 10 s pass).
std::string readAll(ACPLaunchedTransport& transport) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{transport.stdoutHandle()->fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/velinto-agents-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path writeScript(const fs::path& path, const std::string& body, fs::perms perms) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, perms);
  return path;
}

TEST(Launch, TheAgentGetsACleanEnvironment) {
  ::setenv("VELINTO_SECRET_OF_THE_APP", "leak", 1);
  ::setenv("RUST_LOG", "trace", 1);
  std::shared_ptr<ACPLaunchedTransport> transport;
  {
    ACPTransportLauncher::HostEnvironmentScope scope({{"NO_PROXY", "example"}, {"EXTRA", "1"}});
    transport = ACPTransportLauncher::launch("/usr/bin/env", {}, "/");
  }
  EXPECT_FALSE(transport->usedExternalRunner());
  const std::string env = readAll(*transport);
  EXPECT_NE(env.find("RUST_LOG=warn\n"), std::string::npos);
  EXPECT_NE(env.find("NO_PROXY=example\n"), std::string::npos);
  EXPECT_NE(env.find("EXTRA=1\n"), std::string::npos);
  EXPECT_NE(env.find("LANG=en_US.UTF-8\n"), std::string::npos);
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_EQ(env.find("VELINTO_SECRET_OF_THE_APP"), std::string::npos);
  ::unsetenv("VELINTO_SECRET_OF_THE_APP");
  ::unsetenv("RUST_LOG");
  EXPECT_TRUE(ACPTransportLauncher::hostEnvironment().empty());  // the scope ended
}

TEST(Launch, MissingOrPlainFilesAsFolderMeanHome) {
  TempFolder temp;
  std::ofstream(temp.path() / "file") << "x";
  const std::string home = ACPTransportLauncher::homePath();
  const struct { std::string cwd; std::string want; } cases[] = {
      {"", home}, {(temp.path() / "file").string(), home}, {"/no/such/folder", home},
      {temp.path().string(), temp.path().string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    auto transport = ACPTransportLauncher::launch("/bin/pwd", {}, c.cwd);
    EXPECT_EQ(readAll(*transport), fs::canonical(c.want).string() + "\n");
  }
}

TEST(Launch, ArgumentsArePassedUnchanged) {
  auto transport = ACPTransportLauncher::launch("/bin/echo", {"a b", "$HOME", "--x"}, "/");
  EXPECT_EQ(readAll(*transport), "a b $HOME --x\n");
}

TEST(TrustCheck, RefusesExecutablesOutsideTheInstallPlaces) {
  TempFolder temp;
  const std::string home = temp.path().string();
  const fs::path outside = writeScript(temp.path() / "agent", "echo hi", fs::perms(0755));
  try {
    HarnessSecurityPolicy::verifyTrustedExecutable(outside, home + "/elsewhere");
    FAIL() << "should refuse";
  } catch (const HarnessSecurityError& e) {
    EXPECT_EQ(e.errorCase(), HarnessSecurityError::Case::untrustedExecutable);
    EXPECT_EQ(std::string(e.what()), "Refused untrusted executable at " + outside.string() + ".");
  }
  EXPECT_THROW(HarnessSecurityPolicy::verifyTrustedExecutable(home + "/missing", home), HarnessSecurityError);

  fs::create_directories(temp.path() / ".local/bin");
  const fs::path trusted = writeScript(temp.path() / ".local/bin/agent", "echo hi", fs::perms(0755));
  EXPECT_EQ(HarnessSecurityPolicy::verifyTrustedExecutable(trusted, home), fs::canonical(trusted).string());

  // A link from a trusted folder to a file outside resolves and is judged where it points.
  fs::create_symlink(outside, temp.path() / ".local/bin/link");
  EXPECT_THROW(HarnessSecurityPolicy::verifyTrustedExecutable(temp.path() / ".local/bin/link", home),
               HarnessSecurityError);

  const fs::path writable = writeScript(temp.path() / ".local/bin/open", "echo hi", fs::perms(0775));
  try {
    HarnessSecurityPolicy::verifyTrustedExecutable(writable, home);
    FAIL() << "should refuse";
  } catch (const HarnessSecurityError& e) {
    EXPECT_EQ(std::string(e.what()), "Insecure permissions (775) on " + writable.string() + "; expected 600.");
  }
  const fs::path notExecutable = writeScript(temp.path() / ".local/bin/plain", "", fs::perms(0644));
  EXPECT_THROW(HarnessSecurityPolicy::verifyTrustedExecutable(notExecutable, home), HarnessSecurityError);

  HarnessSecurityPolicy::setAdditionalTrustedRoots({temp.path().string()});
  EXPECT_NO_THROW(HarnessSecurityPolicy::verifyTrustedExecutable(outside, home + "/elsewhere"));
  HarnessSecurityPolicy::setAdditionalTrustedRoots({});
}

TEST(TrustCheck, LaunchRefusesBeforeStartingAnything) {
  TempFolder temp;
  const fs::path marker = temp.path() / "ran";
  const fs::path script = writeScript(temp.path() / "agent", "touch " + marker.string(), fs::perms(0755));
  EXPECT_THROW(ACPTransportLauncher::launch(script, {}, "/"), HarnessSecurityError);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(SanitizedEnvironment, HasExactlyTheSixEntries) {
  const auto env = HarnessSecurityPolicy::sanitizedEnvironment("/home/u");
  EXPECT_EQ(env.size(), 6u);
  EXPECT_EQ(env.at("HOME"), "/home/u");
  EXPECT_EQ(env.at("PATH"), "/home/u/.local/bin:/home/u/.pi/agent/bin:/usr/local/bin:/usr/bin:/bin");
}

TEST(Descendants, CountsTheWholeTreeWhileRunning) {
  auto lone = ACPTransportLauncher::launch("/bin/sleep", {"5"}, "/");
  EXPECT_EQ(lone->descendantCount(), 0);
  auto parent = ACPTransportLauncher::launch("/bin/sh", {"-c", "sleep 5 & (sleep 5 & wait) & echo up; wait"}, "/");
  char c;
  ASSERT_EQ(::read(parent->stdoutHandle()->fd(), &c, 1), 1);
  // sleep, the subshell and its sleep
  EXPECT_TRUE(waitUntil([&] { return parent->descendantCount() == 3; }, 3s)) << *parent->descendantCount();
  lone->terminateGracefully();
  parent->terminateGracefully();
  EXPECT_TRUE(waitUntil([&] { return !lone->descendantCount(); }, 3s));
  EXPECT_FALSE(ACPLaunchedTransport::fromPipes(::dup(0), ::dup(0), ::dup(0))->descendantCount());
}

TEST(Termination, ClosesInputThenEscalatesOnlyWhenNeeded) {
  // An agent that ends on end of input.
  auto polite = ACPTransportLauncher::launch("/bin/cat", {}, "/");
  const auto started = std::chrono::steady_clock::now();
  polite->terminateGracefully();
  polite->terminateGracefully();  // only the first call acts
  EXPECT_TRUE(waitUntil([&] { return !polite->isRunning(); }, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  // One that ignores SIGTERM is killed after the grace period, with its group.
  auto stubborn = ACPTransportLauncher::launch(
      "/bin/sh", {"-c", "trap '' TERM; sleep 30 & echo $!; wait; wait"}, "/");
  std::string line;
  char c;
  while (::read(stubborn->stdoutHandle()->fd(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);
  const auto begun = std::chrono::steady_clock::now();
  stubborn->terminateGracefully();  // returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 200ms);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(stubborn->isRunning());
  EXPECT_TRUE(waitUntil([&] { return !stubborn->isRunning(); }, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 1500ms);
  EXPECT_TRUE(waitUntil([&] { return ::kill(grandchild, 0) != 0; }, 2s));
}

}  // namespace
}  // namespace velinto::agents
