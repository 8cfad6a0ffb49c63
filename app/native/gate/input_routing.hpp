// The one entry through which the conversation hands a native session a message: with no
// turn running the message goes straight through (sendNow, nothing written); while a turn
// runs it is gated: it gets an occurrence id and a receipt in the journal, and is then
// queued (an explicit steer or follow-up, or a message the classifier is not shown:
// images, more than 2000 characters, a leading "/"), or classified and carried out as a
// steer, a follow-up, a todo, a todo edit, the work snapshot, a side answer or an
// interrupt.
//
//   auto action = NativeInputGate::routeInput(text, images, std::nullopt, session, agentDir);
//   switch (action.kind) {
//     case NativeGateRouteAction::Kind::sendNow: startTurn(action.session, action.occurrenceId); break;
//     case NativeGateRouteAction::Kind::interruptNow:
//       NativeTurnCoordinator::shared().requestInterrupt(std::nullopt, action.occurrenceId, action.session);
//       startReplacement(...); break;
//     default: reload(action.session);   // the journal holds the gate's entries
//   }
//
// Blocks the calling thread (a journal write, a 0.25 s probe, the classifier's budgets);
// call it off the GUI thread. Keeps no state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "input_gate_vocabulary.hpp"
#include "session_index.hpp"
#include "turn_coordinator.hpp"

namespace velinto::native {

// What the router did with a message. Every kind carries the session after the router's
// last journal write, so the caller continues from the newest journal state.
struct NativeGateRouteAction {
  enum class Kind { sendNow, queuedSteer, queuedFollowUp, interruptNow, todoQueued, todoEdited, snapshotShown, sideAnswerStarted, failed };
  Kind kind = Kind::sendNow;
  IndexedSession session;
  std::optional<std::string> occurrenceId;  // every kind but sendNow; sendNow once the gate recorded the message
  std::int64_t position = 0;                // queuedSteer, queuedFollowUp: 1-based place in the queue
  std::string itemId, title;                // todoQueued, todoEdited
  std::string text;                         // snapshotShown: the snapshot text
  std::string message;                      // failed: shown to the user
};

namespace NativeInputGate {

// Throws "Prompt cannot be empty." (blank text without images), command::CommandCancelled
// when `cancel` is raised before the classifier is asked, and the receipt's (and, on the
// unclassified paths, the outcome's) write failures; a queued message stays queued then.
// `explicitDeliverAs` is "steer" or "followUp" for the user's explicit choice.
NativeGateRouteAction routeInput(const std::string& text, const std::vector<NativeTurnCoordinator::QueuedImage>& images,
                                 const std::optional<std::string>& explicitDeliverAs, const IndexedSession& session,
                                 const std::optional<std::string>& agentDir, const base::CancelToken& cancel = {});

// Carries out a classified message (the receipt already written). Never throws.
NativeGateRouteAction dispatchClassified(const std::string& text,
                                         const std::vector<NativeTurnCoordinator::QueuedImage>& images,
                                         const std::optional<std::string>& agentDir, const std::string& occurrenceId,
                                         std::int64_t routingStartMs, const IndexedSession& sessionAfterReceipt,
                                         const NativeGateClassification& classification, bool stillActive);

}  // namespace NativeInputGate
}  // namespace velinto::native
