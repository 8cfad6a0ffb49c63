// The gate's journal entries as they land in a real journal: receipts, outcomes and
// decisions, with their optional keys, nulls and character counts.
#include <gtest/gtest.h>

#include "gate_fixture.hpp"
#include "gate_journal.hpp"
#include "gate_text.hpp"

namespace velinto::native {
namespace {

using namespace gatetest;
namespace Gate = NativeInputGate;

class GateJournalTest : public GateJournal {};

const kc::Json& at(const kc::Json& object, const char* key) {
  static const kc::Json missing = kc::Json::string_value("(missing)");
  const kc::Json* v = object.find(key);
  return v ? *v : missing;
}

TEST(GateText, CharactersAreGraphemeClusters) {
  const std::string thumbs = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // thumbs up with a skin tone
  const std::string accented = "cafe\xCC\x81s";                   // "cafés" with a combining accent
  struct Case {
    std::string text;
    std::int64_t count;
  } cases[] = {{"", 0}, {"abc", 3}, {thumbs, 1}, {accented, 5}, {"a\r\nb", 3}, {"\xFF" "a", 2}};
  for (const auto& c : cases) EXPECT_EQ(gate::characterCount(c.text), c.count) << c.text;
  EXPECT_EQ(gate::firstCharacters(thumbs + thumbs + "x", 2), thumbs + thumbs);
  EXPECT_EQ(gate::firstCharacters(accented, 4), "cafe\xCC\x81");
  EXPECT_EQ(gate::firstCharacters("ab", 5), "ab");
  EXPECT_EQ(gate::trimmed(" \t\n\xE2\x80\x83 x y \xC2\xA0\n"), "x y");  // em space and no-break space too
  EXPECT_EQ(gate::trimmed(" \n "), "");
}

TEST_F(GateJournalTest, ReceiptPreviewIsTheFirst64Characters) {
  const std::string thumbs = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  std::string longText;
  for (int i = 0; i < 100; ++i) longText += thumbs;
  IndexedSession s = Gate::recordReceipt("occ-1", longText, "Auto", session_);
  s = Gate::recordReceipt("occ-2", "  ten chars", "Queue", s);
  auto receipts = gateData(s, "kestrum.gate.receipt");
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(keys(receipts[0]), (std::set<std::string>{"occurrenceId", "preview", "text", "mode"}));
  EXPECT_EQ(at(receipts[0], "preview").text.size(), 64 * thumbs.size());
  EXPECT_EQ(at(receipts[0], "text").text, longText);
  EXPECT_EQ(at(receipts[1], "preview").text, "  ten chars");
  EXPECT_EQ(at(receipts[1], "mode").text, "Queue");
  EXPECT_EQ(*s.leafId, kc::string_field(entries(s).back(), "id", ""));
}

TEST_F(GateJournalTest, OutcomeCarriesOnlyWhatIsGiven) {
  IndexedSession s = Gate::recordOutcome("occ", "snapshot", {}, session_);
  s = Gate::recordOutcome("occ", "queued_steer", {.detail = "Queued.", .queue = "steer", .queuePosition = 0}, s);
  s = Gate::recordOutcome("occ", "todo_queued",
                          {.detail = "d", .taskId = "todo-1", .taskTitle = "t", .revision = 3, .latencyMs = 0}, s);
  auto outcomes = gateData(s, "kestrum.gate.outcome");
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(keys(outcomes[0]), (std::set<std::string>{"occurrenceId", "state", "at"}));
  EXPECT_NEAR(at(outcomes[0], "at").number, static_cast<double>(gate::nowMillis()), 60000);
  EXPECT_EQ(at(outcomes[1], "queuePosition").number, 0);  // zero is kept, only absence leaves it out
  EXPECT_EQ(keys(outcomes[2]),
            (std::set<std::string>{"occurrenceId", "state", "at", "detail", "taskId", "taskTitle", "revision", "latencyMs"}));
}

NativeGateClassification classified() {
  NativeGateClassification c;
  c.rawDecision = NativeGateDisposition::steer;
  c.appliedDisposition = NativeGateDisposition::steer;
  c.reason = "classified";
  c.probability = 0.9;
  c.probabilities = std::map<std::string, double>{{"steer", 0.9}, {"follow_up", 0.1}};
  c.applied = true;
  c.latencyMs = 42;
  c.classifierProvider = "primovane:local_corvantis";
  c.modelReported = "orn-small";
  c.tier = "local_corvantis";
  return c;
}

TEST_F(GateJournalTest, DecisionHasTheFixedKeysAndConditionalOnes) {
  NativeGateClassification c = classified();
  c.inputTokens = 120;  // no output tokens
  c.timingKind = "ready";
  IndexedSession s = Gate::recordDecision("occ", "cafe\xCC\x81s", c, std::nullopt, std::nullopt, std::nullopt, 1000, session_);
  auto d = gateData(s, "kestrum.gate.decision").at(0);
  EXPECT_EQ(keys(d), (std::set<std::string>{"schemaVersion", "occurrenceId", "sessionId", "branchGeneration", "mode",
                                               "policyId", "policyDigest", "questionDigest", "classifierProvider",
                                               "classifierModelRequested", "classifierModelReported", "decision",
                                               "probabilities", "classifierDetail", "appliedDisposition", "outcome",
                                               "latencyMs", "inputChars", "usage", "workEventId", "capturedAt",
                                               "decidedAt", "timingKind", "timingConfidence"}));
  EXPECT_EQ(at(d, "sessionId").text, "s1");
  EXPECT_EQ(at(d, "branchGeneration").text, "e1");
  EXPECT_EQ(at(d, "policyId").text, "kestrum.operational.default.v5");
  EXPECT_EQ(at(d, "policyDigest").text, Gate::policyDigest());
  EXPECT_EQ(at(d, "classifierModelRequested").text, "kestrum-orn");
  EXPECT_EQ(at(d, "decision").text, "steer");
  EXPECT_EQ(at(at(d, "probabilities"), "follow_up").number, 0.1);
  EXPECT_TRUE(at(d, "classifierDetail").is_null());
  EXPECT_TRUE(at(d, "appliedDisposition").is_null());
  const kc::Json& outcome = at(d, "outcome");
  EXPECT_EQ(keys(outcome), (std::set<std::string>{"disposition", "reason", "probability", "applied"}));
  EXPECT_EQ(at(outcome, "disposition").text, "steer");
  EXPECT_EQ(at(outcome, "reason").text, "classified");
  EXPECT_EQ(at(outcome, "probability").number, 0.9);
  EXPECT_FALSE(at(outcome, "applied").is_true());  // no applied disposition given, though the classification applied
  EXPECT_EQ(at(d, "inputChars").number, 5);
  EXPECT_EQ(kc::write_json(at(d, "usage")), R"({"cost":null,"input":120,"output":0})");
  EXPECT_EQ(at(d, "capturedAt").number, 1000);
  EXPECT_TRUE(at(d, "timingConfidence").is_null());
  EXPECT_EQ(at(d, "latencyMs").number, 42);

  c = classified();
  c.todoTarget = "todo-1";
  c.todoTargetConfidence = 0.7;
  kc::Json applied = Gate::decisionData("occ", "x", c, NativeGateDisposition::queueTodo, "ev-1", "todo-9", 5, session_, 6);
  EXPECT_EQ(at(applied, "appliedDisposition").text, "queue_todo");
  EXPECT_TRUE(at(at(applied, "outcome"), "applied").is_true());
  EXPECT_TRUE(at(applied, "usage").is_null());
  EXPECT_EQ(at(applied, "workItemId").text, "todo-9");
  EXPECT_EQ(at(applied, "workEventId").text, "ev-1");
  EXPECT_EQ(at(applied, "todoTargetConfidence").number, 0.7);
  EXPECT_FALSE(applied.find("timingKind"));

  IndexedSession leafless = session_;
  leafless.leafId.reset();
  EXPECT_TRUE(at(Gate::decisionData("o", "x", c, std::nullopt, {}, {}, 0, leafless, 0), "branchGeneration").is_null());
}

TEST_F(GateJournalTest, DroppableWritesKeepTheSessionWhenTheAppendFails) {
  IndexedSession gone = session_;
  gone.file = dir_ / "missing" / "j.jsonl";
  EXPECT_ANY_THROW(Gate::recordOutcome("occ", "failed", {}, gone));
  IndexedSession kept = Gate::recordOutcomeOrKeep("occ", "failed", {}, gone);
  EXPECT_EQ(kept.file, gone.file);
  kept = Gate::recordDecisionOrKeep("occ", "x", classified(), std::nullopt, {}, {}, 0, gone);
  EXPECT_EQ(kept.completeBytes, gone.completeBytes);
}

}  // namespace
}  // namespace velinto::native
