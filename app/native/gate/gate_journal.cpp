#include "gate_journal.hpp"

#include "base/log.hpp"
#include "gate_text.hpp"
#include "turn_coordinator.hpp"

namespace velinto::native::NativeInputGate {
namespace {

kc::Json str(const std::string& s) { return kc::Json::string_value(s); }
kc::Json integer(std::int64_t n) { return kc::Json::number_value(static_cast<double>(n)); }
template <class T>
kc::Json orNull(const std::optional<T>& value) {
  if (!value) return kc::Json();
  if constexpr (std::is_same_v<T, std::string>) {
    return str(*value);
  } else if constexpr (std::is_same_v<T, double>) {
    return kc::Json::number_value(*value);
  } else {
    return integer(*value);
  }
}

void logDropped(const char* what, const std::string& occurrenceId, const std::exception& error) {
  base::log::warn(std::string("input gate: could not record the ") + what + " of " + occurrenceId + ": " + error.what());
}

}  // namespace

kc::Json receiptData(const std::string& occurrenceId, const std::string& text, const std::string& mode) {
  kc::Json data = kc::Json::object();
  data.put("occurrenceId", str(occurrenceId));
  data.put("preview", str(gate::firstCharacters(text, 64)));
  data.put("text", str(text));
  data.put("mode", str(mode));
  return data;
}

kc::Json outcomeData(const std::string& occurrenceId, const std::string& state, const OutcomeDetails& details,
                     std::int64_t atMs) {
  kc::Json data = kc::Json::object();
  data.put("occurrenceId", str(occurrenceId));
  data.put("state", str(state));
  data.put("at", integer(atMs));
  if (details.detail) data.put("detail", str(*details.detail));
  if (details.taskId) data.put("taskId", str(*details.taskId));
  if (details.taskTitle) data.put("taskTitle", str(*details.taskTitle));
  if (details.queue) data.put("queue", str(*details.queue));
  if (details.queuePosition) data.put("queuePosition", integer(*details.queuePosition));
  if (details.revision) data.put("revision", integer(*details.revision));
  if (details.latencyMs) data.put("latencyMs", integer(*details.latencyMs));
  return data;
}

kc::Json decisionData(const std::string& occurrenceId, const std::string& text,
                      const NativeGateClassification& c, const std::optional<NativeGateDisposition>& applied,
                      const std::optional<std::string>& workEventId, const std::optional<std::string>& workItemId,
                      std::int64_t capturedAtMs, const IndexedSession& session, std::int64_t decidedAtMs) {
  kc::Json usage;
  if (c.inputTokens) {
    usage = kc::Json::object();
    usage.put("input", integer(*c.inputTokens));
    usage.put("output", integer(c.outputTokens.value_or(0)));
    usage.put("cost", kc::Json());
  }
  kc::Json probabilities;
  if (c.probabilities) {
    probabilities = kc::Json::object();
    for (const auto& [action, p] : *c.probabilities) probabilities.put(action, kc::Json::number_value(p));
  }
  kc::Json outcome = kc::Json::object();
  outcome.put("disposition", str(rawValue(c.appliedDisposition)));
  outcome.put("reason", str(c.reason));
  outcome.put("probability", orNull(c.probability));
  outcome.put("applied", kc::Json::boolean_value(applied.has_value()));

  kc::Json data = kc::Json::object();
  data.put("schemaVersion", integer(1));
  data.put("occurrenceId", str(occurrenceId));
  data.put("sessionId", str(session.sessionId));
  data.put("branchGeneration", orNull(session.leafId));
  data.put("mode", str("enforce"));
  data.put("policyId", str(kPolicyId));
  data.put("policyDigest", str(policyDigest()));
  data.put("questionDigest", str(questionDigest()));
  data.put("classifierProvider", str(c.classifierProvider));
  data.put("classifierModelRequested", str("kestrum-orn"));
  data.put("classifierModelReported", orNull(c.modelReported));
  data.put("decision", c.rawDecision ? str(rawValue(*c.rawDecision)) : kc::Json());
  data.put("probabilities", std::move(probabilities));
  data.put("classifierDetail", orNull(c.detail));
  data.put("appliedDisposition", applied ? str(rawValue(*applied)) : kc::Json());
  data.put("outcome", std::move(outcome));
  data.put("latencyMs", integer(c.latencyMs));
  data.put("inputChars", integer(gate::characterCount(text)));
  data.put("usage", std::move(usage));
  data.put("workEventId", orNull(workEventId));
  data.put("capturedAt", integer(capturedAtMs));
  data.put("decidedAt", integer(decidedAtMs));
  if (workItemId) data.put("workItemId", str(*workItemId));
  if (c.timingKind) {
    data.put("timingKind", str(*c.timingKind));
    data.put("timingConfidence", orNull(c.timingConfidence));
  }
  if (c.todoTarget) {
    data.put("todoTarget", str(*c.todoTarget));
    data.put("todoTargetConfidence", orNull(c.todoTargetConfidence));
  }
  return data;
}

IndexedSession appendGateEntry(const std::string& customType, const kc::Json& data, const IndexedSession& session) {
  kc::Json fields = kc::Json::object();
  fields.put("customType", str(customType));
  fields.put("data", data);
  return NativeTurnCoordinator::shared().appendEntryLocked(session, "custom", fields);
}

IndexedSession recordReceipt(const std::string& occurrenceId, const std::string& text, const std::string& mode,
                             const IndexedSession& session) {
  return appendGateEntry("kestrum.gate.receipt", receiptData(occurrenceId, text, mode), session);
}

IndexedSession recordOutcome(const std::string& occurrenceId, const std::string& state, const OutcomeDetails& details,
                             const IndexedSession& session) {
  return appendGateEntry("kestrum.gate.outcome", outcomeData(occurrenceId, state, details, gate::nowMillis()), session);
}

IndexedSession recordDecision(const std::string& occurrenceId, const std::string& text,
                              const NativeGateClassification& classification,
                              const std::optional<NativeGateDisposition>& appliedDisposition,
                              const std::optional<std::string>& workEventId,
                              const std::optional<std::string>& workItemId, std::int64_t capturedAtMs,
                              const IndexedSession& session) {
  kc::Json data = decisionData(occurrenceId, text, classification, appliedDisposition, workEventId, workItemId,
                               capturedAtMs, session, gate::nowMillis());
  return appendGateEntry("kestrum.gate.decision", data, session);
}

IndexedSession recordOutcomeOrKeep(const std::string& occurrenceId, const std::string& state,
                                   const OutcomeDetails& details, const IndexedSession& session) {
  try {
    return recordOutcome(occurrenceId, state, details, session);
  } catch (const std::exception& e) {
    logDropped("outcome", occurrenceId, e);
    return session;
  }
}

IndexedSession recordDecisionOrKeep(const std::string& occurrenceId, const std::string& text,
                                    const NativeGateClassification& classification,
                                    const std::optional<NativeGateDisposition>& appliedDisposition,
                                    const std::optional<std::string>& workEventId,
                                    const std::optional<std::string>& workItemId, std::int64_t capturedAtMs,
                                    const IndexedSession& session) {
  try {
    return recordDecision(occurrenceId, text, classification, appliedDisposition, workEventId, workItemId,
                          capturedAtMs, session);
  } catch (const std::exception& e) {
    logDropped("decision", occurrenceId, e);
    return session;
  }
}

}  // namespace velinto::native::NativeInputGate
