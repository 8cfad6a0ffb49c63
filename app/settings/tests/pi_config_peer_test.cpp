// The real Pi agent runs on the settings.json and models.json this code writes: the chosen
// default provider and model are used, the key that went to the keychain reaches the
// endpoint through the written command, and members this code does not know survive.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/settings/keychain.hpp"
#include "app/settings/mcp_servers.hpp"
#include "app/settings/pi_runtime_config.hpp"
#include "base/digest.hpp"
#include "base/tests/test_support.hpp"
#include "testing/peers/peers.hpp"

namespace velinto::settings {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
namespace peers = testbed::peers;
using base::testing::read_file;
using base::testing::write_file;

TEST(PiConfigPeer, PiUsesTheWrittenProviderModelAndKey) {
  auto endpoint = peers::ScriptedEndpoint::start(R"({"turns":[{"reply":{"text":"configured says hi"}}]})");
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  peers::ScratchDir scratch("pi-config");
  auto setup = peers::pi(scratch.path(), (*endpoint)->port());
  ASSERT_TRUE(setup) << setup.error().message;
  VelintoKeychain::useStore(std::shared_ptr<SecretStore>(makeFileSecretStore(scratch.path() / "keys")));
  const fs::path agent = setup->config_dir;

  // Members this code does not own, written by hand beforehand.
  write_file(agent / "settings.json", R"({"quietStartup":true,"notices":{"custom":1}})");
  json::object models = json::parse(read_file(agent / "models.json")).as_object();
  models["providers"].as_object()["scripted"] =
      json::object{{"compat", json::object{{"supportsDeveloperRole", false}, {"supportsReasoningEffort", false}}}};
  write_file(agent / "models.json", json::serialize(models));

  VelintoAgentSettings settings = PiRuntimeConfig::loadProviderSettings(agent);
  settings.providers = {{"scripted", "Scripted", (*endpoint)->base_url() + "/v1", "sk-peer-key", "openai-completions"}};
  settings.models = {{"scripted-model", "scripted", false, "medium", 32000, 4096, false}};
  PiRuntimeConfig::saveProviderSettings(settings, agent);

  PiRuntimeConfig config = PiRuntimeConfig::load(agent);
  config.defaultProvider = "scripted";
  config.defaultModel = "scripted-model";
  config.saveSettingsJSON(agent);
  MCPServerEntry server;
  server.name = "files";
  server.command = "mcp-files";
  server.args = {"--root", "/srv"};
  addMCPServer(server, agent);
  const std::string mcpBefore = read_file(agent / "mcp.json");

  peers::AgentSetup plain = *setup;
  plain.command = {setup->command.front()};  // no --provider or --model: the files decide
  auto run = peers::run_agent(plain, {"-p", "hello"});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->status.success()) << run->err;
  EXPECT_NE(run->out.find("configured says hi"), std::string::npos) << run->out << run->err;

  const std::string fingerprint = base::digest::sha256("Bearer sk-peer-key").substr(0, 19);
  bool sawModel = false;
  for (const auto& line : (*endpoint)->log_lines()) {
    auto entry = json::parse(line).as_object();
    if (!entry.at("body").is_object() || !entry.at("body").as_object().contains("model")) continue;
    EXPECT_EQ(entry.at("body").at("model"), "scripted-model");
    ASSERT_TRUE(entry.contains("credential_fingerprints")) << line;
    EXPECT_EQ(entry.at("credential_fingerprints").at("authorization").as_string(), fingerprint);
    sawModel = true;
  }
  EXPECT_TRUE(sawModel);

  // No key in plain JSON, and what the files held besides ours is still there.
  for (const char* file : {"models.json", "velinto-settings.json", "settings.json"})
    EXPECT_EQ(read_file(agent / file).find("sk-peer-key"), std::string::npos) << file;
  auto after = json::parse(read_file(agent / "settings.json")).as_object();
  EXPECT_EQ(after.at("quietStartup"), true);
  EXPECT_EQ(after.at("notices").at("custom"), 1);
  auto scripted = json::parse(read_file(agent / "models.json")).at("providers").at("scripted").as_object();
  EXPECT_TRUE(scripted.contains("compat"));
  EXPECT_EQ(read_file(agent / "mcp.json"), mcpBefore);
  EXPECT_EQ(PiRuntimeConfig::load(agent).mcpServers.size(), 1u);
  VelintoKeychain::useStore(nullptr);
}

}  // namespace
}  // namespace velinto::settings
