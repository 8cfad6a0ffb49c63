#include "app/conversation/native_input_gate.hpp"

#include <chrono>
#include <cmath>

#include "app/command/command_failure.hpp"
#include "app/native/turn_coordinator.hpp"

namespace velinto::conversation {

namespace {

[[noreturn]] void unavailable(const std::string& message) { throw command::CommandFailure(message); }

}  // namespace

std::int64_t gateClockMs() {
  const double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<std::int64_t>(std::llround(seconds * 1000.0));
}

kc::Json gateOutcomeData(const std::string& occurrenceId, const std::string& state, const GateOutcomeDetails& details,
                         std::int64_t atMs) {
  kc::Json data = kc::Json::object();
  data.put("occurrenceId", kc::Json::string_value(occurrenceId));
  data.put("state", kc::Json::string_value(state));
  data.put("at", kc::Json::number_value(static_cast<double>(atMs)));
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) data.put(key, kc::Json::string_value(*v));
  };
  auto number = [&](const char* key, const std::optional<std::int64_t>& v) {
    if (v) data.put(key, kc::Json::number_value(static_cast<double>(*v)));
  };
  text("detail", details.detail);
  text("taskId", details.taskId);
  text("taskTitle", details.taskTitle);
  text("queue", details.queue);
  number("queuePosition", details.queuePosition);
  number("revision", details.revision);
  number("latencyMs", details.latencyMs);
  return data;
}

NativeGateRouteAction JournalOnlyInputGate::routeInput(const std::string&, const std::vector<EncodedImageAttachment>&,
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

native::IndexedSession JournalOnlyInputGate::recordReceipt(const std::string&, const std::string&, const std::string&,
                                                           const native::IndexedSession&) {
  unavailable("Queueing or interrupting a native turn is not available in this build.");
}

native::IndexedSession JournalOnlyInputGate::recordOutcome(const std::string& occurrenceId, const std::string& state,
                                                           const GateOutcomeDetails& details,
                                                           const native::IndexedSession& session) {
  kc::Json fields = kc::Json::object();
  fields.put("customType", kc::Json::string("kestrum.gate.outcome"));
  fields.put("data", gateOutcomeData(occurrenceId, state, details, gateClockMs()));
  return native::NativeTurnCoordinator::shared().appendEntryLocked(session, "custom", fields);
}

QueuedTodo JournalOnlyInputGate::queueTodo(const std::string&, const std::string&, bool,
                                           const native::IndexedSession&) {
  unavailable("Queueing a todo on a native session is not available in this build.");
}

SideAnswerAdmission JournalOnlyInputGate::admitSideAnswerCustody(const std::string&, const std::string&,
                                                                 const native::IndexedSession&,
                                                                 const std::optional<std::string>&, bool) {
  unavailable("Side answers on a native session are not available in this build.");
}

SideAnswer JournalOnlyInputGate::completeSideAnswer(const std::string&, const std::string&, const SideAnswerAdmission&,
                                                    bool, const std::optional<std::string>&) {
  unavailable("Side answers on a native session are not available in this build.");
}

}  // namespace velinto::conversation
