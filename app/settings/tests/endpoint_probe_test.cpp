#include <gtest/gtest.h>

#include "app/settings/endpoint_probe.hpp"
#include "app/settings/keychain.hpp"
#include "app/settings/pi_runtime_config.hpp"
#include "base/tests/test_support.hpp"
#include "tests/fake_model_server.hpp"

using namespace velinto::settings;
using velinto::native::testing::FakeServer;

TEST(EndpointProbe, TheModelsAddressFollowsTheBase) {
  const struct {
    const char* base;
    std::string want;
  } kCases[] = {
      {"http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1/models"},
      {" http://127.0.0.1:9/v1/// \n", "http://127.0.0.1:9/v1/models"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9/v1/models"},
      {"http://127.0.0.1:9/V1", "http://127.0.0.1:9/V1/v1/models"},
      {"   ", ""},
      {"not a url", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(endpointModelsURL(c.base), c.want);
  }
  EXPECT_EQ(probeEndpoint(" ", "", "custom", "/nonexistent"), (EndpointProbeResult{false, 0, {}, "Invalid URL"}));
}

TEST(EndpointProbe, ALocalServerIsProbedWithoutACredential) {
  base::testing::ScopedTempDir dir("endpoint-probe");
  FakeServer server("llama-cpp", {"--models", "b,a,c"});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto r = probeEndpoint(base + "/v1/", "", "my-local", dir.path().string());
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.modelIds, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r.message, "Reachable \u00B7 3 models \u00B7 " + std::to_string(r.latencyMs) + " ms");
  EXPECT_EQ(server.log().find("authorization"), std::string::npos);
  EXPECT_EQ(server.log().find("Authorization"), std::string::npos);
}

TEST(EndpointProbe, StatusesAndBodiesThatAreNotAModelList) {
  base::testing::ScopedTempDir dir("endpoint-probe");
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    std::string message;  // empty: any
    bool timed;
  } kCases[] = {
      {"401", {"--status", "/v1/models=401"}, false, "HTTP 401", true},
      // The fake answers a forced status without a model list: past the status check, it is the body that fails.
      {"299 passes the status check", {"--status", "/v1/models=299"}, false, "The server did not return a model list.",
       true},
      {"an empty list is a success", {"--route", "/v1/models={\"data\":[]}"}, true, "", true},
      {"300 does not", {"--status", "/v1/models=300"}, false, "HTTP 300", true},
      {"an element without id", {"--route", "/v1/models={\"data\":[{\"id\":\"a\"},{\"name\":\"b\"}]}"}, false,
       "The server did not return a model list.", true},
      {"data not an array", {"--route", "/v1/models={\"data\":{}}"}, false, "The server did not return a model list.", true},
      {"not JSON", {"--route", "/v1/models=<html>"}, false, "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--models", "m"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    FakeServer server("llama-cpp", args);
    auto r = probeEndpoint("http://127.0.0.1:" + std::to_string(server.port()), "", "local", dir.path().string());
    EXPECT_EQ(r.ok, c.ok) << r.message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message);
    }
    if (!c.timed) {
      EXPECT_EQ(r.latencyMs, 0);
    }
    if (!r.ok) {
      EXPECT_TRUE(r.modelIds.empty());
    }
  }
}

TEST(EndpointProbe, ARemoteProviderWithoutACredentialSendsNothing) {
  base::testing::ScopedTempDir dir("endpoint-probe");
  ::setenv("PI_CODING_AGENT_DIR", dir.path().c_str(), 1);
  auto r = probeEndpoint("https://models.invalid/v1", "", "custom-remote", dir.path().string());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.latencyMs, 0);
  EXPECT_FALSE(r.message.empty());
  // A refused connection is the transfer's own failure, untimed.
  auto closed = probeEndpoint("http://127.0.0.1:1", "", "local", dir.path().string());
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.latencyMs, 0);
}

TEST(EndpointProbe, AKeyCommandRunsOnlyOnceApproved) {
  base::testing::ScopedTempDir dir("endpoint-probe");
  FakeServer server("llama-cpp", {"--models", "m"});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const auto marker = dir / "ran";
  const std::string spec = "!touch " + marker.string() + "; echo sk-from-command";
  auto refused = probeEndpoint(base, spec, "local", dir.path().string());
  EXPECT_EQ(refused, (EndpointProbeResult{false, 0, {}, kKeyCommandNotApproved}));
  std::string asked;
  refused = probeEndpoint(base, spec, "local", dir.path().string(), [&](const std::string& command) {
    asked = command;
    return false;
  });
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(asked, spec.substr(1));
  EXPECT_FALSE(std::filesystem::exists(marker));  // nothing ran
  EXPECT_EQ(server.log(), "");                    // nothing was sent

  auto approved = probeEndpoint(base, spec, "local", dir.path().string(), [](const std::string&) { return true; });
  EXPECT_TRUE(approved.ok) << approved.message;
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_NE(server.log().find("uthorization"), std::string::npos);  // the key went as a bearer header
}

// A key the settings moved into the keychain is read back by the command the app wrote, so
// the probe asks nobody before using it.
TEST(EndpointProbe, TheAppsOwnKeyCommandNeedsNoApproval) {
  base::testing::ScopedTempDir dir("endpoint-probe-kept");
  VelintoKeychain::useStore(std::shared_ptr<SecretStore>(makeFileSecretStore(dir / "keys")));
  FakeServer server("llama-cpp", {"--models", "m"});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const auto agent = dir / "agent";
  std::filesystem::create_directories(agent);
  VelintoAgentSettings settings = PiRuntimeConfig::loadProviderSettings(agent);
  settings.providers = {{"kept", "Kept", base, "sk-kept-key", "openai-completions"}};
  settings = PiRuntimeConfig::saveProviderSettings(settings, agent);
  const std::string spec = settings.providers[0].apiKeyEnv;
  ASSERT_EQ(spec.rfind('!', 0), 0u);
  auto result = probeEndpoint(base, spec, "kept", agent.string(), [](const std::string&) {
    ADD_FAILURE() << "asked about the app's own command";
    return false;
  });
  EXPECT_TRUE(result.ok) << result.message;
  EXPECT_NE(server.log().find("uthorization"), std::string::npos);
  // The same command under another provider is not the app's: it is asked about.
  EXPECT_EQ(probeEndpoint(base, spec, "other", agent.string()).message, kKeyCommandNotApproved);
  VelintoKeychain::useStore(nullptr);
}

// The real kestrum-cli-bridge on loopback, behind its bearer token.
TEST(EndpointProbe, TheCliBridgeAnswersWithItsModelsOnlyWithTheKey) {
  base::testing::ScopedTempDir dir("endpoint-probe-bridge");
  ::setenv("VELINTO_PROBE_TEST_KEY", "bridge-secret", 1);
  auto child = base::process::spawn(
      {.argv = {std::string(VELINTO_BIN_DIR) + "/kestrum-cli-bridge"},
       .env_set = {{"BRIDGE_BIND", "127.0.0.1:0"},
                         {"CLI_BRIDGE_BACKEND", "claude"},
                         {"CLI_BIN", "/bin/true"},
                         {"BRIDGE_AUTH_TOKEN", "bridge-secret"},
                         {"BRIDGE_STATE_DIR", (dir / "state").string()},
                         {"BRIDGE_WORKDIR", (dir / "work").string()}},
       .stdin_mode = base::process::Stdio::null});
  ASSERT_TRUE(child) << child.error().message;
  std::string out;
  for (int i = 0; i < 400 && out.find('\n') == std::string::npos; ++i) {
    (void)child->read_output(std::chrono::milliseconds(25), [&](base::process::Stream, std::string_view d) { out += d; });
  }
  const auto at = out.find("listening on ");
  ASSERT_NE(at, std::string::npos) << out;
  std::string address = out.substr(at + 13);
  address = address.substr(0, address.find_first_of("\r\n"));
  const std::string base = "http://" + address + "/v1";

  auto withKey = probeEndpoint(base, "$VELINTO_PROBE_TEST_KEY", "cli-bridge", dir.path().string());
  EXPECT_TRUE(withKey.ok) << withKey.message;
  EXPECT_FALSE(withKey.modelIds.empty());
  auto withoutKey = probeEndpoint(base, "", "cli-bridge", dir.path().string());
  EXPECT_EQ(withoutKey.message, "HTTP 401");
  child->terminate(std::chrono::milliseconds(500));
}
