#include "input_routing.hpp"

#include "app/command/command_failure.hpp"
#include "base/uuid.hpp"
#include "cascade_configuration.hpp"
#include "gate_journal.hpp"
#include "gate_text.hpp"
#include "input_classification.hpp"
#include "session_errors.hpp"
#include "side_answers.hpp"
#include "todo_editing.hpp"
#include "work_gate.hpp"

namespace velinto::native::NativeInputGate {
namespace {

using Kind = NativeGateRouteAction::Kind;
using Images = std::vector<NativeTurnCoordinator::QueuedImage>;

NativeTurnCoordinator& co() { return NativeTurnCoordinator::shared(); }

NativeGateRouteAction action(Kind kind, IndexedSession session, std::optional<std::string> occurrenceId) {
  NativeGateRouteAction a;
  a.kind = kind;
  a.session = std::move(session);
  a.occurrenceId = std::move(occurrenceId);
  return a;
}

// Queued without asking the classifier: receipt, queue, outcome.
NativeGateRouteAction queueUnclassified(bool steer, const std::string& detail, const std::string& text, const Images& images,
                                        const IndexedSession& latest) {
  const std::string occurrenceId = base::Uuid::v4().str();
  IndexedSession afterReceipt = recordReceipt(occurrenceId, text, "Auto", latest);
  const std::int64_t position = steer ? co().enqueueSteer(text, images, occurrenceId, afterReceipt)
                                      : co().enqueueFollowUp(text, images, occurrenceId, afterReceipt);
  IndexedSession afterOutcome =
      recordOutcome(occurrenceId, steer ? "queued_steer" : "queued_followup",
                    {.detail = detail, .queue = steer ? "steer" : "follow_up", .queuePosition = position}, afterReceipt);
  NativeGateRouteAction a = action(steer ? Kind::queuedSteer : Kind::queuedFollowUp, std::move(afterOutcome), occurrenceId);
  a.position = position;
  return a;
}

// A handler failed: the decision (todo handlers only), a "failed" outcome and the action.
NativeGateRouteAction handlerFailed(const std::string& prefix, bool recordTheDecision, const std::string& description,
                                    const std::string& text, const std::string& occurrenceId, std::int64_t routingStartMs,
                                    const IndexedSession& afterReceipt, const NativeGateClassification& classification) {
  IndexedSession s = afterReceipt;
  if (recordTheDecision) {
    s = recordDecisionOrKeep(occurrenceId, text, classification, std::nullopt, std::nullopt, std::nullopt, routingStartMs, s);
  }
  s = recordOutcomeOrKeep(occurrenceId, "failed", {.detail = prefix + description}, s);
  NativeGateRouteAction a = action(Kind::failed, std::move(s), occurrenceId);
  a.message = description;
  return a;
}

}  // namespace

NativeGateRouteAction routeInput(const std::string& text, const Images& images,
                                 const std::optional<std::string>& explicitDeliverAs, const IndexedSession& session,
                                 const std::optional<std::string>& agentDir, const base::CancelToken& cancel) {
  const std::string trimmedText = gate::trimmed(text);
  if (trimmedText.empty() && images.empty()) throw CommandFailure("Prompt cannot be empty.");

  auto [latest, busy] = co().latestSessionAndTurnActive(session);
  if (!busy) return action(Kind::sendNow, latest, std::nullopt);

  if (explicitDeliverAs == "followUp") {
    return queueUnclassified(false, "Will run after the current task finishes.", text, images, latest);
  }
  if (explicitDeliverAs == "steer") return queueUnclassified(true, "Queued for the next agent boundary.", text, images, latest);
  if (!images.empty() || gate::characterCount(text) > 2000 || trimmedText.rfind('/', 0) == 0) {
    return queueUnclassified(false, "Queued after current work finishes (bypass).", text, images, latest);
  }

  // The classified path.
  const bool smart = smartRoutingEnabled();
  const bool reachable = smart || probeExternalHealthy();
  if (cancel.cancelled()) throw command::CommandCancelled();
  const std::int64_t routingStartMs = gate::nowMillis();
  const std::string occurrenceId = base::Uuid::v4().str();
  IndexedSession afterReceipt = recordReceipt(occurrenceId, text, "Auto", latest);

  if (!reachable) {
    auto position = co().enqueueFollowUpIfTurnActive(text, images, occurrenceId, afterReceipt);
    if (!position) return action(Kind::sendNow, afterReceipt, occurrenceId);
    IndexedSession afterOutcome = recordOutcome(
        occurrenceId, "queued_followup",
        {.detail = "Queued after current work finishes.", .queue = "follow_up", .queuePosition = *position, .latencyMs = 0},
        afterReceipt);
    NativeGateRouteAction a = action(Kind::queuedFollowUp, std::move(afterOutcome), occurrenceId);
    a.position = *position;
    return a;
  }

  if (smart) {
    try {
      localClassifierHost().ensureRunningIfInstalled();
    } catch (const std::exception&) {
      // Classification goes ahead with whatever tiers answer.
    }
  }
  if (cancel.cancelled()) throw command::CommandCancelled();

  const std::string phaseText = co().currentPhase(latest);
  if (phaseText == "idle") return action(Kind::sendNow, afterReceipt, occurrenceId);
  const NativeGatePhase phase = phaseFromRaw(phaseText).value_or(NativeGatePhase::streaming);
  const auto [steerCount, followUpCount] = co().queueCounts(latest);
  NativeGateClassification classification =
      classify(text, afterReceipt, phase, agentDir, steerCount, followUpCount, /*interruptEnabled=*/true);
  const bool stillActive = co().isTurnActive(afterReceipt);
  return dispatchClassified(text, images, agentDir, occurrenceId, routingStartMs, afterReceipt, classification, stillActive);
}

NativeGateRouteAction dispatchClassified(const std::string& text, const Images& images,
                                         const std::optional<std::string>& agentDir, const std::string& occurrenceId,
                                         std::int64_t routingStartMs, const IndexedSession& afterReceipt,
                                         const NativeGateClassification& c, bool stillActive) {
  using D = NativeGateDisposition;
  const D applied = c.appliedDisposition;
  auto decide = [&](std::optional<D> disposition) {
    return recordDecisionOrKeep(occurrenceId, text, c, disposition, std::nullopt, std::nullopt, routingStartMs, afterReceipt);
  };
  const bool runningWork = applied == D::steer || applied == D::followUp || applied == D::sendNow || applied == D::interruptNow;
  if (runningWork && !stillActive) return action(Kind::sendNow, decide(D::sendNow), occurrenceId);

  switch (applied) {
    case D::steer: {
      const std::int64_t position = co().enqueueSteer(text, images, occurrenceId, afterReceipt);
      IndexedSession s = decide(D::steer);
      s = recordOutcomeOrKeep(occurrenceId, "queued_steer",
                              {.detail = "Queued for the next agent boundary. The current call continues.",
                               .queue = "steer",
                               .queuePosition = position},
                              s);
      NativeGateRouteAction a = action(Kind::queuedSteer, std::move(s), occurrenceId);
      a.position = position;
      return a;
    }
    case D::followUp:
    case D::sendNow: {
      const std::int64_t position = co().enqueueFollowUp(text, images, occurrenceId, afterReceipt);
      IndexedSession s = decide(c.applied ? std::optional<D>(D::followUp) : std::nullopt);
      s = recordOutcomeOrKeep(occurrenceId, "queued_followup",
                              {.detail = c.detail ? *c.detail : "Will run after the current task finishes.",
                               .queue = "follow_up",
                               .queuePosition = position},
                              s);
      NativeGateRouteAction a = action(Kind::queuedFollowUp, std::move(s), occurrenceId);
      a.position = position;
      return a;
    }
    case D::interruptNow: {
      IndexedSession s = decide(D::interruptNow);
      s = recordOutcomeOrKeep(occurrenceId, "interrupt_stopping",
                              {.detail = "Stopping the current run before starting your replacement.", .queue = "replacement"},
                              s);
      return action(Kind::interruptNow, std::move(s), occurrenceId);
    }
    case D::queueTodo:
      try {
        TodoResult r = queueTodo(text, occurrenceId, c, c.timingKind, afterReceipt, stillActive, routingStartMs);
        NativeGateRouteAction a = action(Kind::todoQueued, std::move(r.session), occurrenceId);
        a.itemId = r.itemId;
        a.title = r.title;
        return a;
      } catch (const std::exception& e) {
        return handlerFailed("Todo append failed: ", true, e.what(), text, occurrenceId, routingStartMs, afterReceipt, c);
      }
    case D::editTodo:
      try {
        TodoResult r = editTodo(text, occurrenceId, std::nullopt, c, afterReceipt, agentDir, routingStartMs);
        NativeGateRouteAction a = action(Kind::todoEdited, std::move(r.session), occurrenceId);
        a.itemId = r.itemId;
        a.title = r.title;
        return a;
      } catch (const std::exception& e) {
        return handlerFailed("Todo edit failed: ", true, e.what(), text, occurrenceId, routingStartMs, afterReceipt, c);
      }
    case D::showWork:
      try {
        SnapshotResult r = showWork(occurrenceId, text, c, afterReceipt, routingStartMs);
        NativeGateRouteAction a = action(Kind::snapshotShown, std::move(r.session), occurrenceId);
        a.text = r.text;
        return a;
      } catch (const std::exception& e) {
        return handlerFailed("Snapshot failed: ", false, e.what(), text, occurrenceId, routingStartMs, afterReceipt, c);
      }
    case D::answerQuestion:
      try {
        IndexedSession s = startSideAnswerDetached(text, occurrenceId, c, afterReceipt, agentDir, stillActive, routingStartMs);
        return action(Kind::sideAnswerStarted, std::move(s), occurrenceId);
      } catch (const std::exception& e) {
        return handlerFailed("Side answer failed: ", false, e.what(), text, occurrenceId, routingStartMs, afterReceipt, c);
      }
  }
  return action(Kind::sendNow, afterReceipt, occurrenceId);
}

}  // namespace velinto::native::NativeInputGate
