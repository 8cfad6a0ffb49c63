// What a message sent during a running turn is: the gate shows the fast decision cascade
// a compact picture of the session (its goal, the task in progress, the queued todos and
// the last six turns) with the dispositions it may choose in this phase, and turns the
// cascade's outcome into a classification.
//
//   NativeGateClassification c = NativeInputGate::classify(text, session, NativeGatePhase::tool, agentDir, 0, 1, true);
//   if (c.applied) route(c.appliedDisposition);
//
// Never throws: a session whose work or context cannot be read is shown with fewer facts,
// and when no tier answers the classification carries the policy's fallback. Blocks for
// at most the tiers' budgets; keeps no state, so several may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "input_gate_vocabulary.hpp"
#include "session_index.hpp"

namespace velinto::native::NativeInputGate {

NativeGateStateFacts extractStateFacts(const IndexedSession& session);

NativeGateClassification classify(const std::string& text, const IndexedSession& session, NativeGatePhase phase,
                                  const std::optional<std::string>& agentDir, std::int64_t steerCount,
                                  std::int64_t followUpCount, bool interruptEnabled);

}  // namespace velinto::native::NativeInputGate
