#include "app/conversation/native_input_gate.hpp"

#include "app/command/command_failure.hpp"

namespace velinto::conversation {

namespace {

[[noreturn]] void unavailable(const std::string& message) { throw command::CommandFailure(message); }

}  // namespace

NativeGateRouteAction StandInInputGate::routeInput(const std::string&, const std::vector<EncodedImageAttachment>&,
                                                       const std::optional<std::string>&,
                                                       const native::IndexedSession& session,
                                                       const std::optional<std::string>&) {
  // With nothing running, every delivery starts a turn.
  if (isTurnActive && isTurnActive(session))
    unavailable("Sending while a native turn runs is not available in this build. Wait for the current turn to finish.");
  NativeGateRouteAction action;
  action.kind = NativeGateRouteAction::Kind::sendNow;
  action.session = session;
  return action;
}

native::IndexedSession StandInInputGate::recordReceipt(const std::string&, const std::string&, const std::string&,
                                                           const native::IndexedSession&) {
  unavailable("Queueing or interrupting a native turn is not available in this build.");
}

native::IndexedSession StandInInputGate::recordOutcome(const std::string&, const std::string&,
                                                           const GateOutcomeDetails&, const native::IndexedSession&) {
  // Only the gate makes occurrences, so only the gate records their outcomes.
  unavailable("Recording an input gate outcome is not available in this build.");
}

QueuedTodo StandInInputGate::queueTodo(const std::string&, const std::string&, bool,
                                           const native::IndexedSession&) {
  unavailable("Queueing a todo on a native session is not available in this build.");
}

SideAnswerAdmission StandInInputGate::admitSideAnswerCustody(const std::string&, const std::string&,
                                                                 const native::IndexedSession&,
                                                                 const std::optional<std::string>&, bool) {
  unavailable("Side answers on a native session are not available in this build.");
}

SideAnswer StandInInputGate::completeSideAnswer(const std::string&, const std::string&, const SideAnswerAdmission&,
                                                    bool, const std::optional<std::string>&) {
  unavailable("Side answers on a native session are not available in this build.");
}

}  // namespace velinto::conversation
