#include "shared_turn_coordination.hpp"

#include "turn_coordinator.hpp"

namespace velinto::native {
namespace {

NativeTurnCoordinator& co() { return NativeTurnCoordinator::shared(); }

QueuedInput converted(NativeTurnCoordinator::QueuedInput in) {
  QueuedInput out{.occurrenceId = std::move(in.occurrenceId), .text = std::move(in.text), .images = {}};
  for (auto& image : in.images) out.images.push_back({std::move(image.mimeType), std::move(image.data)});
  return out;
}

}  // namespace

SharedTurnCoordination& SharedTurnCoordination::shared() {
  static SharedTurnCoordination instance;
  return instance;
}

std::pair<std::string, IndexedSession> SharedTurnCoordination::beginTurn(const IndexedSession& session,
                                                                         const std::optional<std::string>& turnId,
                                                                         Observer observer) {
  return co().beginTurn(session, turnId, std::move(observer));
}

void SharedTurnCoordination::endTurn(const IndexedSession& session, const std::string& turnId, bool completedCleanly) {
  co().endTurn(session, turnId, completedCleanly);
}

IndexedSession SharedTurnCoordination::latestSession(const IndexedSession& fallback) { return co().latestSession(fallback); }

IndexedSession SharedTurnCoordination::mutate(const IndexedSession& initial,
                                              const std::function<IndexedSession(IndexedSession)>& body) {
  return co().mutateSession(initial, body);
}

void SharedTurnCoordination::setPhase(const IndexedSession& session, const std::string& turnId, const std::string& phase) {
  co().setPhase(phase, session, turnId);
}

void SharedTurnCoordination::setStepCanceller(const IndexedSession& session, const std::string& turnId,
                                              std::function<void()> cancel) {
  co().setStepCanceller(std::move(cancel), session, turnId);
}

bool SharedTurnCoordination::isInterruptRequested(const IndexedSession& session, const std::string& turnId) {
  return co().isInterruptRequested(session, turnId);
}

std::optional<QueuedInput> SharedTurnCoordination::takeInterruptReplacementEntry(const IndexedSession& session) {
  auto entry = co().takeInterruptReplacementEntry(session);
  if (!entry) return std::nullopt;
  return converted(std::move(*entry));
}

std::vector<QueuedInput> SharedTurnCoordination::takeSteerEntries(const IndexedSession& session) {
  std::vector<QueuedInput> out;
  for (auto& entry : co().takeSteerEntries(session)) out.push_back(converted(std::move(entry)));
  return out;
}

std::optional<QueuedInput> SharedTurnCoordination::takeNextFollowUpEntry(const IndexedSession& session) {
  auto entry = co().takeNextFollowUpEntry(session);
  if (!entry) return std::nullopt;
  return converted(std::move(*entry));
}

void SharedTurnCoordination::waitForPendingTodoEdits(const IndexedSession& session) {
  co().waitForPendingTodoEdits(session);
}

}  // namespace velinto::native
