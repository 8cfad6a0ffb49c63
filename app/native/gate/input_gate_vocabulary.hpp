// The native input gate's vocabulary and policy: the eight dispositions a message written
// during a running turn can receive, the turn phases, the classification a cascade outcome
// becomes, the operational policy's thresholds and digests, and the gate input sent to the
// cascade.
//
//   auto d = dispositionFromRaw("queue_todo");                      // NativeGateDisposition::queueTodo
//   auto offered = NativeInputGate::offeredActions(true, true, hasTodos);
//   NativeGateClassification c = NativeInputGate::classificationFrom(outcome, NativeGatePhase::tool, ms);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "primovane_cascade.hpp"

namespace velinto::native {

enum class NativeGateDisposition { sendNow, steer, followUp, queueTodo, editTodo, interruptNow, showWork, answerQuestion };
inline constexpr NativeGateDisposition kAllDispositions[] = {
    NativeGateDisposition::sendNow,   NativeGateDisposition::steer,        NativeGateDisposition::followUp,
    NativeGateDisposition::queueTodo, NativeGateDisposition::editTodo,     NativeGateDisposition::interruptNow,
    NativeGateDisposition::showWork,  NativeGateDisposition::answerQuestion};
std::string rawValue(NativeGateDisposition d);
std::optional<NativeGateDisposition> dispositionFromRaw(const std::string& raw);  // exact, case-sensitive

enum class NativeGatePhase { idle, streaming, tool };
std::string rawValue(NativeGatePhase p);
std::optional<NativeGatePhase> phaseFromRaw(const std::string& raw);

struct NativeGateClassification {
  std::optional<NativeGateDisposition> rawDecision;
  NativeGateDisposition appliedDisposition = NativeGateDisposition::sendNow;
  std::string reason;  // "classified", "low_confidence", "invalid_result", "classifier_unavailable"
  std::optional<double> probability, confidence;
  std::optional<std::map<std::string, double>> probabilities;
  bool applied = false;
  std::int64_t latencyMs = 0;
  std::string classifierProvider;  // "primovane:" + tier
  std::optional<std::string> modelReported;
  std::optional<std::int64_t> inputTokens, outputTokens;
  std::optional<std::string> detail;
  std::optional<std::string> tier;
  std::optional<std::string> timingKind;
  std::optional<double> timingConfidence;
  std::optional<std::string> todoTarget;
  std::optional<double> todoTargetConfidence;
  friend bool operator==(const NativeGateClassification&, const NativeGateClassification&) = default;
};

struct NativeGateTodoSummary {
  std::string id, title;
  std::vector<std::string> notes;
  friend bool operator==(const NativeGateTodoSummary&, const NativeGateTodoSummary&) = default;
};
struct NativeGateRecentTurn {
  std::string role, text;
  friend bool operator==(const NativeGateRecentTurn&, const NativeGateRecentTurn&) = default;
};
struct NativeGateGoalSummary {
  std::string id, objective, status = "active";
  bool held = false;
  friend bool operator==(const NativeGateGoalSummary&, const NativeGateGoalSummary&) = default;
};
struct NativeGateTaskSummary {
  std::string id, title, lane = "in_progress";
  friend bool operator==(const NativeGateTaskSummary&, const NativeGateTaskSummary&) = default;
};
// What the classifier is shown of the session's work and conversation.
struct NativeGateStateFacts {
  std::optional<NativeGateGoalSummary> goal;
  std::optional<NativeGateTaskSummary> currentTask;
  std::vector<NativeGateTodoSummary> todos;
  std::vector<NativeGateRecentTurn> recent;
};

namespace NativeInputGate {

inline constexpr const char* kPolicyId = "kestrum.operational.default.v5";

const std::map<NativeGateDisposition, double>& thresholds();
const std::map<NativeGateDisposition, std::string>& actionCriteria();
const std::string& questionInstructions();
// SHA-256 (hex) of the canonical question document; the policy id, ":" and the first 16
// hex digits of the canonical policy document's SHA-256. Computed once per process.
const std::string& questionDigest();
const std::string& policyDigest();

std::vector<NativeGateDisposition> offeredActions(bool isBusy, bool interruptEnabled, bool hasQueuedTodos);

// The cascade's input for one message: the text cut to 2000 characters, the facts, the
// queue lengths and the offer.
KestrumValue gateInput(const std::string& text, NativeGatePhase phase, const NativeGateStateFacts& facts,
                       std::int64_t steerCount, std::int64_t followUpCount,
                       const std::vector<NativeGateDisposition>& offered, bool interruptEnabled);

// A cascade outcome as the router reads it.
NativeGateClassification classificationFrom(const KestrumPrimovaneCascade::Outcome& outcome, NativeGatePhase phase,
                                            std::int64_t latencyMs);

}  // namespace NativeInputGate
}  // namespace velinto::native
