// Organisation gateways published as Pi providers, against the fake cloud and its gateways.
#include <boost/json.hpp>

#include "app/cloud/tests/cloud_test_fixture.hpp"

namespace velinto::cloud::test {
namespace {
namespace json = boost::json;

TEST(OrganizationProviderId, SlugIsCleanedOrTheIdStandsIn) {
  const struct {
    std::string slug, orgId, expected;
  } cases[] = {
      {"Acme Corp!!", "x", "tolvane-org-acme-corp"},
      {"--", "9F2C41AB-77D0", "tolvane-org-9f2c41ab"},
      {"", "9F2C41AB-77D0", "tolvane-org-9f2c41ab"},
      {"\xc3\x9c" "ber Team", "x", "tolvane-org-ber-team"},
      {"a..b__c", "x", "tolvane-org-a-b-c"},
      {"../../etc", "x", "tolvane-org-etc"},
      {"", "ab", "tolvane-org-ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(CloudAccountHost::organizationProviderId(c.slug, c.orgId), c.expected) << c.slug;
}

class OrganizationGateways : public CloudHostTest {
 protected:
  void SetUp() override {
    CloudHostTest::SetUp();
    token_ = cloud_.issueToken();
    subscription_ = host_.onReprobed([this](bool) { ++reprobes_; });
  }
  json::object read(const char* name) { return json::parse(base::testing::read_file(agentDir() / name)).as_object(); }
  json::object providers() { return read("models.json").at("providers").as_object(); }
  std::optional<std::string> key(const std::string& provider) {
    return settings::VelintoKeychain::loadAccount(*settings::VelintoKeychain::account(provider, profile_.profileRoot()));
  }
  std::vector<KestrumCloudOrganization> listed() { return KestrumCloudClient::shared().listOrganizationsAndInvitations(token_).organizations; }
  void sync() {
    bool done = false;
    role_->syncOrganizationTolvaneGateways(token_, listed(), profile_, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
  }

  std::string token_;
  int reprobes_ = 0;
  base::Subscription subscription_;
};

TEST_F(OrganizationGateways, QualifyingOrganisationsBecomeProvidersAndTheRestArePruned) {
  fs::create_directories(agentDir());
  // What the profile had: another provider, the connect-link gateway, and gateways of two
  // organisations that no longer qualify, each with its key; the default points at one.
  base::testing::write_file(agentDir() / "models.json", R"({"keep":1,"providers":{
      "openai":{"baseUrl":"https://api.openai.com/v1"},
      "tolvane-gateway":{"baseUrl":"http://g/v1"},
      "tolvane-org-gone":{"baseUrl":"http://old/v1"},
      "tolvane-org-locked":{"baseUrl":"http://old/v1","custom":"x"}}})");
  base::testing::write_file(agentDir() / "settings.json", R"({"defaultProvider":"tolvane-org-gone","defaultModel":"m","theme":"dark"})");
  ASSERT_TRUE(settings::VelintoKeychain::saveKey("tolvane-org-gone", "old", profile_.profileRoot()));
  ASSERT_TRUE(settings::VelintoKeychain::saveKey("tolvane-org-locked", "old", profile_.profileRoot()));
  cloud_.setOrganizations({
      {.id = "o1", .name = "Acme", .slug = "Acme Corp!!", .apiKey = "k1", .models = {"x", "kestrum-chat", "balanced"}},
      {.id = "o2", .name = "Bare", .slug = "bare", .apiKey = "k2", .models = {}},
      {.id = "o3", .name = "Locked", .slug = "locked", .hasMemberAccess = false, .apiKey = "k3", .models = {"m"}},
      {.id = "o4", .name = "Gone", .slug = "gone", .apiKey = "k4", .models = {"m"}, .connectStatus = 403},
  });
  sync();

  const json::object p = providers();
  EXPECT_TRUE(p.contains("openai"));
  EXPECT_TRUE(p.contains("tolvane-gateway"));
  EXPECT_FALSE(p.contains("tolvane-org-gone")) << "refused by the cloud: pruned";
  EXPECT_FALSE(p.contains("tolvane-org-locked")) << "no member access: pruned";
  EXPECT_EQ(key("tolvane-org-gone"), std::nullopt);
  EXPECT_EQ(key("tolvane-org-locked"), std::nullopt);
  EXPECT_EQ(read("models.json").at("keep"), 1);

  const json::object acme = p.at("tolvane-org-acme-corp").as_object();
  EXPECT_EQ(acme.at("baseUrl"), json::value(cloud_.origin() + "/gateway/o1/v1"));
  EXPECT_EQ(acme.at("api"), "openai-completions");
  EXPECT_EQ(acme.at("displayName"), "Acme Tolvane");
  EXPECT_EQ(acme.at("orgName"), "Acme");
  EXPECT_EQ(acme.at("orgId"), "o1");
  EXPECT_EQ(acme.at("models"), json::parse(R"([{"id":"x","name":"x","reasoning":true},
      {"id":"kestrum-chat","name":"kestrum-chat","reasoning":true},{"id":"balanced","name":"balanced","reasoning":true}])"));
  EXPECT_EQ(p.at("tolvane-org-bare").at("models"), json::parse(R"([{"id":"balanced","name":"balanced","reasoning":true},
      {"id":"fast","name":"fast","reasoning":true},{"id":"deep","name":"deep","reasoning":true}])"))
      << "a gateway that lists nothing gets the fallback models";
  EXPECT_EQ(key("tolvane-org-acme-corp"), std::optional<std::string>("k1"));
  EXPECT_EQ(key("tolvane-org-bare"), std::optional<std::string>("k2"));
  EXPECT_FALSE(base::testing::read_file(agentDir() / "models.json").find("k1") != std::string::npos)
      << "keys stay in the Keychain";

  // The default pointed at a pruned gateway: the first published one takes over, with the
  // preferred model of its list.
  const json::object s = read("settings.json");
  EXPECT_EQ(s.at("defaultProvider"), "tolvane-org-acme-corp");
  EXPECT_EQ(s.at("defaultModel"), "balanced");
  EXPECT_EQ(s.at("theme"), "dark");
  EXPECT_GT(reprobes_, 0);

  // The same cloud data again: no file changes and no re-probe.
  const std::string models = base::testing::read_file(agentDir() / "models.json");
  const std::string settingsText = base::testing::read_file(agentDir() / "settings.json");
  const auto modified = fs::last_write_time(agentDir() / "models.json");
  reprobes_ = 0;
  sync();
  EXPECT_EQ(base::testing::read_file(agentDir() / "models.json"), models);
  EXPECT_EQ(base::testing::read_file(agentDir() / "settings.json"), settingsText);
  EXPECT_EQ(fs::last_write_time(agentDir() / "models.json"), modified);
  EXPECT_EQ(reprobes_, 0);
}

TEST_F(OrganizationGateways, AnUnreachableCloudTakesNothingAway) {
  cloud_.setOrganizations({{.id = "o1", .name = "Acme", .slug = "acme", .apiKey = "k1", .models = {"m"}}});
  sync();
  ASSERT_TRUE(providers().contains("tolvane-org-acme"));
  // The cloud's connect fails with a server error: a passing outage, not an answer.
  cloud_.setOrganizations({{.id = "o1", .name = "Acme", .slug = "acme", .apiKey = "k1", .models = {"m"}, .connectStatus = 503}});
  sync();
  EXPECT_TRUE(providers().contains("tolvane-org-acme"));
  EXPECT_EQ(key("tolvane-org-acme"), std::optional<std::string>("k1"));
  // The cloud answers that the member has no access any more: now it goes.
  cloud_.setOrganizations({{.id = "o1", .name = "Acme", .slug = "acme", .apiKey = "k1", .models = {"m"}, .connectStatus = 404}});
  sync();
  EXPECT_FALSE(providers().contains("tolvane-org-acme"));
  EXPECT_EQ(key("tolvane-org-acme"), std::nullopt);
}

TEST_F(OrganizationGateways, UsableDefaultsStayAndBrokenFilesAreLeftAlone) {
  cloud_.setOrganizations({{.id = "o1", .name = "Acme", .slug = "acme", .apiKey = "k1", .models = {"p", "q"}}});
  fs::create_directories(agentDir());
  const struct {
    std::string settings;
    bool replaced;
  } cases[] = {
      {R"({"defaultProvider":"kestrum-cloud","defaultModel":"kestrum-max"})", false},
      {R"({"defaultProvider":"openai","defaultModel":"gpt"})", false},  // its key is in the Keychain
      {R"({"defaultProvider":"  ","defaultModel":"gpt"})", true},
      {R"({"defaultProvider":"kestrum-cloud","defaultModel":""})", true},
      {R"({"defaultProvider":"nowhere","defaultModel":"m"})", true},
  };
  ASSERT_TRUE(settings::VelintoKeychain::saveKey("openai", "sk", profile_.profileRoot()));
  for (const auto& c : cases) {
    base::testing::write_file(agentDir() / "settings.json", c.settings);
    sync();
    const json::object s = read("settings.json");
    if (c.replaced) {
      EXPECT_EQ(s.at("defaultProvider"), "tolvane-org-acme") << c.settings;
      EXPECT_EQ(s.at("defaultModel"), "p") << "no preferred model listed: the first";
    } else {
      EXPECT_EQ(s, json::parse(c.settings)) << c.settings;
    }
  }

  // A models.json that is not a JSON object is never written over; the key still is saved.
  base::testing::write_file(agentDir() / "models.json", "{broken");
  base::testing::write_file(agentDir() / "settings.json", "[1]");
  cloud_.setOrganizations({{.id = "o2", .name = "New", .slug = "new", .apiKey = "k2", .models = {"m"}}});
  sync();
  EXPECT_EQ(base::testing::read_file(agentDir() / "models.json"), "{broken");
  EXPECT_EQ(base::testing::read_file(agentDir() / "settings.json"), "[1]");
  EXPECT_EQ(key("tolvane-org-new"), std::optional<std::string>("k2"));
  EXPECT_FALSE(CloudAccountHost::pruneOrganizationTolvaneGateways({}, agentDir().string()));

  // Not the active profile: nothing is read or written.
  host_.reprobeEcosystem(other_);
  base::testing::write_file(agentDir() / "models.json", R"({"providers":{}})");
  sync();
  EXPECT_EQ(base::testing::read_file(agentDir() / "models.json"), R"({"providers":{}})");
  EXPECT_FALSE(fs::exists(*other_.agentDir));
}

}  // namespace
}  // namespace velinto::cloud::test
