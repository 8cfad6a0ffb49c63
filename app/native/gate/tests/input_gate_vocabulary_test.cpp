// The input gate's vocabulary, policy digests (known answers computed outside this code,
// with Python's json and hashlib over the same documents), the gate input and the mapping
// of cascade outcomes into classifications.
#include <gtest/gtest.h>

#include "input_gate_vocabulary.hpp"

using namespace velinto::native;
using D = NativeGateDisposition;

TEST(InputGateVocabulary, RawValues) {
  const struct {
    std::string raw;
    std::optional<D> want;
  } kCases[] = {{"answer_question", D::answerQuestion}, {"queue_todo", D::queueTodo}, {"Steer", std::nullopt},
                {"follow-up", std::nullopt},            {"", std::nullopt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(dispositionFromRaw(c.raw), c.want);
  }
  for (auto d : kAllDispositions) EXPECT_EQ(dispositionFromRaw(rawValue(d)), d);
  EXPECT_EQ(phaseFromRaw("tool"), NativeGatePhase::tool);
  EXPECT_FALSE(phaseFromRaw("Idle"));
  EXPECT_FALSE(phaseFromRaw("running"));
}

TEST(InputGateVocabulary, PolicyTablesAndDigests) {
  EXPECT_DOUBLE_EQ(NativeInputGate::thresholds().at(D::queueTodo), 0.52);
  EXPECT_DOUBLE_EQ(NativeInputGate::thresholds().at(D::interruptNow), 0.55);
  EXPECT_DOUBLE_EQ(NativeInputGate::thresholds().at(D::steer), 0);
  EXPECT_EQ(NativeInputGate::actionCriteria().at(D::followUp), "A later conversational reply, not additional work.");
  EXPECT_EQ(NativeInputGate::questionInstructions().size(), 1142u);
  EXPECT_EQ(NativeInputGate::questionDigest(), "7a8450c2e5377c3ca9d57bd64d46a9554bc3a00b39aa64a73a7c87c7c30f880e");
  EXPECT_EQ(NativeInputGate::policyDigest(), "kestrum.operational.default.v5:54159cb9a1178886");
  EXPECT_EQ(NativeInputGate::policyDigest().size(), 47u);
}

TEST(InputGateVocabulary, OfferedActions) {
  using V = std::vector<D>;
  EXPECT_EQ(NativeInputGate::offeredActions(true, false, false),
            (V{D::steer, D::followUp, D::answerQuestion, D::showWork, D::queueTodo}));
  EXPECT_EQ(NativeInputGate::offeredActions(true, true, true),
            (V{D::steer, D::followUp, D::answerQuestion, D::showWork, D::queueTodo, D::editTodo, D::interruptNow}));
  EXPECT_EQ(NativeInputGate::offeredActions(false, true, false), (V{D::sendNow, D::showWork, D::queueTodo}));
}

TEST(InputGateVocabulary, GateInputIsAcceptedByTheCore) {
  NativeGateStateFacts facts;
  facts.goal = NativeGateGoalSummary{"g1", "ship it", "active", true};
  facts.currentTask = NativeGateTaskSummary{"t1", "write tests", "in_progress"};
  facts.todos = {{"t2", "docs", {"mention the cap"}}};
  facts.recent = {{"user", "start"}, {"assistant", "on it"}};
  const std::string longText(2500, 'x');
  auto input = NativeInputGate::gateInput(longText, NativeGatePhase::tool, facts, 2, 1,
                                          NativeInputGate::offeredActions(true, true, true), true);
  EXPECT_EQ(input.find("message")->text.size(), 2000u);
  auto request = KestrumCore::buildPrimovaneRequest(input);
  EXPECT_EQ(request.todoTargetCount, 1);
  EXPECT_EQ(request.offeredActions.back(), "interrupt_now");
  EXPECT_EQ(kc::write_json(*request.state.find("queue")), R"({"steer":2,"followUp":1})");
  EXPECT_EQ(request.state.find("goal")->find("held")->is_true(), true);
}

TEST(InputGateVocabulary, ClassificationFromOutcomes) {
  KestrumPrimovaneCascade::Outcome offline;
  offline.attempts = {"local_corvantis:x", "offline_fallback"};
  offline.decision = KestrumGateDecision::offline(true, "p", "No Primovane tier answered");
  auto c = NativeInputGate::classificationFrom(offline, NativeGatePhase::streaming, -5);
  EXPECT_EQ(c.reason, "classifier_unavailable");
  EXPECT_FALSE(c.applied);
  EXPECT_EQ(c.appliedDisposition, D::steer);
  EXPECT_EQ(c.tier, "offline");
  EXPECT_EQ(c.classifierProvider, "primovane:offline");
  EXPECT_EQ(c.detail, "No Primovane tier answered");
  EXPECT_EQ(c.latencyMs, 0);

  KestrumPrimovaneCascade::Outcome low;
  low.tier = KestrumPrimovaneCascade::Tier::idleTavrel;
  low.attempts = {"local_corvantis:a", "local_corvantis:b"};
  low.decision.decision = "queue_todo";
  low.decision.appliedDisposition = "bogus";
  low.decision.reason = "low_confidence";
  kc::Json usage;
  std::string err;
  ASSERT_TRUE(kc::parse_json(R"({"input_tokens":0,"prompt_tokens":9,"completion_tokens":4})", usage, err));
  low.decision.usage = usage;
  auto l = NativeInputGate::classificationFrom(low, NativeGatePhase::tool, 12);
  EXPECT_EQ(l.rawDecision, D::queueTodo);
  EXPECT_EQ(l.appliedDisposition, D::followUp);  // not a raw value: the busy default
  EXPECT_EQ(l.reason, "low_confidence");
  EXPECT_FALSE(l.applied);
  EXPECT_EQ(l.inputTokens, 0);
  EXPECT_EQ(l.outputTokens, 4);
  EXPECT_EQ(l.detail, "local_corvantis:a; local_corvantis:b");
  EXPECT_EQ(l.classifierProvider, "primovane:idle_tavrel");
  auto other = l;
  other.latencyMs = 13;
  EXPECT_FALSE(other == l);
}
