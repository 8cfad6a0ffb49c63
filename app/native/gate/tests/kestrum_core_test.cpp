// The facade's take() on every kind of core answer, and the gate records decoded from the
// real core's request builder and policy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kestrum_core.hpp"

using namespace velinto::native;

namespace {

char* coreText(const char* s) {  // as the core hands it out: malloc'd, released by kc_free
  char* p = static_cast<char*>(std::malloc(std::strlen(s) + 1));
  std::strcpy(p, s);
  return p;
}

std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const KestrumCoreError& e) {
    return e.description();
  }
  return "(no failure)";
}

KestrumValue parse(const char* text) {
  KestrumValue v;
  std::string err;
  EXPECT_TRUE(kc::parse_json(text, v, err)) << err;
  return v;
}

}  // namespace

TEST(KestrumCoreFacade, Take) {
  const struct {
    const char* name;
    const char* text;  // nullptr: no result
    std::string want;
  } kCases[] = {
      {"no result", nullptr, "KestrumCore malformed result: op returned no result"},
      {"not json", "{nope", "KestrumCore malformed result: op returned invalid JSON: "},
      {"core error", R"({"ok":false,"error":{"code":"invalid_input","message":"bad"}})", "KestrumCore invalid_input: bad"},
      {"error without texts", R"({"ok":false,"error":{"code":3}})", "KestrumCore unknown: unknown error"},
      {"ok of another kind is success", R"({"ok":"false","x":1})", "(no failure)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string got = failureOf([&] { KestrumCore::take(c.text ? coreText(c.text) : nullptr, "op"); });
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
}

TEST(KestrumCoreFacade, GateRequestRecord) {
  auto r = KestrumCore::buildPrimovaneRequest(parse(R"({"message":"hi","phase":"tool","todos":[{"id":"t"}]})"));
  EXPECT_EQ(r.model, "kestrum-orn");
  EXPECT_EQ(r.offeredActions,
            (std::vector<std::string>{"steer", "follow_up", "answer_question", "show_work", "queue_todo", "edit_todo",
                                      "interrupt_now"}));
  EXPECT_TRUE(r.timingIncluded);
  EXPECT_EQ(r.todoTargetCount, 1);
  EXPECT_EQ(r.policyId, "kestrum.operational.default.v5");
  EXPECT_GE(r.elapsedMicros, 0);
  EXPECT_TRUE(r.questions.find("stop_current"));
  EXPECT_EQ(failureOf([] { KestrumCore::buildPrimovaneRequest(parse(R"({"phase":"idle"})")); }),
            "KestrumCore invalid_input: Primovane input requires a message");
}

TEST(KestrumCoreFacade, GateDecisionRecord) {
  const KestrumValue context = parse(R"({"phase":"tool","actions":["steer","queue_todo"]})");
  auto d = KestrumCore::evaluatePolicy(
      parse(R"({"model":"m","usage":{"in":3},"answers":{"action":{"type":"choice","choice":"queue_todo","confidence":0.8,)"
            R"("probabilities":{"steer":0.3,"queue_todo":0.7}},"timing_kind":{"choice":"ready","confidence":0.9}}})"),
      &context);
  EXPECT_EQ(d.decision, "queue_todo");
  EXPECT_EQ(d.appliedDisposition, "queue_todo");
  EXPECT_EQ(d.reason, "classified");
  ASSERT_TRUE(d.probabilities);
  EXPECT_EQ(d.probabilities->size(), 2u);
  EXPECT_DOUBLE_EQ(d.probabilities->at("queue_todo"), 0.7);
  EXPECT_DOUBLE_EQ(*d.threshold, 0.52);
  EXPECT_EQ(d.timingKind, "ready");
  EXPECT_TRUE(d.skipTimingCall);
  EXPECT_TRUE(d.busy);
  EXPECT_EQ(d.model, "m");
  ASSERT_TRUE(d.usage);
  EXPECT_EQ(kc::write_json(*d.usage), R"({"in":3})");

  auto rejected = KestrumCore::evaluatePolicy(parse(R"({"answers":{"action":{"type":"choice","choice":"x"}}})"), &context);
  EXPECT_FALSE(rejected.decision);
  EXPECT_EQ(rejected.appliedDisposition, "steer");
  EXPECT_EQ(rejected.reason, "invalid_result");
  EXPECT_FALSE(rejected.usage);
  EXPECT_FALSE(rejected.probabilities);

  auto noContext = KestrumCore::evaluatePolicy(parse(R"({"answers":{}})"), nullptr);
  EXPECT_FALSE(noContext.busy);
  EXPECT_EQ(noContext.fallback, "send_now");
  EXPECT_EQ(failureOf([] { KestrumCore::evaluatePolicy(parse("[1]"), nullptr); }),
            "KestrumCore invalid_response: Primovane response must be a JSON object");

  for (bool busy : {true, false}) {
    auto off = KestrumGateDecision::offline(busy, "kestrum.operational.default.v5", "No Primovane tier answered");
    EXPECT_EQ(off.appliedDisposition, busy ? "steer" : "send_now");
    EXPECT_EQ(off.fallback, off.appliedDisposition);
    EXPECT_EQ(off.reason, "offline_fallback");
    EXPECT_EQ(off.busy, busy);
    EXPECT_FALSE(off.skipTimingCall);
    EXPECT_EQ(off.detail, "No Primovane tier answered");
  }
}
