// A redeemed connect link turned into the "tolvane-gateway" provider of a profile.
#include "app/settings/gateway_connect.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/settings/keychain.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::settings {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using base::testing::read_file;
using base::testing::write_file;

class ConnectLink : public ::testing::Test {
 protected:
  void SetUp() override {
    VelintoKeychain::useStore(std::shared_ptr<SecretStore>(makeFileSecretStore(dir_.path() / "keys")));
    profile_.id = *base::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
    profile_.name = "Acme";
    profile_.agentDir = (dir_.path() / "agent").string();
    profile_.cloudOrgId = "org-acme";
    host_.reprobeEcosystem(profile_);
    request_.origin = "https://gw.example:8443";
    response_.ok = true;
    response_.origin = "https://GW.example:8443/";
    response_.baseUrl = "https://gw.example:8443/v1";
    response_.apiKey = "gw-key\n";
    response_.routes = {"r1", "  ", "r2", "r1"};
  }
  void TearDown() override { VelintoKeychain::useStore(nullptr); }
  fs::path agent() const { return fs::canonical(dir_.path()) / "agent"; }
  json::object file(const char* name) const { return json::parse(read_file(agent() / name)).as_object(); }

  base::testing::ScopedTempDir dir_{"connect"};
  AccountHost host_;
  OrganizationProfile profile_;
  TolvaneConnectRequest request_;
  TolvaneClaimRedeemResponse response_;
};

TEST_F(ConnectLink, PublishesTheProviderIntoEveryFile) {
  host_.verifyTolvaneProfileWritable(profile_);
  response_.defaultRoles.balanced = "r2";
  host_.applyTolvaneConnectResult(response_, request_, profile_);

  auto models = file("models.json").at("providers").at("tolvane-gateway").as_object();
  EXPECT_EQ(models.at("baseUrl"), "https://gw.example:8443/v1");
  EXPECT_EQ(models.at("apiKey"), "gw-key");
  ASSERT_EQ(models.at("models").as_array().size(), 2u);
  EXPECT_EQ(models.at("models").as_array()[1].at("id"), "r2");
  EXPECT_EQ(file("auth.json").at("tolvane-gateway"), json::parse(R"({"type":"api_key","key":"gw-key"})"));
  auto settings = file("settings.json");
  EXPECT_EQ(settings.at("defaultProvider"), "tolvane-gateway");
  EXPECT_EQ(settings.at("defaultModel"), "r2");
  EXPECT_EQ(settings.at("skills"), json::parse(R"(["!~/.agents/skills/**"])"));  // an organisation profile
  EXPECT_EQ(VelintoKeychain::loadAccount(*VelintoKeychain::account("tolvane-gateway", agent().string())), "gw-key");
  EXPECT_EQ(host_.setupPhase().kind, SetupPhaseKind::done);

  // Twice, with an old entry spelt in other letter case: one provider, one set of models.
  auto velinto = file("velinto-settings.json");
  velinto["providers"].as_array().push_back(json::object{
      {"id", "Tolvane-Gateway"}, {"name", "old"}, {"baseURL", "x"}, {"apiKeyEnv", ""}, {"apiFormat", "x"}});
  write_file(agent() / "velinto-settings.json", json::serialize(velinto));
  host_.applyTolvaneConnectResult(response_, request_, profile_);
  velinto = file("velinto-settings.json");
  EXPECT_EQ(velinto.at("providers").as_array().size(), 1u);
  EXPECT_EQ(velinto.at("models").as_array().size(), 2u);
}

TEST_F(ConnectLink, DefaultsFollowTheRoutes) {
  fs::create_directories(agent());
  write_file(agent() / "settings.json", R"({"defaultProvider":"tolvane-gateway","defaultModel":"old","theme":"x"})");
  response_.defaultRoles.balanced = "not-listed";
  host_.applyTolvaneConnectResult(response_, request_, profile_);
  EXPECT_EQ(file("settings.json").at("defaultModel"), "r1");
  EXPECT_EQ(file("settings.json").at("theme"), "x");

  response_.routes.clear();
  host_.applyTolvaneConnectResult(response_, request_, profile_);
  EXPECT_FALSE(file("settings.json").contains("defaultProvider"));
  EXPECT_FALSE(file("settings.json").contains("defaultModel"));

  write_file(agent() / "settings.json", R"({"defaultProvider":"openai","defaultModel":"gpt"})");
  host_.applyTolvaneConnectResult(response_, request_, profile_);
  EXPECT_EQ(file("settings.json").at("defaultProvider"), "openai");
}

TEST_F(ConnectLink, PersonalProfileStartsWithHighThinking) {
  profile_.id = OrganizationProfile::defaultPersonalId();
  host_.reprobeEcosystem(profile_);
  host_.applyTolvaneConnectResult(response_, request_, profile_);
  EXPECT_EQ(file("settings.json").at("defaultThinkingLevel"), "high");
  EXPECT_FALSE(file("settings.json").contains("skills"));
}

TEST_F(ConnectLink, RefusalsChangeNothing) {
  fs::create_directories(agent());
  write_file(agent() / "models.json", R"({"providers":{"a":"text"}})");
  const struct {
    const char* name;
    std::function<void(TolvaneClaimRedeemResponse&, TolvaneConnectRequest&, OrganizationProfile&)> change;
    std::string message;
  } cases[] = {
      {"provider not an object", [](auto&, auto&, auto&) {}, "Expected provider objects in models.json."},
      {"expired", [](auto& r, auto&, auto&) { r.ok = false; },
       "This connect link expired or was already used. Generate a fresh link in Tolvane."},
      {"blank key", [](auto& r, auto&, auto&) { r.apiKey = " \n"; },
       "This connect link expired or was already used. Generate a fresh link in Tolvane."},
      {"other gateway", [](auto& r, auto&, auto&) { r.baseUrl = "https://evil.example:8443/v1"; },
       "Tolvane returned an address that does not match the connect link."},
      {"other port", [](auto& r, auto&, auto&) { r.origin = "https://gw.example"; },
       "Tolvane returned an address that does not match the connect link."},
      {"profile changed", [](auto&, auto&, auto& p) { p.name = "Other"; }, "Organization changed. Open sign-in again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = response_;
    auto request = request_;
    auto profile = profile_;
    c.change(response, request, profile);
    try {
      host_.applyTolvaneConnectResult(response, request, profile);
      ADD_FAILURE() << "applied";
    } catch (const command::CommandFailure& f) {
      EXPECT_EQ(f.message(), c.message);
    }
    EXPECT_EQ(read_file(agent() / "models.json"), R"({"providers":{"a":"text"}})");
    EXPECT_FALSE(fs::exists(agent() / "auth.json"));
  }
  EXPECT_THROW(host_.verifyTolvaneProfileWritable(profile_), command::CommandFailure);
  EXPECT_EQ(VelintoKeychain::loadAccount(*VelintoKeychain::account("tolvane-gateway", agent().string())), std::nullopt);
}

TEST(VerifiedApiBase, DefaultPortsAndCase) {
  TolvaneConnectRequest request{.id = {}, .origin = "http://127.0.0.1:4100", .claim = "c"};
  TolvaneClaimRedeemResponse response;
  response.ok = true;
  response.apiKey = "k";
  response.origin = "HTTP://127.0.0.1:4100";
  response.baseUrl = "http://127.0.0.1:4100/v1/";
  EXPECT_EQ(verifiedAPIBase(response, request), "http://127.0.0.1:4100/v1");
  request.origin = "https://gw.example";
  response.origin = "https://gw.example:443";
  response.baseUrl = "https://gw.example/api";
  EXPECT_EQ(verifiedAPIBase(response, request), "https://gw.example/v1");
  response.baseUrl = "not a url";
  EXPECT_THROW(verifiedAPIBase(response, request), TolvaneConnectError);
}

}  // namespace
}  // namespace velinto::settings
