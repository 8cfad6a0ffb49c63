// Cloud sign-in, account refresh, expired sessions, sign-out and credit checkout against
// the loopback fake cloud.
#include "app/cloud/tests/cloud_test_fixture.hpp"
#include "app/command/agent_environment.hpp"
#include "app/native/runtime/credentials.hpp"

namespace velinto::cloud::test {
namespace {

class CloudSignIn : public CloudHostTest {};

TEST_F(CloudSignIn, BrowserApprovalStoresOneSessionAndFetchesTheAccount) {
  // A per-profile cloud key from an earlier setup gives way to the shared session.
  fs::create_directories(agentDir());
  ASSERT_TRUE(settings::VelintoKeychain::saveKey("kestrum-cloud", "old-profile-key", profile_.profileRoot()));

  role_->startCloudSignIn(profile_, std::nullopt);
  EXPECT_TRUE(role_->cloudSignInPending());
  EXPECT_TRUE(role_->cloudSignInAttempt());
  ASSERT_TRUE(runUntil([&] { return !role_->cloudSignInPending(); }));

  ASSERT_EQ(cloud_.issuedTokens().size(), 1u);
  EXPECT_EQ(storedToken(), cloud_.issuedTokens()[0]);
  const fs::path mirror = dir_.path() / "home/.config/kestrum-cloud/shared-cloud-session.token";
  EXPECT_EQ(base::testing::read_file(mirror), cloud_.issuedTokens()[0] + "\n");
  EXPECT_EQ(settings::VelintoKeychain::loadAccount(*settings::VelintoKeychain::account("kestrum-cloud", profile_.profileRoot())),
            std::nullopt);
  ASSERT_EQ(browser_->opened().size(), 1u);
  EXPECT_EQ(browser_->opened()[0], cloud_.origin() + "/authorize?request=" + cloud_.lastRequestId());

  EXPECT_EQ(role_->cloudStatusNotice(), std::optional<std::string>("Cloud account and credits connected."));
  EXPECT_EQ(role_->cloudError(), std::nullopt);
  ASSERT_TRUE(role_->cloudAccount());
  EXPECT_EQ(role_->cloudAccount()->email, "ada@example.com");
  EXPECT_EQ(role_->connectedAccountName(), std::optional<std::string>("ada@example.com"));
  EXPECT_EQ(role_->cloudSignInAttempt(), std::nullopt);
  EXPECT_EQ(host_.setupPhase().kind, settings::SetupPhaseKind::done);
  EXPECT_TRUE(fs::is_directory(agentDir() / "sessions")) << "the profile's agent folder is seeded";
  EXPECT_FALSE(team_->calls.empty()) << "the team model hears of the organisations";
  // Agent children that get the cloud session get this one.
  EXPECT_EQ(command::agentEnvironment(profile_.profileRoot(), {.includeCloudToken = true}).at("KESTRUM_CLOUD_TOKEN"),
            cloud_.issuedTokens()[0]);
  EXPECT_EQ(command::agentEnvironment(profile_.profileRoot(), {}).count("KESTRUM_CLOUD_TOKEN"), 0u);
  // And the native runtime's "kestrum-cloud" provider speaks with it.
  EXPECT_EQ(native::NativeSessionRuntime::resolveStoredAPIKey("kestrum-cloud", profile_.profileRoot(), std::nullopt),
            cloud_.issuedTokens()[0]);
}

// A store that refuses every write, as a locked keyring does.
class RefusingStore : public settings::SecretStore {
 public:
  const char* kind() const override { return "file"; }
  std::pair<std::int32_t, std::optional<std::string>> copy(const std::string&) override {
    return {settings::kKeychainItemNotFound, std::nullopt};
  }
  std::int32_t update(const std::string&, const std::string&) override { return settings::kKeychainNotAvailable; }
  std::int32_t add(const std::string&, const std::string&) override { return settings::kKeychainNotAvailable; }
  std::int32_t remove(const std::string&) override { return settings::kKeychainItemNotFound; }
};

TEST_F(CloudSignIn, SessionThatCannotBeStoredFailsTheAttempt) {
  KestrumAccountStore::useKeychain(std::make_shared<RefusingStore>());
  ::setenv("APP_SANDBOX_CONTAINER_ID", "test", 1);  // and no mirror file either
  fs::create_directories(agentDir());
  ASSERT_TRUE(settings::VelintoKeychain::saveKey("kestrum-cloud", "profile-key", profile_.profileRoot()));
  role_->startCloudSignIn(profile_, std::nullopt);
  ASSERT_TRUE(runUntil([&] { return !role_->cloudSignInPending(); }));
  ::unsetenv("APP_SANDBOX_CONTAINER_ID");
  EXPECT_EQ(role_->cloudError(), std::optional<std::string>("Could not store Cloud session in macOS Keychain."));
  EXPECT_EQ(role_->cloudStatusNotice(),
            std::optional<std::string>("Confirm Authorize Velinto in your browser to connect your account and credits."));
  EXPECT_TRUE(cloud_.requests("/api/zantheric/account").empty()) << "no refresh runs";
  EXPECT_EQ(settings::VelintoKeychain::loadAccount(*settings::VelintoKeychain::account("kestrum-cloud", profile_.profileRoot())),
            std::optional<std::string>("profile-key"))
      << "the profile's own cloud key is left alone";
}

TEST_F(CloudSignIn, EmailedLinkPathAndBlankAddresses) {
  browser_->approveWhenOpened(false);
  role_->startCloudSignIn(profile_, std::string("  ada@example.com \n"));
  ASSERT_TRUE(runUntil([&] { return role_->cloudStatusNotice().has_value(); }));
  EXPECT_EQ(role_->cloudStatusNotice(),
            std::optional<std::string>("Sign-in link sent to ada@example.com. Open the link and click Authorize Velinto."));
  EXPECT_TRUE(browser_->opened().empty());
  const auto mailed = cloud_.requests("/api/zantheric/email");
  ASSERT_EQ(mailed.size(), 1u);
  EXPECT_NE(mailed[0].body.find("\"handoffId\":\"" + cloud_.lastRequestId() + "\""), std::string::npos);
  cloud_.approveAll();  // the user opens the mailed link
  ASSERT_TRUE(runUntil([&] { return !role_->cloudSignInPending(); }));
  EXPECT_TRUE(storedToken());

  // Only spaces and line breaks: the browser path.
  role_->startCloudSignIn(profile_, std::string(" \n\t"));
  ASSERT_TRUE(runUntil([&] { return !role_->cloudSignInPending(); }));
  EXPECT_EQ(browser_->opened().size(), 1u);
  EXPECT_EQ(cloud_.requests("/api/zantheric/email").size(), 1u);
}

TEST_F(CloudSignIn, ExpiredHandoffTimesOut) {
  browser_->approveWhenOpened(false);
  cloud_.setHandoffLifetime(-1000ms);  // already over when it reaches the app
  role_->startCloudSignIn(profile_, std::nullopt);
  ASSERT_TRUE(runUntil([&] { return !role_->cloudSignInPending(); }));
  EXPECT_EQ(role_->cloudError(), std::optional<std::string>("Cloud sign-in timed out. Start again when ready."));
  EXPECT_EQ(cloud_.claimCount(), 0) << "no claim after the expiry";

  cloud_.setHandoffLifetime(400ms);  // never approved: claims until it is over
  role_->startCloudSignIn(profile_, std::nullopt);
  EXPECT_EQ(role_->cloudError(), std::nullopt) << "a new attempt clears the last error";
  ASSERT_TRUE(runUntil([&] { return !role_->cloudSignInPending(); }));
  EXPECT_EQ(role_->cloudError(), std::optional<std::string>("Cloud sign-in timed out. Start again when ready."));
  EXPECT_GT(cloud_.claimCount(), 1);
  EXPECT_EQ(storedToken(), std::nullopt);
}

TEST_F(CloudSignIn, OnlyTheLatestAttemptCounts) {
  browser_->approveWhenOpened(false);
  role_->startCloudSignIn(profile_, std::nullopt);
  ASSERT_TRUE(runUntil([&] { return browser_->opened().size() == 1; }));
  const std::string first = cloud_.lastRequestId();
  role_->startCloudSignIn(profile_, std::nullopt);
  ASSERT_TRUE(runUntil([&] { return browser_->opened().size() == 2; }));
  ASSERT_NE(cloud_.lastRequestId(), first);
  cloud_.approveAll();  // both hand-offs are approved; the first attempt no longer claims
  ASSERT_TRUE(runUntil([&] { return !role_->cloudSignInPending(); }));
  settle();
  EXPECT_EQ(cloud_.issuedTokens().size(), 1u);
  EXPECT_EQ(storedToken(), cloud_.issuedTokens().at(0));
}

TEST_F(CloudSignIn, CancelAndProfileSwitchDropTheAttempt) {
  browser_->approveWhenOpened(false);
  role_->setClaimInterval(10s);  // the cancel must wake the wait
  role_->startCloudSignIn(profile_, std::nullopt);
  ASSERT_TRUE(runUntil([&] { return role_->cloudStatusNotice().has_value(); }));
  const auto started = std::chrono::steady_clock::now();
  role_->cancelCloudSignIn();
  EXPECT_FALSE(role_->cloudSignInPending());
  EXPECT_EQ(role_->cloudStatusNotice(), std::nullopt);
  EXPECT_EQ(role_->cloudSignInAttempt(), std::nullopt);
  settle();
  EXPECT_EQ(cloud_.claimCount(), 0);

  role_->setClaimInterval(40ms);
  cloud_.setDelay("handoff", 300ms);
  role_->startCloudSignIn(profile_, std::nullopt);
  host_.reprobeEcosystem(other_);  // the user switches profile while the cloud answers
  EXPECT_FALSE(role_->cloudSignInPending());
  cloud_.approveAll();
  settle(800ms);
  EXPECT_EQ(storedToken(), std::nullopt);
  EXPECT_TRUE(browser_->opened().size() == 1) << "the dropped attempt opens no page";
  EXPECT_EQ(role_->cloudError(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // A call for a profile that is not the active one changes nothing.
  role_->startCloudSignIn(profile_, std::nullopt);
  EXPECT_FALSE(role_->cloudSignInPending());
}

class CloudSession : public CloudHostTest {};

TEST_F(CloudSession, RefreshWithoutTokenAsksNothing) {
  role_->refreshCloudAccount(profile_, nullptr, std::nullopt, std::nullopt);
  settle();
  EXPECT_EQ(role_->cloudAccount(), std::nullopt);
  EXPECT_EQ(role_->cloudError(), std::nullopt);
  EXPECT_TRUE(cloud_.requests("/api/zantheric/account").empty());
}

TEST_F(CloudSession, RefusedTokenEndsTheSessionOnlyWhenStillStored) {
  storeToken(cloud_.issueToken());
  bool refreshed = false;
  role_->refreshCloudAccount(profile_, nullptr, std::nullopt, std::nullopt, [&] { refreshed = true; });
  ASSERT_TRUE(runUntil([&] { return refreshed; }));
  ASSERT_TRUE(role_->cloudAccount());

  // A refusal of a token that a newer sign-in replaced removes nothing.
  role_->endExpiredCloudSession(profile_, std::string(43, 'q'));
  EXPECT_TRUE(storedToken());
  EXPECT_TRUE(role_->cloudAccount());

  cloud_.revokeAll();
  refreshed = false;
  role_->refreshCloudAccount(profile_, nullptr, std::nullopt, std::nullopt, [&] { refreshed = true; });
  ASSERT_TRUE(runUntil([&] { return refreshed; }));
  EXPECT_EQ(storedToken(), std::nullopt);
  EXPECT_EQ(role_->cloudAccount(), std::nullopt);
  EXPECT_EQ(role_->cloudError(), std::optional<std::string>("Your cloud.kestrum.com session ended. Sign in again."));
}

TEST_F(CloudSession, OtherAccountFailuresKeepTheLastSnapshot) {
  storeToken(cloud_.issueToken());
  bool refreshed = false;
  role_->refreshCloudAccount(profile_, nullptr, std::nullopt, std::nullopt, [&] { refreshed = true; });
  ASSERT_TRUE(runUntil([&] { return refreshed; }));
  const auto snapshot = role_->cloudAccount();
  ASSERT_TRUE(snapshot);
  cloud_.setAccountStatus(503);
  refreshed = false;
  role_->refreshCloudAccount(profile_, nullptr, std::nullopt, std::nullopt, [&] { refreshed = true; });
  ASSERT_TRUE(runUntil([&] { return refreshed; }));
  EXPECT_EQ(role_->cloudAccount(), snapshot);
  EXPECT_EQ(role_->cloudError(), std::optional<std::string>("The account service is down."));
  EXPECT_TRUE(storedToken());
}

TEST_F(CloudSession, SignOutIsLocalFirstAndTellsTheCloudAfterwards) {
  const std::string token = cloud_.issueToken();
  storeToken(token);
  fs::create_directories(agentDir());
  base::testing::write_file(agentDir() / "models.json",
                            R"({"providers":{"tolvane-org-acme":{"baseUrl":"x"},"tolvane-gateway":{"baseUrl":"y"}}})");
  ASSERT_TRUE(settings::VelintoKeychain::saveKey("tolvane-org-acme", "org-key", profile_.profileRoot()));
  role_->signOutCloud(profile_);
  EXPECT_EQ(storedToken(), std::nullopt);
  EXPECT_EQ(role_->cloudStatusNotice(), std::optional<std::string>("Signed out of Cloud account."));
  EXPECT_EQ(role_->cloudAccount(), std::nullopt);
  const std::string models = base::testing::read_file(agentDir() / "models.json");
  EXPECT_EQ(models.find("tolvane-org-acme"), std::string::npos);
  EXPECT_NE(models.find("tolvane-gateway"), std::string::npos);
  EXPECT_EQ(settings::VelintoKeychain::loadAccount(*settings::VelintoKeychain::account("tolvane-org-acme", profile_.profileRoot())),
            std::nullopt);
  ASSERT_FALSE(team_->calls.empty());
  EXPECT_EQ(team_->calls.back(), 0u);
  ASSERT_TRUE(runUntil([&] { return cloud_.requests("/api/zantheric/logout").size() == 1; }));
  EXPECT_EQ(cloud_.requests("/api/zantheric/logout")[0].headers.at("authorization"), "Bearer " + token);

  // Signed out already: still a clean local state, and no cloud call.
  role_->signOutCloud(profile_);
  settle();
  EXPECT_EQ(cloud_.requests("/api/zantheric/logout").size(), 1u);
  EXPECT_EQ(role_->cloudStatusNotice(), std::optional<std::string>("Signed out of Cloud account."));
}

class CloudCheckout : public CloudHostTest {};

TEST_F(CloudCheckout, RetriesKeepTheRequestIdUntilThePageOpens) {
  role_->startCloudCheckout(2500, profile_);
  EXPECT_EQ(role_->cloudError(), std::optional<std::string>("Sign in to your Cloud account before purchasing credits."));
  EXPECT_FALSE(role_->cloudCheckoutPending());
  EXPECT_EQ(role_->pendingCheckout(), std::nullopt);

  storeToken(cloud_.issueToken());
  cloud_.setCheckoutStatus(503);
  role_->startCloudCheckout(2500, profile_);
  EXPECT_TRUE(role_->cloudCheckoutPending());
  EXPECT_EQ(role_->cloudStatusNotice(), std::optional<std::string>("Opening Stripe Checkout..."));
  role_->startCloudCheckout(2500, profile_);  // a second click while in flight is ignored
  ASSERT_TRUE(runUntil([&] { return !role_->cloudCheckoutPending(); }));
  EXPECT_EQ(role_->cloudError(), std::optional<std::string>("Checkout is unavailable right now."));
  EXPECT_EQ(role_->cloudStatusNotice(), std::nullopt);
  ASSERT_TRUE(role_->pendingCheckout());
  const std::string firstId = role_->pendingCheckout()->requestId;
  EXPECT_EQ(firstId.size(), 36u);

  role_->startCloudCheckout(2500, profile_);
  ASSERT_TRUE(runUntil([&] { return !role_->cloudCheckoutPending(); }));
  role_->startCloudCheckout(1000, profile_);
  ASSERT_TRUE(runUntil([&] { return !role_->cloudCheckoutPending(); }));
  auto sent = cloud_.requests("/api/zantheric/checkout");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].body.find(firstId), std::string::npos);
  EXPECT_NE(sent[1].body.find(firstId), std::string::npos) << "the retry of the same pack reuses its id";
  EXPECT_EQ(sent[2].body.find(firstId), std::string::npos) << "another pack gets a new id";
  const std::string secondId = role_->pendingCheckout()->requestId;

  cloud_.setCheckoutStatus(0);
  role_->startCloudCheckout(1000, profile_);
  ASSERT_TRUE(runUntil([&] { return !role_->cloudCheckoutPending(); }));
  EXPECT_NE(cloud_.requests("/api/zantheric/checkout").back().body.find(secondId), std::string::npos);
  EXPECT_EQ(role_->pendingCheckout(), std::nullopt);
  EXPECT_EQ(role_->cloudStatusNotice(), std::optional<std::string>("Complete payment in Stripe, then click Refresh."));
  EXPECT_EQ(role_->cloudError(), std::nullopt);
  ASSERT_EQ(browser_->opened().size(), 1u);
  EXPECT_EQ(browser_->opened()[0].rfind("https://checkout.stripe.com/", 0), 0u);
}

TEST_F(CloudCheckout, RefusedSessionAndProfileSwitch) {
  storeToken(std::string(43, 'u'));  // a token the cloud never issued
  role_->startCloudCheckout(5000, profile_);
  ASSERT_TRUE(runUntil([&] { return !role_->cloudCheckoutPending(); }));
  EXPECT_EQ(storedToken(), std::nullopt);
  EXPECT_EQ(role_->cloudError(), std::optional<std::string>("Your cloud.kestrum.com session ended. Sign in again."));

  storeToken(cloud_.issueToken());
  cloud_.setDelay("checkout", 300ms);
  role_->startCloudCheckout(5000, profile_);
  host_.reprobeEcosystem(other_);
  EXPECT_FALSE(role_->cloudCheckoutPending());
  EXPECT_EQ(role_->pendingCheckout(), std::nullopt);
  settle(800ms);
  EXPECT_TRUE(browser_->opened().empty());
  EXPECT_EQ(role_->cloudError(), std::nullopt);
  EXPECT_EQ(role_->cloudStatusNotice(), std::nullopt);
  role_->startCloudCheckout(5000, profile_);  // not the active profile: nothing at all
  EXPECT_FALSE(role_->cloudCheckoutPending());
}

}  // namespace
}  // namespace velinto::cloud::test
