// The real Pi agent resumes a native journal that holds every kind of entry the input gate
// writes: receipts, decisions, outcomes, a work snapshot with its displayed message, todo
// transactions and side-answer records.
#include <gtest/gtest.h>

#include "app/settings/keychain.hpp"
#include "gate_journal.hpp"
#include "native_tool_dispatcher.hpp"
#include "run_turn.hpp"
#include "session_runtime.hpp"
#include "testing/peers/peers.hpp"
#include "work_gate.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
namespace Gate = NativeInputGate;
namespace peers = testbed::peers;

TEST(NativeGatePiPeer, PiResumesAJournalHoldingEveryGateEntry) {
  peers::ScratchDir scratch{"native-gate-pi"};
  settings::VelintoKeychain::useStore(settings::makeFileSecretStore(scratch.path() / "keys"));
  NativeSessionStore::clearIndexCache();
  auto endpoint = peers::ScriptedEndpoint::start(R"({"turns":[
    {"match":{"user_contains":"parser"},"reply":{"text":"Working on the parser."}},
    {"match":{"user_contains":"status"},"reply":{"text":"The parser is done."}}]})");
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  auto setup = peers::pi(scratch.path(), (*endpoint)->port());
  ASSERT_TRUE(setup) << setup.error().message;

  NativeModelServices services;
  NativeToolDispatcher tools;
  IndexedSession s = NSR::createSession({.cwd = setup->workdir.string(), .agentDir = setup->config_dir.string(),
                                         .provider = "fake", .modelId = "fake-model"},
                                        services);
  TurnOutcome out = NSR::runTurn({.session = s, .prompt = "Fix the parser.", .agentDir = setup->config_dir.string()},
                                 {.tools = &tools});
  ASSERT_EQ(out.reply, "Working on the parser.");
  s = out.session;

  NativeGateClassification c;
  c.rawDecision = NativeGateDisposition::queueTodo;
  c.appliedDisposition = NativeGateDisposition::queueTodo;
  c.reason = "classified";
  c.applied = true;
  c.probability = 0.9;
  c.classifierProvider = "primovane:tolvane";
  c.inputTokens = 10;
  s = Gate::recordReceipt("occ-1", "also add tests", "Auto", s);
  s = Gate::queueTodo("also add tests", "occ-1", c, std::string("ready"), s, false, 1).session;
  s = Gate::recordReceipt("occ-2", "what is left?", "Auto", s);
  s = Gate::showWork("occ-2", "what is left?", std::nullopt, s, 2).session;
  s = Gate::recordReceipt("occ-3", "why?", "Auto", s);
  kc::Json request, result;
  std::string error;
  kc::parse_json(R"({"id":"occ-3","question":"why?","sessionId":"x","sourceEntryId":null,"capturedAt":3,
                     "omittedInFlight":true,"model":"fake/fake-model","origin":"automatic"})", request, error);
  kc::parse_json(R"({"id":"occ-3","status":"done","answer":"Because.","completedAt":4,"elapsedMs":5,
                     "provider":"fake","model":"fake-model","responseModel":null})", result, error);
  s = Gate::appendGateEntry("kestrum.side-answer.request.v1", request, s);
  s = Gate::appendGateEntry("kestrum.side-answer.result.v1", result, s);
  s = Gate::recordOutcome("occ-3", "answered", {.detail = "Answered separately"}, s);
  s = Gate::recordOutcome("occ-4", "cancelled", {.detail = "Cancelled by user stop."}, s);

  auto run = peers::run_agent(*setup, {"--session-dir", s.file.parent_path().string(), "--continue", "-p", "status?"});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->status.success()) << run->err;
  EXPECT_NE(run->out.find("The parser is done."), std::string::npos) << run->out;
  std::string last;
  for (const auto& line : (*endpoint)->log_lines()) {
    if (line.find("chat/completions") != std::string::npos) last = line;
  }
  for (const char* needle : {"Fix the parser.", "Working on the parser.", "status?"}) {
    EXPECT_NE(last.find(needle), std::string::npos) << needle << " in " << last;
  }
  // Pi continued the same tree, after the gate's last entry.
  NativeSessionStore::clearIndexCache();
  IndexedSession after = NativeSessionStore::index(s.file);
  ASSERT_GT(after.entries.size(), s.entries.size());
  EXPECT_EQ(after.entries[s.entries.size()].parentId, s.leafId);
}

}  // namespace
}  // namespace velinto::native
