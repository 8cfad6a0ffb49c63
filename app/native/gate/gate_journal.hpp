// The input gate's journal entries: everything the gate does with a message is written
// into the session journal as "custom" entries that carry the message's occurrence id:
// a receipt when the gate takes it, a decision when the classifier ruled on it, and
// outcomes as its handling moves on. Each write goes through the turn coordinator's
// serialised mutation and returns the session after the append.
//
//   s = NativeInputGate::recordReceipt(id, text, "Auto", s);
//   s = NativeInputGate::recordOutcome(id, "queued_steer", {.detail = "...", .queue = "steer", .queuePosition = 1}, s);
//   s = NativeInputGate::recordDecision(id, text, classification, NativeGateDisposition::steer, {}, {}, capturedAt, s);
//
// Throws the append's errors unchanged. Writers that may drop a failed write use the
// *OrKeep forms, which log the failure and return the session they were given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "input_gate_vocabulary.hpp"
#include "json/json.hpp"
#include "session_index.hpp"

namespace velinto::native::NativeInputGate {

// The optional keys of an outcome, each written only when present.
struct OutcomeDetails {
  std::optional<std::string> detail{};
  std::optional<std::string> taskId{};
  std::optional<std::string> taskTitle{};
  std::optional<std::string> queue{};  // "steer", "follow_up" or "replacement"
  std::optional<std::int64_t> queuePosition{};
  std::optional<std::int64_t> revision{};
  std::optional<std::int64_t> latencyMs{};
};

// "data" of a receipt: occurrenceId, the first 64 characters as "preview", text, mode.
kc::Json receiptData(const std::string& occurrenceId, const std::string& text, const std::string& mode);
kc::Json outcomeData(const std::string& occurrenceId, const std::string& state, const OutcomeDetails& details,
                     std::int64_t atMs);
kc::Json decisionData(const std::string& occurrenceId, const std::string& text,
                      const NativeGateClassification& classification,
                      const std::optional<NativeGateDisposition>& appliedDisposition,
                      const std::optional<std::string>& workEventId, const std::optional<std::string>& workItemId,
                      std::int64_t capturedAtMs, const IndexedSession& session, std::int64_t decidedAtMs);

// Appends {"customType": customType, "data": data} as a "custom" entry.
IndexedSession appendGateEntry(const std::string& customType, const kc::Json& data, const IndexedSession& session);

IndexedSession recordReceipt(const std::string& occurrenceId, const std::string& text, const std::string& mode,
                             const IndexedSession& session);
IndexedSession recordOutcome(const std::string& occurrenceId, const std::string& state, const OutcomeDetails& details,
                             const IndexedSession& session);
IndexedSession recordDecision(const std::string& occurrenceId, const std::string& text,
                              const NativeGateClassification& classification,
                              const std::optional<NativeGateDisposition>& appliedDisposition,
                              const std::optional<std::string>& workEventId,
                              const std::optional<std::string>& workItemId, std::int64_t capturedAtMs,
                              const IndexedSession& session);

// The same writes for callers that go on when they fail: the failure is logged and the
// given session comes back.
IndexedSession recordOutcomeOrKeep(const std::string& occurrenceId, const std::string& state,
                                   const OutcomeDetails& details, const IndexedSession& session);
IndexedSession recordDecisionOrKeep(const std::string& occurrenceId, const std::string& text,
                                    const NativeGateClassification& classification,
                                    const std::optional<NativeGateDisposition>& appliedDisposition,
                                    const std::optional<std::string>& workEventId,
                                    const std::optional<std::string>& workItemId, std::int64_t capturedAtMs,
                                    const IndexedSession& session);

}  // namespace velinto::native::NativeInputGate
