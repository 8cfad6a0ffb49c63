// The settings file, the Pi agent's settings.json, the private JSON writer and the app
// defaults, on real files in a temporary agent folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <random>

#include "app/command/command_failure.hpp"
#include "app/settings/agent_settings.hpp"
#include "app/settings/app_defaults.hpp"
#include "app/settings/json_files.hpp"
#include "app/settings/pi_runtime_config.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::settings {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using base::testing::read_file;
using base::testing::write_file;

class AgentFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = dir_.path() / "agent";
    ::setenv("PI_CODING_AGENT_DIR", agent_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PI_CODING_AGENT_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  json::object readObject(const fs::path& path) { return json::parse(read_file(path)).as_object(); }

  base::testing::ScopedTempDir dir_{"settings"};
  fs::path agent_;
};

TEST_F(AgentFolder, FirstStartCreatesTheFileWithTheThemeInUse) {
  const std::string saved = R"({"id":"6F9619FF-8B86-4011-B42D-00C04FC964FF","name":"Dusk","roles":{}})";
  const struct {
    const char* name;
    std::optional<std::string> stored;  // the saved-theme document's bytes; none: nothing stored
    const char* theme;
  } cases[] = {
      {"no saved themes", std::nullopt, "kestrum-rainbow"},
      {"none active", R"({"version":1,"themes":[]})", "default"},
      {"a built-in active", R"({"version":1,"active":"00000000-0000-4000-8000-00000000FA04","themes":[]})", "zaviv-azoz"},
      {"a saved one active", R"({"version":1,"active":"6f9619ff-8b86-4011-b42d-00c04fc964ff","themes":[)" + saved + "]}",
       "Dusk"},
      {"unreadable", R"({"version":2,"themes":[]})", "kestrum-rainbow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "config");
    if (c.stored) {
      AppDefaults defaults = AppDefaults::load();
      defaults.setData("velinto.themes.v1", *c.stored);
      ASSERT_TRUE(defaults.save());
    }
    fs::remove(agent_ / "velinto-settings.json");
    auto settings = VelintoAgentSettings::loadOrCreate();
    EXPECT_FALSE(settings.loadError);
    EXPECT_EQ(settings.activeTheme, c.theme);
    EXPECT_EQ(readObject(agent_ / "velinto-settings.json").at("activeTheme"), c.theme);
  }
}

TEST_F(AgentFolder, SaveWritesTheWholeRecordAndDropsKeysItDoesNotKnow) {
  fs::create_directories(agent_);
  write_file(agent_ / "velinto-settings.json",
             R"({"activeTheme":"x","voice":{"provider":"kestrum-voice"},"providers":[{"id":"a","name":"A","baseURL":"https://a/v1","apiKeyEnv":"A_KEY","apiFormat":"openai"}],"future":1})");
  auto settings = VelintoAgentSettings::loadOrCreate();
  ASSERT_FALSE(settings.loadError) << *settings.loadError;
  EXPECT_EQ(settings.activeTheme, "x");
  settings.activeTheme = "dusk";
  settings.save();
  const std::string text = read_file(agent_ / "velinto-settings.json");
  EXPECT_NE(text.find("\"baseURL\" : \"https://a/v1\""), std::string::npos) << text;  // slashes unescaped
  auto object = json::parse(text).as_object();
  EXPECT_EQ(object.at("activeTheme"), "dusk");
  EXPECT_FALSE(object.contains("future"));
  EXPECT_EQ(object.at("voice").at("provider"), "kestrum-voice");
  EXPECT_EQ(object.at("providers").as_array().size(), 1u);
  EXPECT_EQ(object.at("providers").at(0).at("apiKeyEnv"), "A_KEY");
  EXPECT_EQ(object.at("models").as_array().size(), 7u);  // absent: the built-in list
}

TEST_F(AgentFolder, BrokenFilesAreNeverOverwritten) {
  const struct {
    const char* name;
    std::string bytes;
    std::string messageStart;
  } cases[] = {
      {"array", "[1,2]", "Velinto settings are not valid JSON at "},
      {"cut off", R"({"activeTheme": "da)", "Velinto settings are not valid JSON at "},
      {"wrong type", R"({"providers": {}})", "Velinto settings are not valid JSON at "},
      {"provider lacks a key", R"({"providers": [{"id":"a"}]})", "Velinto settings are not valid JSON at "},
  };
  fs::create_directories(agent_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(agent_ / "velinto-settings.json", c.bytes);
    auto settings = VelintoAgentSettings::loadOrCreate();
    ASSERT_TRUE(settings.loadError);
    EXPECT_EQ(settings.loadError->rfind(c.messageStart + (agent_ / "velinto-settings.json").string() + ": ", 0), 0u)
        << *settings.loadError;
    EXPECT_NE(settings.loadError->find("saving is disabled until it is repaired or removed."), std::string::npos);
    try {
      settings.save();
      FAIL();
    } catch (const command::CommandFailure& f) {
      EXPECT_EQ(f.message(), *settings.loadError);
    }
    EXPECT_EQ(read_file(agent_ / "velinto-settings.json"), c.bytes);
  }
}

TEST_F(AgentFolder, UnreadableAndUncreatableFiles) {
  if (::geteuid() == 0) {
    // root reads through permissions: use a folder where the file should be.
    fs::create_directories(agent_ / "velinto-settings.json");
  } else {
    fs::create_directories(agent_);
    write_file(agent_ / "velinto-settings.json", "{}");
    fs::permissions(agent_ / "velinto-settings.json", fs::perms::none);
  }
  auto settings = VelintoAgentSettings::loadOrCreate();
  ASSERT_TRUE(settings.loadError);
  EXPECT_EQ(settings.loadError->rfind("Velinto settings could not be read from ", 0), 0u) << *settings.loadError;

  // A file where the folder should be: the first save cannot create the settings file.
  fs::remove_all(agent_);
  write_file(agent_, "not a folder");
  settings = VelintoAgentSettings::loadOrCreate();
  ASSERT_TRUE(settings.loadError);
  EXPECT_EQ(settings.loadError->rfind("Velinto settings could not be created at ", 0), 0u) << *settings.loadError;
  EXPECT_THROW(settings.save(), command::CommandFailure);
}

TEST_F(AgentFolder, ChangedToBrokenBetweenLoadAndSave) {
  auto settings = VelintoAgentSettings::loadOrCreate();
  write_file(agent_ / "velinto-settings.json", "{oops");
  EXPECT_ANY_THROW(settings.save());
  EXPECT_EQ(read_file(agent_ / "velinto-settings.json"), "{oops");
}

TEST(ModelEntryName, Qualified) {
  ModelEntry entry;
  entry.id = "gpt-5";
  entry.provider = "openai";
  EXPECT_EQ(entry.qualifiedID(), "openai/gpt-5");
}

TEST_F(AgentFolder, PiSettingsKeepUnknownKeysAndClamp) {
  fs::create_directories(agent_);
  write_file(agent_ / "settings.json",
             R"({"theme":"dark","defaultModel":"old","agents":{"reviewer":{"model":"r","extra":1},"other":{"model":"o"}},"notices":{"keep":true}})");
  PiRuntimeConfig config;
  config.defaultProvider = "openai";
  config.compactionReserveTokens = 100;
  config.compactionKeepRecentTokens = 999999;
  config.agentRoles = {{"reviewer", "first"}, {"reviewer", "second"}, {"planner", "p"}};
  config.defaultTools = {"read", "bash"};
  config.codemodeEnabled = true;
  config.saveSettingsJSON(agent_);
  auto object = json::parse(read_file(agent_ / "settings.json")).as_object();
  EXPECT_EQ(object.at("theme"), "dark");
  EXPECT_FALSE(object.contains("defaultModel"));  // empty removes it
  EXPECT_EQ(object.at("defaultProvider"), "openai");
  EXPECT_EQ(object.at("compaction").at("reserveTokens"), 4096);
  EXPECT_EQ(object.at("compaction").at("keepRecentTokens"), 120000);
  EXPECT_EQ(object.at("agents").at("reviewer").at("model"), "second");
  EXPECT_EQ(object.at("agents").at("reviewer").at("extra"), 1);
  EXPECT_EQ(object.at("agents").at("other").at("model"), "o");
  EXPECT_EQ(object.at("agents").at("planner").at("model"), "p");
  EXPECT_EQ(object.at("notices").at("keep"), true);
  EXPECT_EQ(object.at("codemode").at("mode"), "on");
  EXPECT_EQ(object.at("restrel").at("baseUrl"), PiRuntimeConfig::kDefaultRestrelBaseUrl);
  EXPECT_EQ(object.at("defaultTools"), json::parse(R"(["read","bash"])"));

  config.compactionReserveTokens = 500000;
  config.compactionKeepRecentTokens = 0;
  config.saveSettingsJSON(agent_);
  object = json::parse(read_file(agent_ / "settings.json")).as_object();
  EXPECT_EQ(object.at("compaction").at("reserveTokens"), 200000);
  EXPECT_EQ(object.at("compaction").at("keepRecentTokens"), 2000);
}

TEST_F(AgentFolder, PiSettingsRefuseWrongShapesAndChangeNothing) {
  fs::create_directories(agent_);
  const fs::path path = agent_ / "settings.json";
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"notices is text", R"({"notices":"loud"})", "Expected an object for notices in " + path.string() + "."},
      {"compaction is null", R"({"compaction":null})", "Expected an object for compaction in " + path.string() + "."},
      {"role is a list", R"({"agents":{"reviewer":[]}})", "Expected an object for agents.reviewer in " + path.string() + "."},
      {"top level list", "[]", "Expected a JSON object in " + path.string() + "."},
  };
  PiRuntimeConfig config;
  config.agentRoles = {{"reviewer", "m"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.bytes);
    try {
      config.saveSettingsJSON(agent_);
      FAIL();
    } catch (const command::CommandFailure& f) {
      EXPECT_EQ(f.message(), c.message);
    }
    EXPECT_EQ(read_file(path), c.bytes);
  }
  write_file(path, "{\"a\":");
  EXPECT_ANY_THROW(config.saveSettingsJSON(agent_));
  EXPECT_EQ(read_file(path), "{\"a\":");
  EXPECT_ANY_THROW(config.saveSettingsJSON(dir_.path() / "missing-folder"));
}

TEST_F(AgentFolder, PrivateWriterReplacesAtomicallyWithMode0600) {
  fs::create_directories(agent_);
  json::object object{{"url", "https://gateway.example/v1"}, {"b", 1}, {"a", json::array{1, 2}}};
  writePrivatePiImport(object, agent_ / "models.json");
  struct stat st {};
  ASSERT_EQ(::stat((agent_ / "models.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_file(agent_ / "models.json");
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
  EXPECT_NE(text.find("https://gateway.example/v1"), std::string::npos);
  EXPECT_EQ(json::parse(text), json::value(object));

  // A folder in the target's place: the rename fails, nothing is left behind.
  fs::create_directories(agent_ / "auth.json" / "inside");
  try {
    writePrivatePiImport(object, agent_ / "auth.json");
    FAIL();
  } catch (const command::CommandFailure& f) {
    EXPECT_EQ(f.message(), "Could not replace auth.json.");
  }
  for (const auto& entry : fs::directory_iterator(agent_))
    EXPECT_EQ(entry.path().filename().string().rfind(".pi-import-", 0), std::string::npos);
  try {
    writePrivatePiImport(object, dir_.path() / "no-folder" / "auth.json");
    FAIL();
  } catch (const command::CommandFailure& f) {
    EXPECT_EQ(f.message(), "Could not stage auth.json.");
  }
}

TEST_F(AgentFolder, AppDefaultsKeepUnknownKeysAndRefuseATornDocument) {
  AppDefaults defaults = AppDefaults::load();
  defaults.setString("velinto.keychain.store", "file");
  defaults.setBoolean("velinto.smartRoutingEnabled", true);
  ASSERT_TRUE(defaults.save());
  write_file(AppDefaults::location(), R"({"velinto.smartRoutingEnabled": true, "other.key": {"n": [1]}})");
  defaults = AppDefaults::load();
  EXPECT_EQ(defaults.boolean("velinto.smartRoutingEnabled"), true);
  defaults.setString("velinto.keychain.store", "secret-service");
  ASSERT_TRUE(defaults.save());
  EXPECT_NE(read_file(AppDefaults::location()).find("\"other.key\""), std::string::npos);

  write_file(AppDefaults::location(), "{\"torn");
  defaults = AppDefaults::load();
  EXPECT_TRUE(defaults.loadError());
  defaults.setString("x", "y");
  EXPECT_FALSE(defaults.save());
  EXPECT_EQ(read_file(AppDefaults::location()), "{\"torn");
}

TEST_F(AgentFolder, AppDefaultsStringListsSurviveASaveAndRejectOtherKinds) {
  AppDefaults defaults = AppDefaults::load();
  const std::vector<std::string> folders = {"/srv/a b", "/home/ü/\"q\"", ""};
  defaults.setStringList("velinto.folderBookmarks.v1", folders);
  defaults.setStringList("empty", {});
  ASSERT_TRUE(defaults.save());
  AppDefaults reread = AppDefaults::load();
  EXPECT_EQ(reread.stringList("velinto.folderBookmarks.v1"), folders);
  EXPECT_EQ(reread.stringList("empty"), std::vector<std::string>{});

  write_file(AppDefaults::location(), R"({"mixed": ["a", 1], "text": "a", "object": {"a": "b"}, "nested": [["a"]]})");
  reread = AppDefaults::load();
  for (const char* key : {"mixed", "text", "object", "nested", "absent"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(reread.stringList(key), std::nullopt);
  }
}

TEST(SettingsDecoding, RandomAndTruncatedInputNeverCrash) {
  const std::string good =
      R"({"schemaVersion":2,"appearance":"dark","activeTheme":"x","voice":{},"providers":[{"id":"a","name":"A","baseURL":"u","apiKeyEnv":"K","apiFormat":"openai"}],"models":[{"id":"m","provider":"a"}],"workspace":{},"customThemes":[]})";
  EXPECT_NO_THROW(VelintoAgentSettings::decode(good));
  std::mt19937 random(7);
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    try {
      (void)VelintoAgentSettings::decode(good.substr(0, cut));
    } catch (const std::exception&) {
    }
  }
  for (int round = 0; round < 2000; ++round) {
    std::string text = good;
    for (int flips = 0; flips < 3; ++flips) text[random() % text.size()] = static_cast<char>(random() % 256);
    try {
      auto decoded = VelintoAgentSettings::decode(text);
      (void)decoded.encode();
    } catch (const std::exception&) {
    }
  }
}

}  // namespace
}  // namespace velinto::settings
