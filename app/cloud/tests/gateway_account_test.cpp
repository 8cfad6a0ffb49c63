// The gateway account snapshot (fake gateway account endpoint) and the account sign-in
// (a stand-in of the maker's account tool in a real pseudo-terminal).
#include <sys/stat.h>

#include <random>

#include "app/cloud/tests/cloud_test_fixture.hpp"

namespace velinto::cloud::test {
namespace {

TEST(GatewayAccountParse, IdentityRules) {
  const struct {
    std::string json;
    bool parses;
    std::optional<std::string> email;
    std::optional<std::string> profileURL;
  } cases[] = {
      {R"({"identity":{"name":"Ada","email":"a@x","role":"owner","slug":"ada"},"profile":{"url":"https://g/ada"}})", true,
       "a@x", "https://g/ada"},
      {R"({"identity":{"name":"Ada","email":7}})", true, std::nullopt, std::nullopt},
      {R"({"identity":{"name":"Ada"},"profile":{"url":"not a url with spaces"}})", true, std::nullopt, std::nullopt},
      {R"({"identity":{"name":""}})", false, std::nullopt, std::nullopt},
      {R"({"identity":{"name":5}})", false, std::nullopt, std::nullopt},
      {R"({"identity":"Ada"})", false, std::nullopt, std::nullopt},
      {R"([{"identity":{"name":"Ada"}}])", false, std::nullopt, std::nullopt},
      {"{", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = CloudAccountHost::parseAccountSnapshot(c.json);
    ASSERT_EQ(s.has_value(), c.parses) << c.json;
    if (!s) continue;
    EXPECT_EQ(s->name, "Ada");
    EXPECT_EQ(s->email, c.email) << c.json;
    EXPECT_EQ(s->profileURL, c.profileURL) << c.json;
    EXPECT_FALSE(s->enabled);
    EXPECT_EQ(s->spendUSD, std::nullopt);
  }
}

// Random and cut-off documents never crash the readers of outside answers.
TEST(GatewayAccountParse, RandomAndTruncatedInputs) {
  const std::vector<std::string> seeds = {
      R"({"schema_version":1,"state":"completed","identity":{"name":"Ada","email":"a@x"},"profile":{"url":"https://g/a"}})",
      R"({"organizations":[{"id":"o","name":"n","slug":"s","role":"r","walletScope":"w","balanceMicros":1,"balanceCredits":1,"members":[{"accountId":"a","email":"e","role":"r","joinedAt":1}],"tolvane":{"configured":true,"displayName":"d","gatewayUrl":"g","host":"h","hasMemberAccess":true}}]})",
      R"({"error":{"code":"c","message":"m"}})"};
  std::mt19937 random(17);
  for (int round = 0; round < 3000; ++round) {
    std::string text = seeds[round % seeds.size()];
    text.resize(random() % (text.size() + 1));
    for (int flips = random() % 4; flips > 0 && !text.empty(); --flips) text[random() % text.size()] = static_cast<char>(random());
    (void)CloudAccountHost::parseAccountSnapshot(text);
    try {
      (void)decodeOrganizations(text);
    } catch (const command::CommandFailure&) {
    }
    KestrumServiceError e(500, text, "Cloud service");
    EXPECT_FALSE(e.message().empty());
  }
}

class GatewayAccount : public CloudHostTest {
 protected:
  void storeGatewayKey(const std::string& key) {
    fs::create_directories(agentDir());
    ASSERT_TRUE(settings::VelintoKeychain::saveKey("tolvane", key, profile_.profileRoot()));
  }
  void refresh() {
    bool done = false;
    role_->refreshAccountSnapshot(profile_, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
  }
};

TEST_F(GatewayAccount, RefreshReadsTheCompletionAndReportsEachFailure) {
  const std::string good =
      R"({"schema_version":1,"state":"completed","identity":{"name":"Ada L","email":"ada@example.com","role":"owner"}})";
  cloud_.setGatewayAccount("gw-key", good);

  // No gateway credential: nothing to show, no error.
  refresh();
  EXPECT_EQ(role_->accountSnapshot(), std::nullopt);
  EXPECT_EQ(host_.accountError(), std::nullopt);

  storeGatewayKey("gw-key");
  refresh();
  ASSERT_TRUE(role_->accountSnapshot());
  EXPECT_EQ(role_->accountSnapshot()->role, std::optional<std::string>("owner"));
  EXPECT_EQ(role_->connectedAccountName(), std::optional<std::string>("Ada L"));
  const auto sent = cloud_.requests("/auth/install/account").back();
  EXPECT_EQ(sent.headers.at("authorization"), "Bearer gw-key");
  EXPECT_EQ(sent.body, "{}");

  const auto snapshot = role_->accountSnapshot();
  const struct {
    std::string document;
    int status;
    std::string error;
  } cases[] = {
      {R"({"schema_version":2,"state":"completed","identity":{"name":"A"}})", 200,
       "Account refresh: Account service returned an invalid completion."},
      {R"({"schema_version":1,"state":"pending","identity":{"name":"A"}})", 200,
       "Account refresh: Account service returned an invalid completion."},
      {R"({"schema_version":1,"state":"completed","identity":{"name":""}})", 200,
       "Account refresh: Account service returned an invalid completion."},
      {R"({"error":{"message":"Gateway maintenance."}})", 503, "Account refresh: Gateway maintenance."},
      {"{}", 500, "Account refresh: Account service returned HTTP 500."},
  };
  for (const auto& c : cases) {
    cloud_.setGatewayAccount("gw-key", c.document, c.status);
    refresh();
    EXPECT_EQ(host_.accountError(), std::optional<std::string>(c.error)) << c.document;
    EXPECT_EQ(role_->accountSnapshot(), snapshot) << "a failure keeps the last snapshot";
  }
  // A refused key is the service's refusal, shown with its sentence.
  storeGatewayKey("other-key");
  refresh();
  EXPECT_EQ(host_.accountError(), std::optional<std::string>("Account refresh: Unknown gateway key."));
}

TEST_F(GatewayAccount, CloudRefreshIsChainedAndStaleResultsAreDropped) {
  storeGatewayKey("gw-key");
  cloud_.setGatewayAccount("gw-key", R"({"schema_version":1,"state":"completed","identity":{"name":"Ada"}})");
  storeToken(cloud_.issueToken());
  refresh();
  EXPECT_TRUE(role_->cloudAccount()) << "a stored cloud session is refreshed after the gateway";
  EXPECT_EQ(role_->connectedAccountName(), std::optional<std::string>("Ada")) << "the gateway's name stays";

  // A refresh that answers after a profile switch changes nothing.
  cloud_.setDelay("/auth/install/account", 300ms);
  const int generation = role_->accountGeneration();
  role_->refreshAccountSnapshot(profile_);
  EXPECT_EQ(role_->accountGeneration(), generation + 1);
  host_.reprobeEcosystem(other_);
  settle(700ms);
  EXPECT_EQ(role_->accountSnapshot(), std::nullopt);
  EXPECT_EQ(role_->connectedAccountName(), std::optional<std::string>("ada@example.com"))
      << "the new profile shows the cloud account's e-mail, not the old profile's gateway name";
  // Not the active profile: not even the generation moves.
  const int later = role_->accountGeneration();
  role_->refreshAccountSnapshot(profile_);
  EXPECT_EQ(role_->accountGeneration(), later);
}

TEST_F(GatewayAccount, PiImportShowsTheImportedGatewayAccount) {
  storeGatewayKey("gw-key");
  cloud_.setGatewayAccount("gw-key", R"({"schema_version":1,"state":"completed","identity":{"name":"Imported"}})");
  const fs::path source = dir_.path() / "old-pi";
  fs::create_directories(source);
  base::testing::write_file(source / "auth.json", R"({"tolvane":{"type":"api_key","key":"gw-key"}})");
  host_.importExternalPiSetup(source, profile_);
  ASSERT_TRUE(runUntil([&] { return role_->accountSnapshot().has_value(); }));
  EXPECT_EQ(role_->connectedAccountName(), std::optional<std::string>("Imported"));
}

TEST_F(GatewayAccount, CachedSnapshotComesFromTheAgentFolder) {
  fs::create_directories(agentDir() / "account");
  base::testing::write_file(agentDir() / "account/account.json", R"({"identity":{"name":"Cached","slug":"c"}})");
  auto cached = CloudAccountHost::loadCachedAccountSnapshot(profile_.profileRoot());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->slug, std::optional<std::string>("c"));
  // A re-probe shows it.
  host_.reprobeEcosystem(profile_);
  ASSERT_TRUE(runUntil([&] { return role_->accountSnapshot().has_value(); }));
  EXPECT_EQ(role_->connectedAccountName(), std::optional<std::string>("Cached"));

  // Without a folder and PI_CODING_AGENT_DIR: the home folder's .pi/agent.
  const char* old = std::getenv("PI_CODING_AGENT_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("PI_CODING_AGENT_DIR");
  EXPECT_EQ(CloudAccountHost::loadCachedAccountSnapshot(std::nullopt), std::nullopt);
  fs::create_directories(dir_.path() / "home/.pi/agent/account");
  base::testing::write_file(dir_.path() / "home/.pi/agent/account/account.json", R"({"identity":{"name":"Home"}})");
  EXPECT_EQ(CloudAccountHost::loadCachedAccountSnapshot(std::string(""))->name, "Home");
  base::testing::write_file(dir_.path() / "home/.pi/agent/account/account.json", "[]");
  EXPECT_EQ(CloudAccountHost::loadCachedAccountSnapshot(std::nullopt), std::nullopt);
  if (saved) ::setenv("PI_CODING_AGENT_DIR", saved->c_str(), 1);
}

// The search path is worked out once per process, at its first use: a folder of this
// process goes on PATH before any test runs, and the account tool's stand-in goes there.
struct ToolFolder {
  ToolFolder() : path(fs::temp_directory_path() / ("velinto-account-tool-" + std::to_string(::getpid()))) {
    fs::create_directories(path);
    const char* old = std::getenv("PATH");
    ::setenv("PATH", (path.string() + ":" + (old ? old : "/usr/bin:/bin")).c_str(), 1);
  }
  ~ToolFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};
const ToolFolder toolFolder;

// The maker's account tool does not exist here: a shell script in its place records its
// arguments, writes the gateway credential the way the tool does, and exits.
TEST_F(GatewayAccount, AccountSignInRunsTheToolAndStoresItsCredential) {
  const fs::path& bin = toolFolder.path;
  fs::remove(bin / "kestrum-account");

  host_.startAccountSignIn(profile_);
  EXPECT_EQ(host_.setupPhase().kind, settings::SetupPhaseKind::failed);
  EXPECT_EQ(host_.setupPhase().message.rfind("Account sign-in could not start: Could not find kestrum-account in ", 0), 0u);

  const fs::path tool = bin / "kestrum-account";
  base::testing::write_file(tool,
                            "#!/bin/sh\n"
                            "printf '%s\\n' \"$@\" > \"$PI_CODING_AGENT_DIR/args\"\n"
                            "while [ ! -f \"$PI_CODING_AGENT_DIR/go\" ]; do sleep 0.05; done\n"
                            "printf '{\"tolvane\":{\"key\":\"gw-from-tool\"}}' > \"$PI_CODING_AGENT_DIR/auth.json\"\n"
                            "echo connected\n");
  ::chmod(tool.c_str(), 0755);
  fs::create_directories(agentDir());
  host_.startAccountSignIn(profile_);
  EXPECT_EQ(host_.setupPhase().kind, settings::SetupPhaseKind::running);
  ASSERT_TRUE(host_.setupRing());
  host_.startAccountSignIn(profile_);
  EXPECT_EQ(host_.setupPhase().message, "An account sign-in is already running.");
  ASSERT_TRUE(runUntil([&] { return fs::exists(agentDir() / "args"); }));
  base::testing::write_file(agentDir() / "go", "");
  ASSERT_TRUE(runUntil([&] { return host_.setupPhase().kind == settings::SetupPhaseKind::done; }));
  EXPECT_EQ(base::testing::read_file(agentDir() / "args"), "connect\n--new-key\n--application-consumer\n");
  EXPECT_EQ(host_.setupNotice(), std::optional<std::string>("Account sign-in finished for Acme."));
  EXPECT_EQ(settings::VelintoKeychain::loadAccount(*settings::VelintoKeychain::account("tolvane", profile_.profileRoot())),
            std::optional<std::string>("gw-from-tool"));
  host_.beginSignIn(profile_);  // the sheet opens again: the finished sign-in is forgotten
  EXPECT_EQ(host_.setupPhase().kind, settings::SetupPhaseKind::idle);
  EXPECT_EQ(host_.setupNotice(), std::nullopt);

  // The personal profile runs the tool with exactly "connect" and "--new-key".
  settings::OrganizationProfile personal = profileNamed("Personal", settings::OrganizationProfile::defaultPersonalId().str());
  host_.reprobeEcosystem(personal);
  fs::create_directories(*personal.agentDir);
  base::testing::write_file(fs::path(*personal.agentDir) / "go", "");
  host_.startAccountSignIn(personal);
  ASSERT_TRUE(runUntil([&] { return host_.setupPhase().kind != settings::SetupPhaseKind::running; }));
  EXPECT_EQ(base::testing::read_file(fs::path(*personal.agentDir) / "args"), "connect\n--new-key\n");
  fs::remove(tool);
}

}  // namespace
}  // namespace velinto::cloud::test
