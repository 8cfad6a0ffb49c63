// The real Pi agent and runTurn share journals both ways: a turn with a tool round written
// here is resumed by `pi --continue`, whose request shows the earlier messages and tool
// result, and a journal Pi wrote continues here with its history in our request.
#include <gtest/gtest.h>

#include "anthropic_messages.hpp"
#include "app/settings/keychain.hpp"
#include "base/tests/test_support.hpp"
#include "journal_format.hpp"
#include "native_tool_dispatcher.hpp"
#include "run_turn.hpp"
#include "session_runtime.hpp"
#include "testing/peers/peers.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
namespace peers = testbed::peers;

std::vector<std::string> chatRequests(const peers::ScriptedEndpoint& endpoint) {
  std::vector<std::string> out;
  for (const auto& line : endpoint.log_lines()) {
    if (line.find("chat/completions") != std::string::npos) out.push_back(line);
  }
  return out;
}

class NativeTurnPiPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::VelintoKeychain::useStore(settings::makeFileSecretStore(scratch_.path() / "keys"));
    NativeSessionStore::clearIndexCache();
  }
  peers::ScratchDir scratch_{"native-turn-pi"};
  NativeModelServices services_;
  NativeToolDispatcher tools_;
};

TEST_F(NativeTurnPiPeer, TurnWrittenHereIsResumedByPi) {
  auto endpoint = peers::ScriptedEndpoint::start(R"({"turns":[
    {"match":{"user_contains":"secret"},"reply":{"tool_calls":[{"name":"read","arguments":{"path":"secret.txt"},"id":"call_r1"}]}},
    {"match":{"tool_result":true},"reply":{"text":"The secret is periwinkle."}}]})");
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  auto setup = peers::pi(scratch_.path(), (*endpoint)->port());
  ASSERT_TRUE(setup) << setup.error().message;
  base::testing::write_file(setup->workdir / "secret.txt", "periwinkle\n");

  IndexedSession s = NSR::createSession({.cwd = setup->workdir.string(), .agentDir = setup->config_dir.string(),
                                         .provider = "fake", .modelId = "fake-model"},
                                        services_);
  TurnOutcome out = NSR::runTurn({.session = s, .prompt = "What is the secret?", .agentDir = setup->config_dir.string()},
                                 {.tools = &tools_});
  EXPECT_EQ(out.reply, "The secret is periwinkle.");

  auto run = peers::run_agent(*setup, {"--session-dir", s.file.parent_path().string(), "--continue", "-p",
                                       "and what was the file called?"});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->status.success()) << run->err;
  auto requests = chatRequests(**endpoint);
  ASSERT_EQ(requests.size(), 3u);
  const std::string& pi = requests[2];
  for (const char* needle : {"What is the secret?", "call_r1", "secret.txt", "periwinkle\\n", "The secret is periwinkle.",
                             "and what was the file called?"}) {
    EXPECT_NE(pi.find(needle), std::string::npos) << needle << " in " << pi;
  }
  // Pi continued the same tree.
  NativeSessionStore::clearIndexCache();
  IndexedSession after = NativeSessionStore::index(s.file);
  ASSERT_GT(after.entries.size(), out.session.entries.size());
  EXPECT_EQ(after.entries[out.session.entries.size()].parentId, out.session.leafId);
}

TEST_F(NativeTurnPiPeer, JournalWrittenByPiContinuesHere) {
  auto journal = peers::generate_pi_journal(scratch_.path() / "gen", {"say hi", "[tool] run echo hi"});
  ASSERT_TRUE(journal) << journal.error().message;
  auto endpoint = peers::ScriptedEndpoint::start(R"({"turns":[{"match":{"user_contains":"native"},"reply":{"text":"Continued."}}]})");
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  const std::filesystem::path agentDir = scratch_.path() / "gen" / "pi" / "agent";
  // The endpoint Pi used is gone; point the same provider at the new one.
  base::testing::write_file(agentDir / "models.json", R"({"providers":{"fake":{"baseUrl":")" + (*endpoint)->base_url() +
                                                          R"(/v1","api":"openai-completions","apiKey":"dummy-key",
      "models":[{"id":"fake-model","name":"Fake Model"}]}}})");
  IndexedSession s = NativeSessionStore::index(*journal);
  EXPECT_FALSE(s.nativeOwned);
  TurnOutcome out = NSR::runTurn({.session = s, .prompt = "continue natively", .agentDir = agentDir.string()}, {.tools = &tools_});
  EXPECT_EQ(out.reply, "Continued.");
  auto requests = chatRequests(**endpoint);
  ASSERT_EQ(requests.size(), 1u);
  for (const char* needle : {"say hi", "[tool] run echo hi", R"("role":"tool")", "continue natively"}) {
    EXPECT_NE(requests[0].find(needle), std::string::npos) << needle << " in " << requests[0];
  }
  EXPECT_EQ(requests[0].find("pi_"), std::string::npos);
}

}  // namespace
}  // namespace velinto::native
