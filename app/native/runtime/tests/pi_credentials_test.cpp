// The real Pi agent and the native runtime on the same models.json and auth.json: both
// reach the same endpoint path with the same credential (compared by the scripted
// endpoint's fingerprint, never by value), for keys from a "!command" in models.json and
// in auth.json (which both prefer over the models.json key).
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/settings/keychain.hpp"
#include "base/tests/test_support.hpp"
#include "credentials.hpp"
#include "journal_format.hpp"
#include "provider_endpoints.hpp"
#include "ready_model.hpp"
#include "session_runtime.hpp"
#include "testing/peers/peers.hpp"
#include "turn_request.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
namespace peers = testbed::peers;

std::string field(const std::string& logLine, const std::string& key) {
  kc::Json v;
  std::string error;
  if (!kc::parse_json(logLine, v, error)) return "";
  const kc::Json* at = &v;
  std::size_t start = 0;
  while (at && start <= key.size()) {
    std::size_t dot = key.find('.', start);
    at = at->find(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return at && at->is_string() ? at->text : "";
}

TEST(NativePiCredentials, PiAndTheRuntimeSendTheSameKey) {
  auto endpoint = peers::ScriptedEndpoint::start();
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  peers::ScratchDir scratch("native-pi-credentials");
  auto setup = peers::pi(scratch.path(), (*endpoint)->port());
  ASSERT_TRUE(setup) << setup.error().message << " (run scripts/bootstrap to install the test peers)";
  ::setenv("XDG_CONFIG_HOME", (scratch.path() / "config").c_str(), 1);
  settings::VelintoKeychain::useStore(settings::makeFileSecretStore(scratch.path() / "keys"));

  const std::string base = (*endpoint)->base_url() + "/v1";
  base::testing::write_file(setup->config_dir / "models.json", R"({"providers":{
      "cmdprov":{"baseUrl":")" + base + R"(","api":"openai-completions","apiKey":"!printf 'sk-cmd-%s' 42",
        "compat":{"supportsDeveloperRole":false,"supportsReasoningEffort":false},"models":[{"id":"fake-model","name":"Fake Model"}]},
      "authprov":{"baseUrl":")" + base + R"(","api":"openai-completions","apiKey":"models-key-loses",
        "compat":{"supportsDeveloperRole":false,"supportsReasoningEffort":false},"models":[{"id":"fake-model","name":"Fake Model"}]}}})");
  base::testing::write_file(setup->config_dir / "auth.json",
                            R"({"authprov":{"type":"api_key","key":"!printf sk-auth-%s 7"}})");
  const std::optional<std::string> agentDir = setup->config_dir.string();
  NativeModelServices services;

  for (const std::string provider : {"cmdprov", "authprov"}) {
    SCOPED_TRACE(provider);
    const std::size_t before = (*endpoint)->log_lines().size();
    peers::AgentSetup pi = *setup;
    pi.command[2] = provider;
    auto run = peers::run_agent(pi, {"-p", "say hi"});
    ASSERT_TRUE(run) << run.error().message;
    auto afterPi = (*endpoint)->log_lines();
    ASSERT_GT(afterPi.size(), before) << "Pi sent nothing: " << run->out << run->err;
    const std::string piLine = afterPi.back();

    const ModelSelection model{provider, "fake-model"};
    ASSERT_TRUE(NSR::checkedReadyModel(model, agentDir, false));
    IndexedSession session = NSR::createSession({.cwd = scratch.path().string(), .agentDir = agentDir}, services);
    session = NSR::commitTurnInput(session, std::nullopt, std::nullopt, R"({"role":"user","content":"say hi"})", model);
    ProviderEndpoint ep = NSR::resolveProviderEndpoint(provider, model.modelId, agentDir);
    const std::string key = NSR::chatCredential(provider, agentDir, ep.apiKeyEnv, ep.baseURL, model.modelId);
    TurnRequestInputs in{.session = session, .provider = provider, .modelId = model.modelId, .agentDir = agentDir,
                         .endpoint = ep, .apiKey = key, .cwd = scratch.path().string()};
    TurnRequest turn = NSR::buildTurnRequest(in, [](const RequestBodyInputs& b) {
      kc::Json body = kc::Json::object();
      body.put("model", kc::Json::string_value(b.modelId));
      body.put("stream", kc::Json::boolean_value(true));
      kc::Json messages = kc::Json::array();
      kc::Json m = kc::Json::object();
      m.put("role", kc::Json::string("user"));
      m.put("content", kc::Json::string("say hi"));
      messages.push(m);
      body.put("messages", messages);
      return body;
    });
    ModelCallOptions o{.provider = provider, .modelId = model.modelId};
    EXPECT_EQ(NSR::streamModelWithAdmissionRetry(turn.request, o).textBuffer, "Hi from the fake model.");
    const std::string ours = (*endpoint)->log_lines().back();

    EXPECT_EQ(field(ours, "path"), field(piLine, "path"));
    EXPECT_FALSE(field(piLine, "credential_fingerprints.authorization").empty()) << piLine;
    EXPECT_EQ(field(ours, "credential_fingerprints.authorization"), field(piLine, "credential_fingerprints.authorization"));
    EXPECT_EQ(ours.find("sk-"), std::string::npos);
  }
}

}  // namespace
}  // namespace velinto::native
