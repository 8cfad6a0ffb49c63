// The setup runner: the installer fetched from a loopback fake of the onboarding host and
// run with /bin/sh in a real pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "app/command/command_failure.hpp"
#include "app/settings/account_host.hpp"
#include "app/settings/keychain.hpp"
#include "base/asio_executor.hpp"
#include "base/digest.hpp"
#include "base/http/server.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::settings {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SetupRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("GET", "/install.sh", [this](const base::http::Request&) {
      ++downloads_;
      std::lock_guard lock(mutex_);
      return base::http::Response::text(status_, script_);
    });
    auto port = server_.start();
    ASSERT_TRUE(port);
    url_ = "http://127.0.0.1:" + std::to_string(*port) + "/install.sh";
    VelintoKeychain::useStore(std::shared_ptr<SecretStore>(makeFileSecretStore(dir_.path() / "keys")));
    main_ = base::make_io_context_executor(io_);
    host_.setMainExecutor(main_.get());
    host_.setTerminalLauncher(makePtyLauncher());
    host_.setInstallerSource(InstallerSource{url_, std::nullopt});
    profile_.id = *base::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000002");
    profile_.name = "Acme";
    profile_.agentDir = (dir_.path() / "agent").string();
    fs::create_directories(dir_.path() / "agent");
    host_.reprobeEcosystem(profile_);
  }
  void TearDown() override { VelintoKeychain::useStore(nullptr); }

  void serve(int status, std::string script) {
    std::lock_guard lock(mutex_);
    status_ = status;
    script_ = std::move(script);
  }
  // Runs the main executor until the setup leaves the running phase.
  void runUntilSettled() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (host_.setupPhase().kind == SetupPhaseKind::running && std::chrono::steady_clock::now() < deadline) {
      io_.run_for(20ms);
      io_.restart();
    }
  }

  base::testing::ScopedTempDir dir_{"setup"};
  base::http::Server server_;
  std::string url_;
  std::mutex mutex_;
  int status_ = 200;
  std::string script_;
  std::atomic<int> downloads_{0};
  boost::asio::io_context io_;
  std::unique_ptr<base::Executor> main_;
  AccountHost host_;
  OrganizationProfile profile_;
};

TEST_F(SetupRunner, FailedInstallerKeepsItsLastLines) {
  serve(200, "for i in 1 2 3 4 5 6 7 8; do printf '\\033[1mline %s\\033[0m\\r\\n' $i; done; exit 3\n");
  host_.startSetup();
  host_.startSetup();  // a second start while running changes nothing
  EXPECT_EQ(host_.setupProfile(), profile_);
  EXPECT_TRUE(host_.setupRunsInstaller());
  runUntilSettled();
  EXPECT_EQ(downloads_.load(), 1);
  EXPECT_EQ(host_.setupPhase().kind, SetupPhaseKind::failed);
  EXPECT_EQ(host_.setupNotice(), "Setup for Acme did not complete (exit 3).");
  EXPECT_EQ(host_.setupOutput(), "line 3\nline 4\nline 5\nline 6\nline 7\nline 8");
  EXPECT_EQ(host_.setupRing(), nullptr);
  EXPECT_FALSE(host_.setupProfile());
  ASSERT_TRUE(host_.installerDigest());
  EXPECT_EQ(*host_.installerDigest(), base::digest::sha256(script_));
}

TEST_F(SetupRunner, SuccessStoresTheGatewayCredential) {
  const std::string auth = (dir_.path() / "agent" / "auth.json").string();
  serve(200, "[ \"$KESTRUM_SKIP_ZUZI\" = 1 ] || exit 9\nprintf '{\"tolvane\":{\"key\":\"tv-key\"}}' > '" + auth + "'\n");
  host_.startSetup(profile_);
  runUntilSettled();
  EXPECT_EQ(host_.setupPhase().kind, SetupPhaseKind::done) << host_.setupPhase().message;
  EXPECT_EQ(host_.setupNotice(), "Setup finished for Acme.");
  EXPECT_EQ(VelintoKeychain::loadAccount(*VelintoKeychain::account("tolvane", profile_.profileRoot())), "tv-key");

  serve(200, "exit 0\n");  // no credential written this time
  fs::remove(auth);
  host_.startSetup(profile_);
  runUntilSettled();
  EXPECT_EQ(host_.setupPhase().kind, SetupPhaseKind::failed);
  EXPECT_EQ(host_.accountError(), "Account sign-in completed, but The account producer did not write its Tolvane credential.");
}

TEST_F(SetupRunner, DownloadRefusals) {
  serve(404, "missing");
  host_.startSetup();
  runUntilSettled();
  EXPECT_EQ(host_.setupPhase(), (SetupPhase{SetupPhaseKind::failed, "The Kestrum installer could not be downloaded."}));
  EXPECT_EQ(host_.setupRing(), nullptr);

  serve(200, "");
  host_.startSetup();
  runUntilSettled();
  EXPECT_EQ(host_.setupPhase().message, "The Kestrum installer could not be downloaded.");

  serve(200, "echo pinned\n");
  host_.setInstallerSource(InstallerSource{url_, std::string(64, '0')});
  host_.startSetup();
  runUntilSettled();
  EXPECT_EQ(host_.setupPhase().message.rfind("The Kestrum installer does not match its pinned digest (got sha256:", 0), 0u)
      << host_.setupPhase().message;

  EXPECT_NO_THROW(fetchInstallerScript({url_, base::digest::sha256("echo pinned\n")}));
  for (const char* refused : {"http://example.com/install.sh", "ftp://127.0.0.1/install.sh", "file:///etc/passwd"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(fetchInstallerScript({refused, std::nullopt}), command::CommandFailure);
  }
  serve(200, std::string(kInstallerSizeLimit + 10, '#'));
  try {
    fetchInstallerScript({url_, std::nullopt});
    FAIL();
  } catch (const command::CommandFailure& f) {
    EXPECT_EQ(f.message(), "The Kestrum installer is larger than 1 MiB; it was not run.");
  }
}

TEST_F(SetupRunner, ProfileSwitchDuringTheRunEndsIdle) {
  serve(200, "sleep 0.5; exit 0\n");
  host_.startSetup();
  auto other = profile_;
  other.name = "Other";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!host_.setupRing() && std::chrono::steady_clock::now() < deadline) {
    io_.run_for(10ms);
    io_.restart();
  }
  host_.reprobeEcosystem(other);
  runUntilSettled();
  while (host_.setupProfile() && std::chrono::steady_clock::now() < deadline) {
    io_.run_for(20ms);
    io_.restart();
  }
  EXPECT_EQ(host_.setupPhase().kind, SetupPhaseKind::idle);
  EXPECT_EQ(host_.setupNotice(), "Setup finished for Acme.");
}

TEST(OutputTail, CleansEscapesAndKeepsTheLastLines) {
  EXPECT_EQ(outputTail("a\r\nprogress 10%\rprogress 100%\n\x1b]0;title\x07\x1b[31mred\x1b[0m\n\n", 6),
            "a\nprogress 100%\nred");
  EXPECT_EQ(outputTail("\n \n", 6), std::nullopt);
  EXPECT_EQ(outputTail("1\n2\n3\n", 2), "2\n3");
}

}  // namespace
}  // namespace velinto::settings
