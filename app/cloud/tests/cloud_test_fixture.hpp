// The fixture of the cloud account role's tests: a temporary home and agent folder, the
// Keychain layer's file store, the loopback fake cloud, a main executor run by the test,
// and a browser that records the pages it was asked to open (and can approve a sign-in
// the way a user's click does).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <mutex>

#include "app/cloud/account_store.hpp"
#include "app/cloud/cloud_account_host.hpp"
#include "app/cloud/cloud_client.hpp"
#include "app/settings/keychain.hpp"
#include "base/asio_executor.hpp"
#include "base/http/client.hpp"
#include "base/tests/test_support.hpp"
#include "testing/fake-cloud/fake_cloud.hpp"

namespace velinto::cloud::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecordingBrowser : public BrowserOpener {
 public:
  explicit RecordingBrowser(std::string origin) : origin_(std::move(origin)) {}
  void open(const std::string& url) override {
    std::string target;
    {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
      if (!approve_ || url.rfind(origin_, 0) != 0) return;
      target = url.substr(origin_.size());
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(origin_.substr(origin_.rfind(':') + 1)));
    base::http::Client user("127.0.0.1", port);
    (void)user.get(target);  // the user clicks Authorize
  }
  void approveWhenOpened(bool approve) {
    std::lock_guard lock(mutex_);
    approve_ = approve;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::string origin_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  bool approve_ = true;
};

class RecordingTeam : public TeamSink {
 public:
  void syncCloudOrganizations(const std::vector<KestrumCloudOrganization>& organizations,
                              const std::optional<std::vector<KestrumCloudInvitation>>&, bool) override {
    calls.push_back(organizations.size());
  }
  std::vector<std::size_t> calls;
};

class CloudHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) oldHome_ = home;
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
    ::setenv("KESTRUM_CLOUD_ORIGIN", cloud_.origin().c_str(), 1);
    fs::create_directories(dir_.path() / "home");
    settings::VelintoKeychain::useStore(std::shared_ptr<settings::SecretStore>(settings::makeFileSecretStore(dir_.path() / "keys")));
    KestrumAccountStore::useKeychain(settings::makeFileSecretStore(dir_.path() / "cloud-keys"));
    main_ = base::make_io_context_executor(io_);
    host_.setMainExecutor(main_.get());
    host_.setTerminalLauncher(settings::makePtyLauncher());
    role_ = std::make_unique<CloudAccountHost>(host_, *main_);
    browser_ = std::make_shared<RecordingBrowser>(cloud_.origin());
    role_->setBrowserOpener(browser_);
    role_->setBoundTeam(team_);
    role_->setClaimInterval(40ms);
    role_->setGatewayAccountOrigin(cloud_.origin());
    profile_ = profileNamed("Acme", "aaaaaaaa-0000-4000-8000-000000000002");
    other_ = profileNamed("Other", "aaaaaaaa-0000-4000-8000-000000000003");
    host_.reprobeEcosystem(profile_);
    settle();
  }
  void TearDown() override {
    role_.reset();
    settings::VelintoKeychain::useStore(nullptr);
    KestrumAccountStore::useKeychain(nullptr);
    ::unsetenv("KESTRUM_CLOUD_ORIGIN");
    ::setenv("HOME", oldHome_.c_str(), 1);
  }

  settings::OrganizationProfile profileNamed(const std::string& name, const std::string& id) {
    settings::OrganizationProfile p;
    p.id = *base::Uuid::parse(id);
    p.name = name;
    p.agentDir = (dir_.path() / ("agent-" + name)).string();
    return p;
  }
  fs::path agentDir() const { return *profile_.agentDir; }

  // Runs the main executor until `done` holds (or 15 s pass).
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.run_for(10ms);
      io_.restart();
    }
    return done();
  }
  // Runs the main executor for a while: work in flight settles.
  void settle(std::chrono::milliseconds span = 300ms) {
    runUntil([] { return false; }, span);
  }
  std::optional<std::string> storedToken() { return KestrumAccountStore::loadToken(KestrumAccountStore::sharedAccountKey); }
  void storeToken(const std::string& token) {
    ASSERT_TRUE(KestrumAccountStore::saveToken(token, KestrumAccountStore::sharedAccountKey));
  }

  base::testing::ScopedTempDir dir_{"cloud-host"};
  std::string oldHome_;
  testing::FakeCloud cloud_;
  boost::asio::io_context io_;
  std::unique_ptr<base::Executor> main_;
  settings::AccountHost host_;
  std::unique_ptr<CloudAccountHost> role_;
  std::shared_ptr<RecordingBrowser> browser_;
  std::shared_ptr<RecordingTeam> team_ = std::make_shared<RecordingTeam>();
  settings::OrganizationProfile profile_, other_;
};

}  // namespace velinto::cloud::test
