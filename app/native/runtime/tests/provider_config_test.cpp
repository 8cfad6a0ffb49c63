// The agent folder's files, model configuration and endpoint resolution, on real files in
// a private agent folder per test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent_files.hpp"
#include "app/settings/app_defaults.hpp"
#include "base/tests/test_support.hpp"
#include "json/json.hpp"
#include "model_config.hpp"
#include "provider_endpoints.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
namespace fs = std::filesystem;

class NativeAgentFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::unsetenv("TOLVANE_BASE_URL");
    fs::create_directories(dir_.path() / "agent");
  }
  void write(const std::string& name, const std::string& text) { base::testing::write_file(dir_ / "agent" / name, text); }
  std::optional<std::string> agentDir() const { return (dir_.path() / "agent").string(); }
  std::string path(const std::string& name) const { return (dir_.path() / "agent" / name).string(); }
  static std::string json(const kc::Json& v) { return kc::write_json(v); }
  std::string failureOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const MissingProvider& e) {
      return std::string("MissingProvider: ") + e.what();
    } catch (const NativeTransportUnavailable& e) {
      return std::string("Unavailable: ") + e.what();
    } catch (const command::CommandFailure& e) {
      return e.what();
    }
    return "";
  }
  base::testing::ScopedTempDir dir_{"native-provider-config"};
};

TEST_F(NativeAgentFolder, FilesAndErrors) {
  EXPECT_EQ(json(NSR::providerConfig("openai", agentDir())), "{}");  // no models.json at all
  write("models.json", R"({"providers":{"openai":{"apiKey":"K"}}})");
  EXPECT_EQ(json(NSR::providerConfig("openai", agentDir())), R"({"apiKey":"K"})");
  EXPECT_EQ(json(NSR::providerConfig("OpenAI", agentDir())), "{}");

  const struct {
    const char* name;
    std::string models, want;
  } kCases[] = {
      {"providers array", R"({"providers":[]})", "Invalid providers in " + path("models.json") + "."},
      {"provider string", R"({"providers":{"a":"x"}})", "Invalid providers in " + path("models.json") + "."},
      {"top-level array", "[]", "Cannot read " + path("models.json") + ": Expected a JSON object."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write("models.json", c.models);
    EXPECT_EQ(failureOf([&] { NSR::providerConfig("a", agentDir()); }), c.want);
  }

  EXPECT_EQ(MissingCredential("p", std::string("Detail alone.")).message(), "Detail alone.");
  EXPECT_EQ(MissingCredential("p").message(), "No API credential configured for p in the selected Pi profile.");

  kc::Json settings;
  std::string err;
  ASSERT_TRUE(kc::parse_json(R"({"defaultProvider":" openai ","defaultModel":" gpt-4.1 "})", settings, err));
  EXPECT_EQ(NSR::configuredDefault(settings), (ModelSelection{"openai", "gpt-4.1"}));
  ASSERT_TRUE(kc::parse_json(R"({"defaultProvider":"openai","defaultModel":5})", settings, err));
  EXPECT_FALSE(NSR::configuredDefault(settings));
  ASSERT_TRUE(kc::parse_json(R"({"defaultProvider":"kestrum-auto","defaultModel":"kestrum-auto"})", settings, err));
  EXPECT_FALSE(NSR::configuredDefault(settings));
  auto defaults = settings::AppDefaults::load();
  defaults.setBoolean("velinto.smartRoutingEnabled", true);
  ASSERT_TRUE(defaults.save());
  EXPECT_EQ(NSR::configuredDefault(settings), (ModelSelection{"kestrum-auto", "kestrum-auto"}));
}

TEST_F(NativeAgentFolder, ModelConfigurationDefaultsAndLayers) {
  auto config = [&](const std::string& p, const std::string& m) { return json(NSR::modelConfig(p, m, agentDir())); };
  EXPECT_EQ(config("openai", "o3-mini"),
            R"({"reasoning":true,"contextWindow":200000,"maxTokens":16384,"input":["text","image"],)"
            R"("compat":{"maxTokensField":"max_completion_tokens"},"headers":{}})");
  EXPECT_EQ(config("openai", "gpt-4.1"),
            R"({"reasoning":false,"contextWindow":200000,"maxTokens":16384,"input":["text","image"],"compat":{},"headers":{}})");
  EXPECT_EQ(config("anthropic", "claude-haiku-3-5"),
            R"({"reasoning":false,"contextWindow":200000,"maxTokens":32000,"input":["text","image"],"compat":{},"headers":{}})");
  EXPECT_EQ(config("google", "gemini-flash"),
            R"({"reasoning":false,"contextWindow":1000000,"maxTokens":16384,"input":["text","image"],"compat":{},"headers":{}})");
  EXPECT_EQ(config("tavrel", "tv-direct"),
            R"({"reasoning":false,"contextWindow":65536,"maxTokens":8192,"input":["text"],"compat":{},"headers":{}})");
  EXPECT_EQ(config("corvantis", "corvantis-thinking"),
            R"({"reasoning":true,"contextWindow":131072,"maxTokens":8192,"input":["text"],"thinkingLevelMap":{"off":"none"},"compat":{},"headers":{}})");
  EXPECT_EQ(config("somebody", "m"), R"({"compat":{},"headers":{}})");

  write("models-store.json", R"({"custom":{"models":[{"id":"m","maxTokens":1,"samplingParams":{"temperature":0.5},
      "samplingParamsByThinkingLevel":{"high":{"temperature":1}},"api":"store-api","headers":{"X-Store":"s"}}]}})");
  write("models.json", R"({"providers":{
      "custom":{"api":"provider-api","compat":{"a":1},"headers":{"X-P":"p","X-Both":"provider"},
        "models":[{"id":"m","maxTokens":2,"api":"model-api","samplingParams":{"top_p":0.25},"headers":{"X-Both":"model"}}],
        "modelOverrides":{"m":{"maxTokens":3,"samplingParamsByThinkingLevel":{"high":{"top_p":0.25}},"compat":{"b":2}}}},
      "openai":{"compat":{"maxTokensField":"max_tokens"}}}})");
  write("velinto-settings.json", R"({"models":[{"provider":"anthropic","id":"claude-x","supportsImages":false},
      {"provider":"custom","id":"m","supportsImages":"yes"}]})");
  EXPECT_EQ(config("custom", "m"),
            R"({"id":"m","maxTokens":3,"samplingParams":{"temperature":0.5,"top_p":0.25},)"
            R"("samplingParamsByThinkingLevel":{"high":{"temperature":1,"top_p":0.25}},"api":"model-api",)"
            R"("headers":{"X-P":"p","X-Both":"model"},"compat":{"a":1,"b":2}})");
  EXPECT_NE(config("openai", "o1").find(R"("compat":{"maxTokensField":"max_tokens"})"), std::string::npos);
  EXPECT_NE(config("anthropic", "claude-x").find(R"("input":["text"])"), std::string::npos);

  kc::Json c;
  std::string err;
  ASSERT_TRUE(kc::parse_json(R"({"input":["TEXT","Image"]})", c, err));
  EXPECT_TRUE(NSR::declaresImageInput(c));
  ASSERT_TRUE(kc::parse_json(R"({"input":"image"})", c, err));
  EXPECT_FALSE(NSR::declaresImageInput(c));

  write("models-store.json", "[1]");
  EXPECT_EQ(failureOf([&] { NSR::modelConfig("custom", "m", agentDir()); }),
            "Cannot read " + path("models-store.json") + ": Expected a JSON object.");
}

TEST_F(NativeAgentFolder, EndpointResolution) {
  auto resolve = [&](const std::string& p, std::optional<std::string> m = std::nullopt) {
    auto e = NSR::resolveProviderEndpoint(p, m, agentDir());
    return e.baseURL + " " + e.apiFormat + " [" + e.apiKeyEnv + "]";
  };
  EXPECT_EQ(resolve(" openai "), "https://api.openai.com/v1 openai-completions []");
  EXPECT_EQ(resolve("anthropic"), "https://api.anthropic.com anthropic-messages []");
  EXPECT_EQ(resolve("tavrel"), "http://127.0.0.1:8123/v1 openai-completions []");
  ::setenv("TOLVANE_BASE_URL", "   ", 1);
  EXPECT_EQ(resolve("tolvane"), "https://gateway.tolvane.ai/v1 openai-completions []");
  ::setenv("TOLVANE_BASE_URL", " http://127.0.0.1:9/v1/ ", 1);
  EXPECT_EQ(resolve("kestrum"), "http://127.0.0.1:9/v1 openai-completions []");

  write("models.json", R"({"providers":{
      "keyonly":{"apiKey":"X"},
      "empty":{},
      "upper":{"baseUrl":"HTTP://example.com/v1/","api":"openai-completions","apiKey":" OPENAI_API_KEY"},
      "ftp":{"baseUrl":"ftp://example.com"},
      "user":{"baseUrl":"https://me@example.com"},
      "query":{"baseUrl":"https://example.com/v1?x=1"},
      "style":{"baseUrl":"https://example.com","api":"Anthropic-messages"},
      "openai":{"baseUrl":"https://models.example/v1","modelOverrides":{"special":{"baseUrl":"https://special.example"}}}}})");
  write("velinto-settings.json", R"({"providers":[{"id":"OPENAI","baseURL":"","apiKeyEnv":"MY_KEY","apiFormat":"openai-completions"}]})");
  const struct {
    const char* name;
    std::string provider, want;
  } kCases[] = {
      {"empty id", "  ", "No provider selected."},
      {"key only", "keyonly", "Unavailable: Provider keyonly has no valid configured HTTP base URL."},
      {"unknown", "empty", "MissingProvider: Provider empty is not configured in the selected Pi profile."},
      {"ftp", "ftp", "Unavailable: Provider ftp has no valid configured HTTP base URL."},
      {"user", "user", "Unavailable: Provider user has no valid configured HTTP base URL."},
      {"query", "query", "Unavailable: Provider query has no valid configured HTTP base URL."},
      {"style case", "style",
       "Unavailable: Provider style uses unsupported native API format 'Anthropic-messages'. Use its Pi session instead."},
      {"settings entry with empty base", "openai", "Unavailable: Provider openai has no valid configured HTTP base URL."},
      {"local not listed", "velinto-local-ollama-11434",
       "The selected local model is not listed. Start its server and reopen the model chooser."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf([&] { NSR::resolveProviderEndpoint(c.provider, std::string("m"), agentDir()); }), c.want);
  }
  EXPECT_EQ(resolve("upper"), "HTTP://example.com/v1 openai-completions [ OPENAI_API_KEY]");
  EXPECT_EQ(resolve("openai", std::string("special")), "https://special.example openai-completions [MY_KEY]");
}

TEST(NativeProviderFamily, Cases) {
  const struct {
    const char* provider;
    const char* model;
    bool local;
    const char* want;
  } kCases[] = {
      {"openrouter", "anthropic/claude-x", false, "anthropic"}, {"x", "o4-mini", false, "openai"},
      {"google", "x", false, "gemini"},                         {"kestrum", "kestrum-max", false, "tolvane"},
      {"anthropic", "claude", true, "local"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(NSR::classifyProviderFamily(c.provider, c.model, c.local), c.want);
  }
  EXPECT_FALSE(NSR::isLocalModelProvider("x", "https://127.0.0.1:8000/v1"));
  EXPECT_FALSE(NSR::isLocalModelProvider("x", "http://192.168.1.2/v1"));
  EXPECT_TRUE(NSR::isLocalModelProvider("x", "http://localhost:1/v1"));
  EXPECT_TRUE(NSR::isLocalModelProvider("x", "http://[::1]:1/v1"));
  EXPECT_TRUE(NSR::isLocalModelProvider("tavrel", "https://anything"));
  EXPECT_FALSE(NSR::isLocalModelProvider("velinto-local-claude-18091", "http://127.0.0.1:18091/v1"));
}

}  // namespace
}  // namespace velinto::native
