// What the conversation model needs of the native input gate: the decision what a message
// sent to a native session becomes (a new turn, a steer, a follow-up, a todo, a work
// snapshot, a side answer, an interrupt), and the gate's journal records of that message
// (receipt, outcome, todo, side answer). Every call blocks; the model makes them off main.
// The app installs the gate; `StandInInputGate` only starts a message to an idle
// session as a new turn.
//
//   model.setNativeInputGate(std::make_shared<MyGate>());
//   // submit on a native session calls gate->routeInput(...) and acts on the action
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/conversation/conversation_transport.hpp"
#include "app/native/session_index.hpp"

namespace velinto::conversation {

// The gate's decision for one message; `session` is the journal after the gate's own
// records.
struct NativeGateRouteAction {
  enum class Kind {
    sendNow, queuedSteer, queuedFollowUp, interruptNow, todoQueued, todoEdited, snapshotShown, sideAnswerStarted, failed
  };
  Kind kind = Kind::sendNow;
  native::IndexedSession session;
  std::optional<std::string> occurrenceId;  // none only for sendNow
  std::int64_t position = 0;                // queuedSteer, queuedFollowUp
  std::string itemId, title;                // todoQueued, todoEdited
  std::string text;                         // snapshotShown
  std::string message;                      // failed
};

// The optional keys of a gate outcome record, each written only when present.
struct GateOutcomeDetails {
  std::optional<std::string> detail{}, taskId{}, taskTitle{}, queue{};
  std::optional<std::int64_t> queuePosition{}, revision{}, latencyMs{};
};

struct QueuedTodo {
  native::IndexedSession session;
  std::string itemId, title, workEventId;
};

struct SideAnswerAdmission {
  native::IndexedSession session;
  std::string provider, modelId;
  std::int64_t capturedAtMs = 0;
};

struct SideAnswer {
  native::IndexedSession session;
  std::string answer;
};

class NativeInputGate {
 public:
  virtual ~NativeInputGate() = default;
  // `explicitDeliverAs`: how the composer asked for delivery ("followUp", ...), none for a
  // plain send.
  virtual NativeGateRouteAction routeInput(const std::string& text, const std::vector<EncodedImageAttachment>& images,
                                           const std::optional<std::string>& explicitDeliverAs,
                                           const native::IndexedSession& session,
                                           const std::optional<std::string>& agentDir) = 0;
  // "kestrum.gate.receipt": mode "Queue" or "Interrupt" from submission.
  virtual native::IndexedSession recordReceipt(const std::string& occurrenceId, const std::string& text,
                                               const std::string& mode, const native::IndexedSession& session) = 0;
  // "kestrum.gate.outcome".
  virtual native::IndexedSession recordOutcome(const std::string& occurrenceId, const std::string& state,
                                               const GateOutcomeDetails& details,
                                               const native::IndexedSession& session) = 0;
  // The text as a todo of the session's work; throws "Queued task text cannot be empty.".
  virtual QueuedTodo queueTodo(const std::string& text, const std::string& occurrenceId, bool isBusy,
                               const native::IndexedSession& session) = 0;
  // Records the side question; throws "Side answer question cannot be empty.".
  virtual SideAnswerAdmission admitSideAnswerCustody(const std::string& question, const std::string& occurrenceId,
                                                     const native::IndexedSession& session,
                                                     const std::optional<std::string>& agentDir, bool isBusy) = 0;
  // Produces and records the side answer.
  virtual SideAnswer completeSideAnswer(const std::string& question, const std::string& occurrenceId,
                                        const SideAnswerAdmission& admission, bool isBusy,
                                        const std::optional<std::string>& agentDir) = 0;
};

// The least of a gate, until the app installs one: a message to an idle session starts a
// turn (without an occurrence, so nothing is recorded), and whatever needs the gate
// (routing into a running turn, its records, todos, side answers) is refused with a
// CommandFailure the user sees.
class StandInInputGate : public NativeInputGate {
 public:
  NativeGateRouteAction routeInput(const std::string& text, const std::vector<EncodedImageAttachment>& images,
                                   const std::optional<std::string>& explicitDeliverAs,
                                   const native::IndexedSession& session,
                                   const std::optional<std::string>& agentDir) override;
  native::IndexedSession recordReceipt(const std::string& occurrenceId, const std::string& text, const std::string& mode,
                                       const native::IndexedSession& session) override;
  native::IndexedSession recordOutcome(const std::string& occurrenceId, const std::string& state,
                                       const GateOutcomeDetails& details,
                                       const native::IndexedSession& session) override;
  QueuedTodo queueTodo(const std::string& text, const std::string& occurrenceId, bool isBusy,
                       const native::IndexedSession& session) override;
  SideAnswerAdmission admitSideAnswerCustody(const std::string& question, const std::string& occurrenceId,
                                             const native::IndexedSession& session,
                                             const std::optional<std::string>& agentDir, bool isBusy) override;
  SideAnswer completeSideAnswer(const std::string& question, const std::string& occurrenceId,
                                const SideAnswerAdmission& admission, bool isBusy,
                                const std::optional<std::string>& agentDir) override;

  // Whether a native turn runs on the session; asked by routeInput.
  std::function<bool(const native::IndexedSession&)> isTurnActive;
};

}  // namespace velinto::conversation
