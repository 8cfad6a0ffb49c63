// Provider setup and the import of an existing Pi agent folder into a profile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "app/command/command_failure.hpp"
#include "app/settings/account_host.hpp"
#include "app/settings/keychain.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::settings {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using base::testing::read_file;
using base::testing::write_file;

class ProviderSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    VelintoKeychain::useStore(std::shared_ptr<SecretStore>(makeFileSecretStore(dir_.path() / "keys")));
    profile_.id = OrganizationProfile::defaultPersonalId();
    profile_.name = "Personal";
    profile_.agentDir = (dir_.path() / "agent").string();
    host_.reprobeEcosystem(profile_);
    openai_ = {"openai", "OpenAI", ProviderGroup::popular, true, "openai-completions", "https://api.openai.com/v1",
               {{"gpt-fast", "GPT Fast", ModelRole::fast}, {"gpt-main", "GPT Main", ModelRole::balanced},
                {"gpt-deep", "GPT Deep", ModelRole::deep}}};
    ollama_ = {"ollama", "Ollama", ProviderGroup::local, false, "openai-completions", "http://127.0.0.1:11434/v1", {}};
  }
  void TearDown() override {
    VelintoKeychain::useStore(nullptr);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  fs::path agent() const { return dir_.path() / "agent"; }
  json::object file(const fs::path& path) const { return json::parse(read_file(path)).as_object(); }

  base::testing::ScopedTempDir dir_{"provider"};
  AccountHost host_;
  OrganizationProfile profile_;
  ProviderDescriptor openai_, ollama_;
};

TEST_F(ProviderSetup, PopularProviderWithKeyAndCustomModel) {
  host_.saveProviderSetup(openai_, " sk-1\n", std::nullopt, std::string("gpt-main"), {}, ModelRole::deep, false, profile_);
  EXPECT_EQ(VelintoKeychain::loadAccount(*VelintoKeychain::account("openai", agent().string())), "sk-1");
  auto entry = file(agent() / "models.json").at("providers").at("openai").as_object();
  EXPECT_FALSE(entry.contains("apiKey"));  // the key stays in the Keychain
  EXPECT_EQ(entry.at("baseUrl"), "https://api.openai.com/v1");
  const auto& models = entry.at("models").as_array();
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0], json::parse(R"({"id":"gpt-main","name":"gpt-main","reasoning":false})"));
  EXPECT_EQ(models[2].at("reasoning"), true);  // the deep model
  auto settings = file(agent() / "settings.json");
  EXPECT_EQ(settings.at("defaultProvider"), "openai");
  EXPECT_EQ(settings.at("defaultModel"), "gpt-main");
  EXPECT_EQ(settings.at("defaultThinkingLevel"), "high");  // the personal profile's seed stays
  struct stat st {};
  ASSERT_EQ(::stat((agent() / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProviderSetup, KeylessLocalServerAndAutomaticRouting) {
  host_.saveProviderSetup(ollama_, "", std::string("http://127.0.0.1:11434/v1/"), std::nullopt, {"llama", "qwen"},
                          std::nullopt, true, profile_);
  auto entry = file(agent() / "models.json").at("providers").at("ollama").as_object();
  EXPECT_EQ(entry.at("apiKey"), "NONE");
  EXPECT_EQ(entry.at("models").as_array().size(), 2u);
  EXPECT_EQ(file(agent() / "settings.json").at("defaultModel"), "llama");  // local: no automatic routing
  EXPECT_EQ(VelintoKeychain::loadAccount(*VelintoKeychain::account("ollama", agent().string())), std::nullopt);

  host_.saveProviderSetup(openai_, "sk", std::nullopt, std::nullopt, {}, std::nullopt, true, profile_);
  EXPECT_EQ(file(agent() / "settings.json").at("defaultProvider"), "kestrum-auto");
}

TEST_F(ProviderSetup, GatewayUrlEndsInOneV1) {
  ProviderDescriptor gateway{"tolvane-gateway", "Tolvane", ProviderGroup::cloud, true, "openai-completions", "", {}};
  for (const char* url : {"https://gw.example//", "https://gw.example/v1/"}) {
    host_.saveProviderSetup(gateway, "k", std::string(url), std::string("m"), {}, std::nullopt, false, profile_);
    EXPECT_EQ(file(agent() / "models.json").at("providers").at("tolvane-gateway").at("baseUrl"), "https://gw.example/v1");
  }
}

TEST_F(ProviderSetup, RefusalsWriteNothing) {
  const struct {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"no key", [&] { host_.saveProviderSetup(openai_, " ", {}, {}, {}, {}, false, profile_); }, "Enter an API key for OpenAI."},
      {"no scheme", [&] { host_.saveProviderSetup(ollama_, "", std::string("127.0.0.1:11434"), {}, {}, {}, false, profile_); },
       "Enter a valid server URL."},
      {"ftp", [&] { host_.saveProviderSetup(ollama_, "", std::string("ftp://h/v1"), {}, {}, {}, false, profile_); },
       "Enter a valid server URL."},
      {"other profile",
       [&] {
         auto other = profile_;
         other.name = "Else";
         host_.saveProviderSetup(openai_, "k", {}, {}, {}, {}, false, other);
       },
       "Organization changed. Open setup again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "saved";
    } catch (const command::CommandFailure& f) {
      EXPECT_EQ(f.message(), c.message);
    }
    EXPECT_FALSE(fs::exists(agent()));
  }
  fs::create_directories(agent());
  write_file(agent() / "settings.json", "[broken");
  try {
    host_.saveProviderSetup(openai_, "k", {}, {}, {}, {}, false, profile_);
    FAIL();
  } catch (const command::CommandFailure& f) {
    EXPECT_EQ(f.message(), "settings.json must contain a JSON object.");
  }
  EXPECT_EQ(read_file(agent() / "settings.json"), "[broken");
}

TEST_F(ProviderSetup, ImportMergesWithTheProfileWinning) {
  const fs::path home = dir_.path() / "home";
  fs::create_directories(home / ".pi/agent");
  write_file(home / ".pi/agent/auth.json", R"({"openai":{"type":"api_key","key":"imported"},"anthropic":{"key":"a"}})");
  write_file(home / ".pi/agent/models.json",
             R"({"providers":{"mine":{"baseUrl":"http://x"},"shared":{"baseUrl":"http://theirs"}},"extra":1})");
  write_file(home / ".pi/agent/settings.json", R"({"defaultProvider":"mine","defaultModel":"m"})");
  host_.saveProviderSetup(openai_, "sk-profile", std::nullopt, std::nullopt, {}, std::nullopt, false, profile_);
  write_file(agent() / "auth.json", R"({"openai":{"type":"api_key","key":"profile"}})");
  auto models = file(agent() / "models.json");
  models["providers"].as_object()["shared"] = json::object{{"baseUrl", "http://mine"}};
  write_file(agent() / "models.json", json::serialize(models));

  host_.importExternalPiSetup(home, profile_);  // finds .pi/agent under the home folder
  auto auth = file(agent() / "auth.json");
  EXPECT_EQ(auth.at("openai").at("key"), "profile");
  EXPECT_EQ(auth.at("anthropic").at("key"), "a");
  auto merged = file(agent() / "models.json");
  EXPECT_EQ(merged.at("providers").at("shared").at("baseUrl"), "http://mine");
  EXPECT_TRUE(merged.at("providers").as_object().contains("mine"));
  EXPECT_EQ(merged.at("extra"), 1);
  // The profile's settings were customised by the setup: they stay.
  EXPECT_EQ(file(agent() / "settings.json").at("defaultProvider"), "openai");

  try {
    host_.importExternalPiSetup(dir_.path() / "keys", profile_);
    FAIL();
  } catch (const command::CommandFailure& f) {
    EXPECT_EQ(f.message(), "No auth.json found in the selected folder. Choose ~/.pi/agent.");
  }
}

TEST_F(ProviderSetup, ImportIntoAFreshProfileTakesTheImportedSettings) {
  const fs::path source = dir_.path() / "old";
  fs::create_directories(source);
  write_file(source / "auth.json", R"({"x":{"key":"1"}})");
  write_file(source / "settings.json", R"({"defaultProvider":"x","defaultModel":"y"})");
  host_.importExternalPiSetup(source, profile_);
  auto settings = file(agent() / "settings.json");
  EXPECT_EQ(settings.at("defaultProvider"), "x");
  EXPECT_EQ(settings.at("defaultThinkingLevel"), "high");

  // The profile's own folder, reached through a link, only rewrites auth.json (0600).
  fs::create_symlink(agent(), dir_.path() / "link");
  ::chmod((agent() / "auth.json").c_str(), 0644);
  host_.importExternalPiSetup(dir_.path() / "link", profile_);
  struct stat st {};
  ASSERT_EQ(::stat((agent() / "auth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace velinto::settings
