// Credential lookup order, configured values, credential commands (real /bin/sh children)
// and auth.json entries, in a private home and agent folder per test.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent_files.hpp"
#include "app/settings/keychain.hpp"
#include "base/tests/test_support.hpp"
#include "credentials.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;

class NativeCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::unsetenv("PI_CODING_AGENT_DIR");
    for (const char* v : {"OPENAI_API_KEY", "TOLVANE_API_KEY", "TEST_KEY_A", "TOLVANE_BASE_URL"}) ::unsetenv(v);
    settings::VelintoKeychain::useStore(settings::makeFileSecretStore(dir_.path() / "keys"));
    std::filesystem::create_directories(defaultDir());
    std::filesystem::create_directories(otherDir());
  }
  std::string defaultDir() const { return (dir_.path() / ".pi" / "agent").string(); }
  std::string otherDir() const { return (dir_.path() / "profile2").string(); }
  void write(const std::string& dir, const std::string& name, const std::string& text) {
    base::testing::write_file(std::filesystem::path(dir) / name, text);
  }
  static std::string outcome(const std::function<std::string()>& f) {
    try {
      return f();
    } catch (const MissingCredential& e) {
      return std::string("Missing: ") + e.what();
    } catch (const NativeTransportUnavailable& e) {
      return std::string("Unavailable: ") + e.what();
    } catch (const command::CommandFailure& e) {
      return std::string("Failure: ") + e.what();
    }
  }
  base::testing::ScopedTempDir dir_{"native-credentials"};
};

TEST_F(NativeCredentials, SourcesInTheirOrder) {
  const auto d = std::optional<std::string>(defaultDir());
  auto key = [&](const std::string& p, std::optional<std::string> spec = std::nullopt) {
    return outcome([&] { return NSR::resolveStoredAPIKey(p, d, spec); });
  };
  EXPECT_EQ(key("openai"), "Missing: No API credential configured for openai in the selected Pi profile.");
  ::setenv("OPENAI_API_KEY", "from-env", 1);
  EXPECT_EQ(key("openai"), "from-env");
  EXPECT_EQ(key("openai", "NoNe"), "from-env");
  EXPECT_EQ(key("openai", "literal-setting"), "literal-setting");
  write(defaultDir(), "models.json", R"({"providers":{"openai":{"apiKey":"from-models"}}})");
  EXPECT_EQ(key("openai", "literal-setting"), "from-models");
  write(defaultDir(), "auth.json", R"({"openai":{"type":"api_key","key":"from-auth"},"kestrum":"kestrum-auth"})");
  EXPECT_EQ(key("openai"), "from-auth");
  ASSERT_TRUE(settings::VelintoKeychain::saveKey("openai", "from-keychain", d));
  EXPECT_EQ(key("openai"), "from-keychain");
  EXPECT_EQ(key("tolvane"), "kestrum-auth");  // the alias shares credentials

  EXPECT_EQ(key(""), "Failure: No provider selected.");
  EXPECT_EQ(key("Velinto-Local-ollama-11434"), "Failure: Discovered models use credential-free native chat.");

  // Variable-shaped settings read the environment only for the default profile.
  EXPECT_EQ(key("custom", "TEST_KEY_A"), "Missing: Environment variable TEST_KEY_A is not set for custom.");
  ::setenv("TEST_KEY_A", "value-a", 1);
  EXPECT_EQ(key("custom", " TEST_KEY_A "), "value-a");
  EXPECT_EQ(outcome([&] { return NSR::resolveStoredAPIKey("custom", otherDir(), std::string("TEST_KEY_A")); }),
            "Missing: Configure custom's credential in the selected Pi profile.");
  EXPECT_EQ(outcome([&] { return NSR::resolveStoredAPIKey("openai", otherDir(), std::nullopt); }),
            "Missing: No API credential configured for openai in the selected Pi profile.");
}

TEST_F(NativeCredentials, ConfiguredValues) {
  ::setenv("TEST_KEY_A", "AA", 1);
  const struct {
    const char* name;
    std::string value, want;
  } kCases[] = {
      {"literal", "sk-1", "sk-1"},
      {"dollars", "a$$b$!c", "a$b!c"},
      {"name ends at slash", "x$TEST_KEY_A/y", "xAA/y"},
      {"braced", "${TEST_KEY_A}-z", "AA-z"},
      {"braced digit stays", "${1X}", "${1X}"},
      {"unclosed brace", "k${TEST_KEY_A", "k${TEST_KEY_A"},
      {"trailing dollar", "abc$", "abc$"},
      {"dollar digit", "a$1", "a$1"},
      {"unset", "$NOPE_NOT_SET", "Missing: Environment variable NOPE_NOT_SET is not set for p."},
      {"empty", "", "Failure: Empty credential for p."},
      {"empty command", "!", "Failure: Empty credential command for p."},
      {"command", "!printf ' key-from-cmd \\n'", "key-from-cmd"},
      {"command sees the profile", "!printf %s \"$PI_CODING_AGENT_DIR\"", otherDir()},
      {"blank output", "!printf '\\n\\n'", "Failure: Credential command for p failed or returned no key (exit 0)."},
      {"exit status", "!echo k; exit 3", "Failure: Credential command for p failed or returned no key (exit 3)."},
      {"grandchild keeps the pipe", "!(sleep 30 &); echo fast-key", "fast-key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome([&] { return NSR::resolveConfigValue(c.value, "p", otherDir()); }), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

TEST_F(NativeCredentials, HangingCommandIsKilledWithItsGroup) {
  const auto pidFile = dir_.path() / "grandchild.pid";
  const std::string command = "!sleep 60 & echo $! > '" + pidFile.string() + "'; sleep 60";
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome([&] { return NSR::resolveConfigValue(command, "p", otherDir()); }),
            "Failure: Credential command for p failed or returned no key (exit 9).");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(15));
  pid_t grandchild = std::stoi(base::testing::read_file(pidFile));
  // Gone, or a zombie waiting for its new parent to reap it.
  auto ended = [&] {
    std::string stat = base::testing::read_file("/proc/" + std::to_string(grandchild) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  };
  EXPECT_TRUE(base::testing::eventually(ended));
}

TEST_F(NativeCredentials, AuthFileEntries) {
  const struct {
    const char* name;
    std::string auth, want;
  } kCases[] = {
      {"oauth", R"({"p":{"type":"oauth","access":"x"}})",
       "Unavailable: Native auth for p does not support credential type oauth. Use its Pi session."},
      {"object without key", R"({"p":{"type":"api_key"}})", "Failure: Invalid API key entry for p in auth.json."},
      {"apiKey member", R"({"p":{"apiKey":"k2"}})", "k2"},
      {"number", R"({"p":5})", "Failure: Invalid auth.json entry for p."},
      {"empty string", R"({"p":""})", "Failure: Empty credential for p."},
      {"array file", "[]", "Failure: Cannot read " + otherDir() + "/auth.json: Expected a JSON object."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write(otherDir(), "auth.json", c.auth);
    EXPECT_EQ(outcome([&] { return NSR::resolveStoredAPIKey("p", otherDir(), std::nullopt); }), c.want);
  }
}

TEST_F(NativeCredentials, ChatCredentialForLoopbackAndTheGateway) {
  const std::optional<std::string> d = otherDir();
  EXPECT_EQ(outcome([&] { return NSR::chatCredential(" p ", d, std::nullopt, std::string("http://127.0.0.1:9/v1"), "m"); }), "");
  EXPECT_EQ(outcome([&] { return NSR::chatCredential("p", d, std::nullopt, std::string("https://api.example/v1"), "m"); }),
            "Missing: No API credential configured for p in the selected Pi profile.");

  write(otherDir(), "models.json", R"({"providers":{"tolvane-gateway":{"baseUrl":"https://gw.example/v1","api":"openai-completions","apiKey":"gw-key"}}})");
  EXPECT_EQ(outcome([&] { return NSR::chatCredential("tolvane-gateway", d, std::nullopt, std::string("https://gw.example/v1"), "m"); }),
            "gw-key");
  EXPECT_EQ(outcome([&] { return NSR::chatCredential("tolvane-gateway", d, std::nullopt, std::string("https://old.example/v1"), "m"); }),
            "Failure: The Tolvane endpoint changed. Try again.");
}

TEST_F(NativeCredentials, ResolveAPIKeyAndHasChatCredential) {
  const std::optional<std::string> d = otherDir();
  write(otherDir(), "models.json", R"({"providers":{
      "tolvane-gateway":{"baseUrl":"https://gw.example/v1","api":"openai-completions","apiKey":"gw-key"},
      "local":{"baseUrl":"http://127.0.0.1:9/v1","api":"openai-completions"},
      "hosted":{"baseUrl":"https://api.example/v1","api":"openai-completions"},
      "keyed":{"baseUrl":"https://api.example/v1","api":"openai-completions","apiKey":"k-1"},
      "odd":{"baseUrl":"https://api.example/v1","api":"google-generative-ai","apiKey":"k-2"}}})");
  // The gateway, blanks around its id: no endpoint means no check; a changed one refuses.
  EXPECT_EQ(outcome([&] { return NSR::resolveAPIKey(" tolvane-gateway ", d, std::nullopt, std::nullopt, "m"); }), "gw-key");
  EXPECT_EQ(outcome([&] { return NSR::resolveAPIKey("tolvane-gateway", d, std::nullopt, std::string("https://gw.example/v1"), "m"); }),
            "gw-key");
  EXPECT_EQ(outcome([&] { return NSR::resolveAPIKey("tolvane-gateway", d, std::nullopt, std::string("https://old.example/v1"), "m"); }),
            "Failure: The Tolvane endpoint changed. Try again.");
  struct Case {
    const char* provider;
    bool expected;
  } cases[] = {{"kestrum-auto", true}, {"keyed", true},    {"local", true},          {"hosted", false},
               {"nowhere", false},     {"odd", false},     {"tolvane-gateway", true}};
  for (const auto& c : cases) EXPECT_EQ(NSR::hasChatCredential(c.provider, d), c.expected) << c.provider;
}

}  // namespace
}  // namespace velinto::native
