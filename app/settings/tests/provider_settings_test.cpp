// The app's providers and models kept in step with the Pi agent's models.json, on real
// files, with literal keys kept in a real private key store.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>

#include "app/command/command_failure.hpp"
#include "app/settings/keychain.hpp"
#include "app/settings/pi_runtime_config.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::settings {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using base::testing::read_file;
using base::testing::write_file;
using Provider = VelintoAgentSettings::ProviderEntry;
using Model = VelintoAgentSettings::ModelEntry;

// What a "!command" key prints, run the way the Pi agent runs it (through the shell).
std::string runKeyCommand(const std::string& value) {
  EXPECT_EQ(value.rfind('!', 0), 0u) << value;
  std::string out;
  if (FILE* pipe = ::popen(value.substr(1).c_str(), "r")) {
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

Model limited(std::string id, std::string provider, bool images = true) {
  return Model{std::move(id), std::move(provider), true, "high", 100000, 8000, images};
}

class ModelsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(agent_);
    VelintoKeychain::useStore(std::shared_ptr<SecretStore>(makeFileSecretStore(dir_.path() / "keys")));
  }
  void TearDown() override { VelintoKeychain::useStore(nullptr); }
  json::object models() { return json::parse(read_file(agent_ / "models.json")).as_object(); }
  json::object provider(const std::string& id) { return models().at("providers").at(id).as_object(); }

  base::testing::ScopedTempDir dir_{"provider-settings"};
  fs::path agent_ = dir_.path() / "agent";
};

TEST_F(ModelsFile, KeySpecificationsBecomeReferencesAndNeverPlainKeys) {
  const struct {
    const char* spec;
    std::optional<std::string> apiKey;  // none: no member; "*": the keychain command
  } cases[] = {
      {"   ", std::nullopt},
      {"none", std::nullopt},
      {"NoNe", std::nullopt},
      {"DEEPSEEK_API_KEY", "$DEEPSEEK_API_KEY"},
      {" !pass show deepseek ", "!pass show deepseek"},
      {"$TOKEN", "$TOKEN"},
      {"Deepseek_Key", "*"},
      {"sk-LiteralKey123", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    write_file(agent_ / "models.json", R"({"providers":{"ds":{"apiKey":"old","extra":true}}})");
    PiRuntimeConfig::syncToModelsJSON({{"ds", "DeepSeek", "https://ds/v1", c.spec, ""}}, {}, agent_);
    auto p = provider("ds");
    EXPECT_EQ(p.at("extra"), true);
    EXPECT_EQ(p.at("api"), "openai-completions");  // empty format
    if (!c.apiKey) {
      EXPECT_FALSE(p.contains("apiKey"));
    } else if (*c.apiKey == "*") {
      const std::string command(p.at("apiKey").as_string());
      EXPECT_EQ(runKeyCommand(command), std::string(c.spec));
      EXPECT_EQ(read_file(agent_ / "models.json").find(c.spec), std::string::npos);
    } else {
      EXPECT_EQ(p.at("apiKey").as_string(), *c.apiKey);
    }
  }
  EXPECT_EQ(fs::status(agent_ / "models.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ModelsFile, ModelsAreAddedUpdatedAndRemovedOnlyWhereTheAppOwnsThem) {
  write_file(agent_ / "models.json", R"({"keep":1,"providers":{
    "other":{"baseUrl":"x"},
    "p":{"baseUrl":"old","api":"old","compat":{"a":1},"models":[
      {"id":"named","name":"Hand Named","reasoning":false,"contextWindow":1,"maxTokens":1,"input":["text"]},
      {"id":"mine","name":"mine","reasoning":true,"contextWindow":5,"maxTokens":5,"input":["text"]},
      {"id":"theirs","name":"theirs","note":"hand added"},
      {"id":"unlisted","name":"unlisted"}]}}})");
  Model named = limited("named", "p");
  Model mine = limited("mine", "p");
  mine.maxTokens.reset();
  Model theirs = limited("theirs", "p");
  theirs.contextWindow.reset();
  Model fresh = limited("fresh", "p", false);
  Model noLimits = limited("bare", "p");
  noLimits.maxTokens.reset();
  PiRuntimeConfig::syncToModelsJSON({{"p", "P", "https://p/v1 ", "", "anthropic-messages"}},
                                    {named, mine, theirs, fresh, noLimits, limited("elsewhere", "q")}, agent_);
  auto root = models();
  EXPECT_EQ(root.at("keep"), 1);
  EXPECT_EQ(root.at("providers").at("other"), json::parse(R"({"baseUrl":"x"})"));
  auto p = root.at("providers").at("p").as_object();
  EXPECT_EQ(p.at("baseUrl"), "https://p/v1 ");  // as entered
  EXPECT_EQ(p.at("api"), "anthropic-messages");
  EXPECT_EQ(p.at("compat"), json::parse(R"({"a":1})"));
  EXPECT_EQ(p.at("models"), json::parse(R"([
      {"id":"named","name":"Hand Named","reasoning":true,"contextWindow":100000,"maxTokens":8000,"input":["text","image"]},
      {"id":"theirs","name":"theirs","note":"hand added"},
      {"id":"unlisted","name":"unlisted"},
      {"id":"fresh","name":"fresh","reasoning":true,"contextWindow":100000,"maxTokens":8000,"input":["text"]}])"));
}

TEST_F(ModelsFile, WrongShapesThrowAndLeaveTheFileAsItWas) {
  const fs::path path = agent_ / "models.json";
  const struct {
    const char* bytes;
    std::string message;
  } cases[] = {
      {R"([1])", "Expected a JSON object in " + path.string() + "."},
      {R"({"providers":[]})", "Expected an object for providers in " + path.string() + "."},
      {R"({"providers":{"p":"x"}})", "Expected an object for providers.p in " + path.string() + "."},
      {R"({"providers":{"p":{"models":{}}}})", "Expected a models array for p in " + path.string() + "."},
      {R"({"providers":{"p":{"models":[1]}}})", "Expected a models array for p in " + path.string() + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    write_file(path, c.bytes);
    try {
      PiRuntimeConfig::syncToModelsJSON({{"p", "P", "u", "sk-literal", ""}}, {limited("m", "p")}, agent_);
      FAIL();
    } catch (const command::CommandFailure& f) {
      EXPECT_EQ(f.message(), c.message);
    }
    EXPECT_EQ(read_file(path), c.bytes);
  }
  // Nothing reached the key store either: the checks come first.
  EXPECT_EQ(VelintoKeychain::loadAccount(*VelintoKeychain::account("p", agent_.string())), std::nullopt);

  fs::remove(path);
  PiRuntimeConfig::syncToModelsJSON({}, {}, agent_);  // a missing file is created
  EXPECT_EQ(models(), json::parse(R"({"providers":{}})"));
  EXPECT_ANY_THROW(PiRuntimeConfig::syncToModelsJSON({}, {}, dir_.path() / "no-such-folder"));
}

TEST_F(ModelsFile, ALaterEntryOfTheSameProviderWins) {
  PiRuntimeConfig::syncToModelsJSON({{"p", "P", "first", "A_KEY", ""}, {"p", "P", "second", "B_KEY", "x"}},
                                    {limited("m", "p")}, agent_);
  auto p = provider("p");
  EXPECT_EQ(p.at("baseUrl"), "second");
  EXPECT_EQ(p.at("apiKey"), "$B_KEY");
  EXPECT_EQ(p.at("models").as_array().size(), 1u);
}

TEST_F(ModelsFile, TheSettingsDocumentChangesOnlyItsTwoLists) {
  VelintoAgentSettings empty = PiRuntimeConfig::loadProviderSettings(agent_);
  EXPECT_TRUE(empty.providers.empty());
  EXPECT_TRUE(empty.models.empty());
  EXPECT_FALSE(empty.loadError);
  EXPECT_FALSE(fs::exists(agent_ / "velinto-settings.json"));
  auto document = PiRuntimeConfig::providerSettingsDocument(empty, agent_);
  EXPECT_EQ(document, json::parse(R"({"providers":[],"models":[]})"));

  write_file(agent_ / "velinto-settings.json", R"({"appearance":"dark","future":[1],"providers":[]})");
  VelintoAgentSettings s;
  s.appearance = "light";  // not one of the two lists: the file's value stays
  document = PiRuntimeConfig::providerSettingsDocument(s, agent_);
  EXPECT_EQ(document.at("appearance"), "dark");
  EXPECT_EQ(document.at("future"), json::parse("[1]"));
  EXPECT_EQ(document.at("providers").as_array().size(), 6u);
  EXPECT_EQ(document.at("models").as_array().size(), 7u);

  write_file(agent_ / "velinto-settings.json", R"({"providers":{}})");
  EXPECT_ANY_THROW(PiRuntimeConfig::loadProviderSettings(agent_));
}

TEST_F(ModelsFile, SavingTakesRemovedProvidersOutAndKeepsKeysOutOfBothFiles) {
  write_file(agent_ / "models.json", R"({"providers":{"handmade":{"baseUrl":"h"}}})");
  VelintoAgentSettings s = PiRuntimeConfig::loadProviderSettings(agent_);
  s.providers = {{"keep", "Keep", "https://keep/v1", "KEEP_KEY", ""}, {"drop", "Drop", "https://drop/v1", "sk-drop-secret", ""}};
  s.models = {limited("m", "keep"), limited("d", "drop")};
  s = PiRuntimeConfig::saveProviderSettings(s, agent_);
  EXPECT_EQ(s.providers[1].apiKeyEnv.rfind('!', 0), 0u);
  EXPECT_EQ(runKeyCommand(s.providers[1].apiKeyEnv), "sk-drop-secret");
  for (const char* file : {"models.json", "velinto-settings.json"})
    EXPECT_EQ(read_file(agent_ / file).find("sk-drop-secret"), std::string::npos) << file;
  EXPECT_TRUE(models().at("providers").as_object().contains("drop"));
  EXPECT_EQ(PiRuntimeConfig::loadProviderSettings(agent_).providers, s.providers);

  s.providers.pop_back();  // the user removes "drop"
  s.models.pop_back();
  PiRuntimeConfig::saveProviderSettings(s, agent_);
  auto all = models().at("providers").as_object();
  EXPECT_FALSE(all.contains("drop"));
  EXPECT_TRUE(all.contains("keep"));
  EXPECT_TRUE(all.contains("handmade"));  // never listed by the app: left alone
}

}  // namespace
}  // namespace velinto::settings
