// Ready model resolution and the local and hosted searches, on a private agent folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/settings/app_defaults.hpp"
#include "app/settings/keychain.hpp"
#include "base/tests/test_support.hpp"
#include "local_models.hpp"
#include "ready_model.hpp"
#include "session_errors.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
using D = ReadyModel::Destination;

class NativeReadyModel : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "TOLVANE_API_KEY", "KESTRUM_LLM_API_KEY"}) ::unsetenv(v);
    settings::VelintoKeychain::useStore(settings::makeFileSecretStore(dir_.path() / "keys"));
    std::filesystem::create_directories(dir_.path() / "agent");
    NativeLocalModels::resetForTesting();
  }
  void write(const std::string& name, const std::string& text) { base::testing::write_file(dir_.path() / "agent" / name, text); }
  std::optional<std::string> agentDir() const { return (dir_.path() / "agent").string(); }
  std::string ready(const std::string& p, const std::string& m, bool journaled = false) {
    try {
      auto r = NSR::checkedReadyModel({p, m}, agentDir(), journaled);
      if (!r) return "not ready";
      const char* names[] = {"onDevice", "localServer", "hosted", "automatic"};
      return names[static_cast<int>(r->destination)];
    } catch (const command::CommandFailure& f) {
      return f.what();
    }
  }
  base::testing::ScopedTempDir dir_{"native-ready"};
};

TEST_F(NativeReadyModel, Destinations) {
  write("models.json", R"({"providers":{
      "loop":{"baseUrl":"http://127.0.0.1:9/v1","api":"openai-completions"},
      "remote":{"baseUrl":"https://r.example/v1","api":"openai-completions"},
      "keyed":{"baseUrl":"https://r.example/v1","api":"openai-completions","apiKey":"k"},
      "oauth":{"baseUrl":"https://r.example","api":"anthropic-messages","apiKey":"sk-ant-oat01-abc"},
      "tolvane-gateway":{"baseUrl":"https://gw.example/v1","api":"openai-completions","apiKey":"g","models":[]},
      "tolvane-org-acme":{"baseUrl":"https://gw.example/v1","api":"openai-completions","apiKey":"g","models":[{"id":"m1"}]},
      "tavrel":{"baseUrl":"http://127.0.0.1:8123/v1"},
      "corvantis":{"baseUrl":"http://127.0.0.1:9124/v1"}}})");
  EXPECT_EQ(ready("loop", "m"), "localServer");   // no key needed on loopback
  EXPECT_EQ(ready("remote", "m"), "not ready");   // a remote endpoint without a key
  EXPECT_EQ(ready("keyed", "m"), "hosted");
  EXPECT_EQ(ready("oauth", "m"), "not ready");
  EXPECT_EQ(ready("nowhere", "m"), "not ready");
  EXPECT_EQ(ready("tolvane-gateway", "m1"), "not ready");  // an empty list lists nothing
  EXPECT_EQ(ready("tolvane-org-acme", "m1"), "hosted");
  EXPECT_EQ(ready("tolvane-org-acme", "m2"), "not ready");
  EXPECT_EQ(ready("tavrel", "served-nothing"), "not ready");  // its own port, model not served
  EXPECT_EQ(ready("corvantis", "c"), "localServer");          // pointed elsewhere: an ordinary endpoint
  EXPECT_EQ(ready("kestrum-auto", "other"), "not ready");
  EXPECT_EQ(ready("velinto-local-ollama-11434", "gone"), "not ready");
  try {
    NSR::resolveReadyModel({"oauth", "m"}, agentDir(), false);
    FAIL();
  } catch (const command::CommandFailure& f) {
    EXPECT_STREQ(f.what(), "Anthropic OAuth requires the Pi authentication transport.");
  }
  const ReadyModel local{{"a", "b"}, D::localServer}, hosted{{"a", "b"}, D::hosted};
  EXPECT_FALSE(local == hosted);
}

TEST_F(NativeReadyModel, AutomaticAndHostedSearch) {
  EXPECT_EQ(ready("kestrum-auto", "kestrum-auto"), "not ready");
  write("models.json", R"({"providers":{"zeta":{"baseUrl":"https://z.example/v1","api":"openai-completions","apiKey":"z",
      "models":[{"id":"z1"}]},"alpha":{"baseUrl":"https://a.example/v1","api":"openai-completions","apiKey":"a","models":[{"id":"a1"}]},
      "loop":{"baseUrl":"http://127.0.0.1:9/v1","api":"openai-completions","models":[{"id":"l1"}]}}})");
  // Providers in id order; the loopback one is passed over (not hosted).
  EXPECT_EQ(NSR::availableHostedModel(agentDir())->selection, (ModelSelection{"alpha", "a1"}));
  write("settings.json", R"({"defaultProvider":"zeta","defaultModel":"z1"})");
  EXPECT_EQ(NSR::availableHostedModel(agentDir())->selection, (ModelSelection{"zeta", "z1"}));
  auto defaults = settings::AppDefaults::load();
  defaults.setString("velinto.modelRole.balanced", "alpha/a1");
  ASSERT_TRUE(defaults.save());
  EXPECT_EQ(NSR::availableHostedModel(agentDir())->selection, (ModelSelection{"alpha", "a1"}));

  // The journaled automatic model routes when something hosted is usable.
  EXPECT_EQ(ready("kestrum-auto", "kestrum-auto", true), "automatic");
  defaults.setString("velinto.nativeRoutingMode", "local-only");
  ASSERT_TRUE(defaults.save());
  EXPECT_EQ(ready("kestrum-auto", "kestrum-auto", true), "not ready");
}

TEST_F(NativeReadyModel, SelectionsAndPrompts) {
  EXPECT_EQ(NSR::normalizeModel(ModelSelection{" openai ", " gpt-4.1 "}), (ModelSelection{"openai", "gpt-4.1"}));
  auto failure = [](const std::optional<ModelSelection>& s) {
    try {
      NSR::normalizeModel(s);
    } catch (const command::CommandFailure& f) {
      return std::string(f.what());
    }
    return std::string();
  };
  EXPECT_EQ(failure(std::nullopt), "This session has no selected model.");
  EXPECT_EQ(failure(ModelSelection{"openai", "  "}), "This session has an incomplete model selection.");

  SessionContext context;
  for (const char* m : {R"({"role":"user","content":"  first  "})", R"({"role":"assistant","content":"a"})",
                        R"({"role":"user","content":[{"type":"image","data":"x"}]})"}) {
    kc::Json v;
    std::string e;
    ASSERT_TRUE(kc::parse_json(m, v, e));
    context.messages.push_back(v);
  }
  EXPECT_EQ(NSR::lastUserPrompt(context), "first");
}

}  // namespace
}  // namespace velinto::native
