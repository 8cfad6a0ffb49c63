// The settings document's tolerant decode and sorted encode, its small helpers, and the
// Pi agent's runtime configuration read from real files.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>

#include "app/command/command_failure.hpp"
#include "app/command/search_paths.hpp"
#include "app/settings/agent_settings.hpp"
#include "app/settings/pi_runtime_config.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::settings {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using base::testing::read_file;
using base::testing::write_file;
using Settings = VelintoAgentSettings;

json::object encoded(const Settings& s) { return json::parse(s.encode()).as_object(); }

TEST(SettingsDocument, ANewDocumentHoldsTheBuiltInLists) {
  Settings s;
  EXPECT_EQ(s.schemaVersion, 2);
  EXPECT_EQ(s.appearance, "system");
  EXPECT_EQ(s.activeTheme, "kestrum-rainbow");
  std::vector<std::string> providerIds, modelIds;
  for (const auto& p : s.providers) providerIds.push_back(p.id);
  for (const auto& m : s.models) modelIds.push_back(m.qualifiedID());
  EXPECT_EQ(providerIds, (std::vector<std::string>{"tolvane", "openai", "anthropic", "tavrel", "corvantis",
                                                   "corvantis-companion"}));
  EXPECT_EQ(modelIds, (std::vector<std::string>{"tolvane/kestrum-max", "tolvane/kestrum-reasoning",
                                                "tolvane/kestrum-fast", "tolvane/kestrum-flash",
                                                "tolvane/kestrum-deepseek", "openai/gpt-4.1",
                                                "anthropic/claude-sonnet-4-20250514"}));
  EXPECT_EQ(s.providers[3].baseURL, "http://127.0.0.1:8123/v1");
  EXPECT_EQ(s.providers[3].apiKeyEnv, "!cat \"$HOME/.config/tavrel/serve.token\"");
  EXPECT_EQ(s.providers[5].apiKeyEnv, s.providers[4].apiKeyEnv);
  EXPECT_EQ(s.providers[2].apiFormat, "anthropic-messages");
  EXPECT_EQ(s.models[5], (ModelEntry{"gpt-4.1", "openai", false, "medium", 128000, 16384, true}));
  EXPECT_EQ(s.models[4].defaultThinking, "max");

  // Encoded: every key, absent limits left out, keys sorted, slashes as they are.
  const std::string text = s.encode();
  EXPECT_NE(text.find("\"baseURL\" : \"http://127.0.0.1:8123/v1\""), std::string::npos) << text;
  EXPECT_LT(text.find("\"activeTheme\""), text.find("\"appearance\""));
  auto o = json::parse(text).as_object();
  EXPECT_FALSE(o.at("models").at(0).as_object().contains("contextWindow"));
  EXPECT_FALSE(o.at("workspace").as_object().contains("projectsHome"));
  EXPECT_EQ(o.at("workspace").at("zuziSyncMode"), "manual");
  EXPECT_EQ(o.at("voice").at("turnMode"), "push-to-talk");
  EXPECT_EQ(Settings::decode(text), s);  // a round trip changes nothing
}

TEST(SettingsDocument, MissingKeysKeepTheNewDocumentValues) {
  Settings s = Settings::decode(R"({"schemaVersion": 1})");
  Settings expected;
  expected.schemaVersion = 1;
  expected.activeTheme = "default";  // absent means the plain theme
  EXPECT_EQ(s, expected);
  EXPECT_EQ(encoded(s).at("schemaVersion"), 1);

  s = Settings::decode(R"({"activeTheme": null, "voice": null, "providers": [], "workspace": {"textScale": null}})");
  EXPECT_EQ(s.activeTheme, "default");
  EXPECT_TRUE(s.providers.empty());  // a present list replaces the built-in one
  EXPECT_EQ(s.models.size(), 7u);
  EXPECT_EQ(s.workspace.textScale, 15.0);
}

TEST(SettingsDocument, VoiceEngineAndSyncModeAreKeptOnlyWhenExact) {
  const struct {
    const char* stored;
    const char* voice;
    const char* sync;
  } cases[] = {
      {"kestrum-talks", "kestrum-talks", "manual"}, {"Kestrum-Talks", "kestrum-voice", "manual"},
      {"whisper", "kestrum-voice", "manual"},       {"ask", "kestrum-voice", "ask"},
      {"auto", "kestrum-voice", "auto"},            {"Auto", "kestrum-voice", "manual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    json::object doc{{"voice", json::object{{"provider", c.stored}}}, {"workspace", json::object{{"zuziSyncMode", c.stored}}}};
    Settings s = Settings::decode(json::serialize(doc));
    EXPECT_EQ(s.voice.provider, c.voice);
    EXPECT_EQ(s.workspace.zuziSyncMode, c.sync);
  }
  Settings s;
  s.workspace.zuziSyncMode = "sometimes";  // set in code: still written as a valid mode
  EXPECT_EQ(encoded(s).at("workspace").at("zuziSyncMode"), "manual");
}

TEST(SettingsDocument, TheGatewaysFormerFixedLimitsAreCleared) {
  const struct {
    const char* name;
    const char* model;
    bool limitsKept;
  } cases[] = {
      {"gateway, old limits", R"({"id":"g","provider":"tolvane","contextWindow":200000,"maxTokens":16384})", false},
      {"gateway, no max", R"({"id":"g","provider":"tolvane","contextWindow":200000})", false},
      {"gateway, other max", R"({"id":"g","provider":"tolvane","contextWindow":200000,"maxTokens":8192})", true},
      {"anthropic", R"({"id":"g","provider":"anthropic","contextWindow":200000,"maxTokens":16384})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = Settings::decode(std::string(R"({"models":[)") + c.model + "]}");
    ASSERT_EQ(s.models.size(), 1u);
    const auto& m = s.models[0];
    EXPECT_EQ(m.contextWindow.has_value(), c.limitsKept);
    EXPECT_EQ(m.maxTokens.has_value(), c.limitsKept && std::string(c.model).find("maxTokens") != std::string::npos);
    EXPECT_TRUE(m.reasoning);
    EXPECT_EQ(m.defaultThinking, "medium");
    EXPECT_TRUE(m.supportsImages);
  }
}

TEST(SettingsDocument, AWrongTypeOrAMissingRequiredKeyFailsTheWholeDocument) {
  const char* cases[] = {
      R"({"providers":[{"id":"a","name":"A","baseURL":"u","apiKeyEnv":"K"}]})",          // no apiFormat
      R"({"customThemes":[{"id":"t","name":"T","font":"serif"}]})",                     // no colors
      R"({"customThemes":[{"id":"t","name":"T","font":"serif","colors":{"text":1}}]})",  // a colour not text
      R"({"models":[{"provider":"a"}]})",                                               // no id
      R"({"models":[{"id":"m","provider":"a","contextWindow":"big"}]})",
      R"({"models":[{"id":"m","provider":"a","contextWindow":1.5}]})",
      R"({"models":[{"id":"m","provider":"a","reasoning":1}]})",
      R"({"voice":"loud"})",
      R"({"voice":{"speechSpeed":"fast"}})",
      R"({"workspace":{"projectsHome":7}})",
      R"({"schemaVersion":"2"})",
      R"({"providers":{}})",
      R"([])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_ANY_THROW(Settings::decode(text));
  }
  // Keys the document does not know are ignored, and not written back.
  Settings s = Settings::decode(R"({"future":{"x":1},"workspace":{"later":true}})");
  EXPECT_FALSE(encoded(s).contains("future"));
  EXPECT_FALSE(encoded(s).at("workspace").as_object().contains("later"));
}

TEST(SettingsDocument, ProjectsHomeIsNormalised) {
  const std::string home = command::userHomePath();
  const struct {
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"~", home},
      {"  ~/Code/../Projects/  ", home + "/Projects"},
      {"/srv/./work//x/", "/srv/work/x"},
      {"~root/p", "/root/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    EXPECT_EQ(Settings::WorkspacePreferences::normalizeProjectsHome(c.stored), c.expected);
  }
  base::testing::ScopedTempDir dir("projects-home");
  std::error_code ec;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(Settings::WorkspacePreferences::normalizeProjectsHome("rel/"), (dir.path() / "rel").string());
  fs::current_path(before);

  Settings s = Settings::decode(R"({"workspace":{"projectsHome":"  "}})");
  EXPECT_FALSE(s.workspace.projectsHome);
  EXPECT_FALSE(encoded(s).at("workspace").as_object().contains("projectsHome"));
  s = Settings::decode(R"({"workspace":{"projectsHome":"~/a/../b/"}})");
  EXPECT_EQ(s.workspace.projectsHome, home + "/b");
}

TEST(SettingsDocument, HexColours) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"1a2B3c", 0x1A2B3C}, {"#1A2B3C", 0x1A2B3C}, {"0xffffff", 0xFFFFFF}, {"  #00ff00\n", 0x00FF00},
      {"##123456", 0x123456}, {"#fff", std::nullopt}, {"#11223344", std::nullopt}, {"0X123456", std::nullopt},
      {"12345g", std::nullopt}, {"", std::nullopt}, {"+12345", 0x12345},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Settings::parseHex(c.text), c.value);
  }
}

TEST(SettingsDocument, ContrastRatioRunsFromOneToTwentyOne) {
  EXPECT_DOUBLE_EQ(Settings::contrastRatio(0xFFFFFF, 0x000000), 21.0);
  EXPECT_DOUBLE_EQ(Settings::contrastRatio(0x000000, 0xFFFFFF), 21.0);
  EXPECT_DOUBLE_EQ(Settings::contrastRatio(0x3366CC, 0x3366CC), 1.0);
  // Known answer: #777777 on white is 4.48:1.
  EXPECT_NEAR(Settings::contrastRatio(0x777777, 0xFFFFFF), 4.48, 0.01);
}

TEST(SettingsDocument, AgentFolderFollowsTheEnvironment) {
  base::testing::ScopedEnv home("HOME", "/home/tester");
  {
    base::testing::ScopedEnv dir("PI_CODING_AGENT_DIR", "~/profiles/work");
    EXPECT_EQ(Settings::agentDirURL(), fs::path("/home/tester/profiles/work"));
  }
  base::testing::ScopedEnv unset("PI_CODING_AGENT_DIR", nullptr);
  EXPECT_EQ(Settings::agentDirURL(), fs::path("/home/tester/.pi/agent"));
}

// ---------------------------------------------------------------- Pi runtime configuration

class PiFolder : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(agent_); }
  base::testing::ScopedTempDir dir_{"pi-runtime"};
  fs::path agent_ = dir_.path() / "agent";
};

TEST_F(PiFolder, AnEmptyFolderLoadsEveryDefault) {
  PiRuntimeConfig c = PiRuntimeConfig::load(agent_);
  EXPECT_EQ(c.defaultProvider, "");
  EXPECT_EQ(c.defaultThinkingLevel, "high");
  EXPECT_EQ(c.steeringMode, "all");
  EXPECT_EQ(c.followUpMode, "all");
  EXPECT_TRUE(c.codemodeEnabled);
  EXPECT_EQ(c.defaultProjectTrust, "always");
  EXPECT_EQ(c.cacheWarming, "idle");
  EXPECT_EQ((std::vector<bool>{c.noticeCacheMisses, c.noticeCacheWarming, c.noticeCompactionCosts, c.noticeReasoningDrops}),
            (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(c.compactionReserveTokens, 27200);
  EXPECT_EQ(c.compactionKeepRecentTokens, 20000);
  EXPECT_EQ(c.restrelModel, "kestrum-video");
  EXPECT_EQ(c.restrelBaseUrl.rfind("https://", 0), 0u);
  ASSERT_EQ(c.agentRoles.size(), 8u);
  EXPECT_EQ(c.agentRoles.back().role, "astra-debugger");
  EXPECT_EQ(c.agentRoles.back().model, "tolvane/kestrum-max");
  EXPECT_EQ(c.defaultTools.size(), 9u);
  EXPECT_EQ(c.defaultTools.front(), "+read");
  EXPECT_TRUE(c.mcpServers.empty());
  EXPECT_EQ(c, PiRuntimeConfig{});
}

TEST_F(PiFolder, ValuesOfTheWrongTypeReadAsTheirDefaults) {
  const struct {
    const char* name;
    const char* settings;
    std::function<void(const PiRuntimeConfig&)> check;
  } cases[] = {
      {"cache warming outside the three", R"({"cacheWarming":"always"})",
       [](auto& c) { EXPECT_EQ(c.cacheWarming, "idle"); }},
      {"cache warming streaming", R"({"cacheWarming":"streaming"})",
       [](auto& c) { EXPECT_EQ(c.cacheWarming, "streaming"); }},
      {"code mode off", R"({"codemode":{"mode":"off"}})", [](auto& c) { EXPECT_FALSE(c.codemodeEnabled); }},
      {"code mode OFF", R"({"codemode":{"mode":"OFF"}})", [](auto& c) { EXPECT_TRUE(c.codemodeEnabled); }},
      {"code mode a number", R"({"codemode":{"mode":0}})", [](auto& c) { EXPECT_TRUE(c.codemodeEnabled); }},
      {"one notice", R"({"notices":{"cacheMisses":true}})",
       [](auto& c) {
         EXPECT_TRUE(c.noticeCacheMisses);
         EXPECT_FALSE(c.noticeCacheWarming);
         EXPECT_FALSE(c.noticeCompactionCosts);
         EXPECT_TRUE(c.noticeReasoningDrops);
       }},
      {"flags as 0 and 1", R"({"hideThinkingBlock":1,"notices":{"reasoningDrops":0}})",
       [](auto& c) {
         EXPECT_TRUE(c.hideThinkingBlock);
         EXPECT_FALSE(c.noticeReasoningDrops);
       }},
      {"tokens as digits text", R"({"compaction":{"reserveTokens":"5000","keepRecentTokens":9000}})",
       [](auto& c) {
         EXPECT_EQ(c.compactionReserveTokens, 27200);
         EXPECT_EQ(c.compactionKeepRecentTokens, 9000);
       }},
      {"roles", R"({"agents":{"scout":{"model":"x/y"},"poet":{"model":"p"},"critic":"z"}})",
       [](auto& c) {
         ASSERT_EQ(c.agentRoles.size(), 8u);
         for (const auto& r : c.agentRoles) EXPECT_EQ(r.model, r.role == "scout" ? "x/y" : "tolvane/kestrum-max") << r.role;
       }},
      {"agents not an object", R"({"agents":[1]})",
       [](auto& c) { EXPECT_EQ(c.agentRoles, PiRuntimeConfig::defaultAgentRoles()); }},
      {"tools empty", R"({"defaultTools":[]})", [](auto& c) { EXPECT_TRUE(c.defaultTools.empty()); }},
      {"tools mixed", R"({"defaultTools":["+read",3]})",
       [](auto& c) { EXPECT_EQ(c.defaultTools, PiRuntimeConfig::defaultToolList()); }},
      {"texts kept as written", R"({"defaultProvider":" OpenAI ","steeringMode":"one-at-a-time","restrel":{"model":7}})",
       [](auto& c) {
         EXPECT_EQ(c.defaultProvider, " OpenAI ");
         EXPECT_EQ(c.steeringMode, "one-at-a-time");
         EXPECT_EQ(c.restrelModel, "kestrum-video");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(agent_ / "settings.json", c.settings);
    c.check(PiRuntimeConfig::load(agent_));
  }
}

TEST_F(PiFolder, BrokenFilesFailTheLoad) {
  const fs::path settings = agent_ / "settings.json", mcp = agent_ / "mcp.json";
  write_file(settings, "[1]");
  try {
    (void)PiRuntimeConfig::load(agent_);
    FAIL();
  } catch (const command::CommandFailure& f) {
    EXPECT_EQ(f.message(), "Expected a JSON object in " + settings.string() + ".");
  }
  write_file(settings, "{\"a\":");
  EXPECT_ANY_THROW((void)PiRuntimeConfig::load(agent_));
  write_file(settings, "{}");
  write_file(mcp, R"({"mcpServers":[]})");
  try {
    (void)PiRuntimeConfig::load(agent_);
    FAIL();
  } catch (const command::CommandFailure& f) {
    EXPECT_EQ(f.message(), "Expected an object for mcpServers in " + mcp.string() + ".");
  }
}

TEST_F(PiFolder, MCPServersLoadByNameWithBadMembersEmptied) {
  write_file(agent_ / "mcp.json", R"({"other":1,"mcpServers":{
      "b":{"command":"run-b","args":["x",1]},
      "a":{"url":"https://a.example/mcp","headers":{"X-Key":"k","n":2},"description":"A"},
      "C":{"command":"run-c","args":["--fast"],"env":{"MODE":"1"}},
      "skip":"not an object"}})");
  auto servers = PiRuntimeConfig::load(agent_).mcpServers;
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0], (MCPServerEntry{"C", "run-c", {"--fast"}, "", "", {}, {{"MODE", "1"}}}));
  EXPECT_EQ(servers[1], (MCPServerEntry{"a", "", {}, "https://a.example/mcp", "A", {}, {}}));
  EXPECT_EQ(servers[2], (MCPServerEntry{"b", "run-b", {}, "", "", {}, {}}));
}

TEST(SettingsDocumentFuzz, RandomAndCutDocumentsNeverCrash) {
  const std::string good = Settings().encode();
  std::mt19937 random(11);
  for (std::size_t cut = 0; cut < good.size(); cut += 7) {
    try {
      (void)Settings::decode(good.substr(0, cut));
    } catch (const std::exception&) {
    }
  }
  for (int round = 0; round < 3000; ++round) {
    std::string text = good;
    for (int flips = 0; flips < 4; ++flips) text[random() % text.size()] = static_cast<char>(random() % 256);
    try {
      Settings decoded = Settings::decode(text);
      EXPECT_EQ(Settings::decode(decoded.encode()), decoded);  // what decodes survives a round trip
    } catch (const std::exception&) {
    }
  }
}

}  // namespace
}  // namespace velinto::settings
