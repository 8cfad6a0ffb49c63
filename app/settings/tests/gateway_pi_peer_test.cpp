// After a connect link is published, the real Pi agent runs a turn with the new default
// provider and model against the scripted endpoint.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>

#include "app/settings/account_host.hpp"
#include "app/settings/gateway_connect.hpp"
#include "app/settings/keychain.hpp"
#include "testing/peers/peers.hpp"

namespace velinto::settings {
namespace {
namespace fs = std::filesystem;
namespace peers = testbed::peers;

TEST(GatewayPi, PiUsesThePublishedGateway) {
  auto endpoint = peers::ScriptedEndpoint::start(
      R"({"turns":[{"reply":{"text":"gateway says hi"}}]})");
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  peers::ScratchDir scratch("gateway-pi");
  auto setup = peers::pi(scratch.path(), (*endpoint)->port());
  ASSERT_TRUE(setup) << setup.error().message;
  VelintoKeychain::useStore(std::shared_ptr<SecretStore>(makeFileSecretStore(scratch.path() / "keys")));

  // The agent folder of the test setup already lists a "fake" provider; the link adds
  // the gateway and makes it the default.
  OrganizationProfile profile;
  profile.id = OrganizationProfile::defaultPersonalId();
  profile.name = "Personal";
  profile.agentDir = setup->config_dir.string();
  AccountHost host;
  host.reprobeEcosystem(profile);
  const std::string origin = (*endpoint)->base_url();
  TolvaneClaimRedeemResponse response;
  response.ok = true;
  response.origin = origin;
  response.baseUrl = origin + "/v1";
  response.apiKey = "gw-live-key\n";
  response.routes = {"gateway-balanced", "gateway-fast"};
  response.defaultRoles.balanced = "gateway-balanced";
  host.verifyTolvaneProfileWritable(profile);
  host.applyTolvaneConnectResult(response, {.id = {}, .origin = origin, .claim = "claim"}, profile);

  // Run pi without naming a provider or model: the published defaults choose them.
  peers::AgentSetup plain = *setup;
  plain.command = {setup->command.front()};
  auto run = peers::run_agent(plain, {"-p", "hello"});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->status.success()) << run->err;
  EXPECT_NE(run->out.find("gateway says hi"), std::string::npos) << run->out << run->err;

  bool sawGatewayModel = false;
  for (const auto& line : (*endpoint)->log_lines()) {
    auto entry = boost::json::parse(line).as_object();
    if (!entry.at("body").is_object() || !entry.at("body").as_object().contains("model")) continue;
    EXPECT_EQ(entry.at("path"), "/v1/chat/completions");
    EXPECT_EQ(entry.at("body").at("model"), "gateway-balanced");
    EXPECT_TRUE(entry.at("headers").as_object().contains("authorization"));
    sawGatewayModel = true;
  }
  EXPECT_TRUE(sawGatewayModel);
  VelintoKeychain::useStore(nullptr);
}

TEST(GatewayPi, ProviderSetupAndImportGivePiItsProviderAndKey) {
  auto endpoint = peers::ScriptedEndpoint::start(R"({"turns":[{"reply":{"text":"custom says hi"}}]})");
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  peers::ScratchDir scratch("provider-pi");
  auto setup = peers::pi(scratch.path(), (*endpoint)->port());
  ASSERT_TRUE(setup) << setup.error().message;
  ::setenv("XDG_CONFIG_HOME", (scratch.path() / "config").c_str(), 1);
  VelintoKeychain::useStore(std::shared_ptr<SecretStore>(makeFileSecretStore(scratch.path() / "keys")));

  OrganizationProfile profile;
  profile.id = OrganizationProfile::defaultPersonalId();
  profile.name = "Personal";
  profile.agentDir = setup->config_dir.string();
  AccountHost host;
  host.reprobeEcosystem(profile);
  // A provider Pi knows by name: its key may come from auth.json (Pi refuses a custom
  // provider whose models.json entry has no key of its own).
  ProviderDescriptor custom{"openai", "OpenAI", ProviderGroup::popular, true, "openai-completions",
                            "https://api.openai.com/v1", {}};
  host.saveProviderSetup(custom, "custom-key", (*endpoint)->base_url() + "/v1", std::string("custom-model"), {},
                         std::nullopt, false, profile);
  // The key reaches Pi through the imported credential file.
  const fs::path old = scratch.path() / "old-pi";
  fs::create_directories(old);
  std::ofstream(old / "auth.json") << R"({"openai":{"type":"api_key","key":"custom-key"}})";
  host.importExternalPiSetup(old, profile);

  peers::AgentSetup plain = *setup;
  plain.command = {setup->command.front()};
  auto run = peers::run_agent(plain, {"-p", "hello"});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_NE(run->out.find("custom says hi"), std::string::npos) << run->out << run->err;
  bool sawModel = false;
  for (const auto& line : (*endpoint)->log_lines()) {
    auto entry = boost::json::parse(line).as_object();
    if (!entry.at("body").is_object() || !entry.at("body").as_object().contains("model")) continue;
    EXPECT_EQ(entry.at("body").at("model"), "custom-model");
    sawModel = true;
  }
  EXPECT_TRUE(sawModel);
  VelintoKeychain::useStore(nullptr);
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace velinto::settings
