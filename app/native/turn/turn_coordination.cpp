#include "app/command/command_failure.hpp"
#include "base/uuid.hpp"
#include "turn_coordinator.hpp"
#include "turn_services.hpp"

namespace velinto::native {

StandInTurnCoordination& StandInTurnCoordination::shared() {
  static StandInTurnCoordination instance;
  return instance;
}

StandInTurnCoordination::State& StandInTurnCoordination::state(const IndexedSession& session) {
  return states_[session.file.string()];
}

std::pair<std::string, IndexedSession> StandInTurnCoordination::beginTurn(const IndexedSession& session,
                                                                          const std::optional<std::string>& turnId,
                                                                          Observer observer) {
  std::string id;
  {
    std::lock_guard guard(lock_);
    State& s = state(session);
    if (s.turnId) {
      throw command::CommandFailure("A turn is already running in this session. Wait for it to finish, or stop it first.");
    }
    id = turnId ? *turnId : base::Uuid::v4().str();
    s.turnId = id;
    s.phase = "streaming";
    s.interruptRequested = false;
    s.replacement.reset();
    s.stepCanceller = nullptr;
  }
  std::shared_ptr<void> observation;
  if (observer) observation = NativeTurnCoordinator::shared().observe(session, std::move(observer));
  IndexedSession latest = latestSession(session);
  std::lock_guard guard(lock_);
  state(session).observation = std::move(observation);
  return {id, latest};
}

void StandInTurnCoordination::endTurn(const IndexedSession& session, const std::string& turnId, bool completedCleanly) {
  std::shared_ptr<void> observation;
  std::lock_guard guard(lock_);
  State& s = state(session);
  if (s.turnId != turnId) return;
  observation = std::move(s.observation);
  s.turnId.reset();
  s.phase = "idle";
  s.stepCanceller = nullptr;
  s.interruptRequested = false;
  if (!completedCleanly) {
    const std::string detail = "Turn ended before queued input was delivered.";
    if (s.replacement) s.undelivered.emplace_back(std::move(*s.replacement), detail);
    for (auto& q : s.steers) s.undelivered.emplace_back(std::move(q), detail);
    for (auto& q : s.followUps) s.undelivered.emplace_back(std::move(q), detail);
    s.replacement.reset();
    s.steers.clear();
    s.followUps.clear();
  }
}

IndexedSession StandInTurnCoordination::latestSession(const IndexedSession& fallback) {
  if (auto current = NativeTurnCoordinator::shared().current(fallback); current && current->completeBytes >= fallback.completeBytes) {
    return *current;
  }
  try {
    return NativeTurnCoordinator::refreshFromDiskIfNeeded(fallback);
  } catch (const std::exception&) {
    return fallback;
  }
}

IndexedSession StandInTurnCoordination::mutate(const IndexedSession& initial,
                                               const std::function<IndexedSession(IndexedSession)>& body) {
  return NativeTurnCoordinator::shared().mutate(initial, body);
}

void StandInTurnCoordination::setPhase(const IndexedSession& session, const std::string& turnId, const std::string& phase) {
  std::lock_guard guard(lock_);
  State& s = state(session);
  if (s.turnId == turnId) s.phase = phase;
}

void StandInTurnCoordination::setStepCanceller(const IndexedSession& session, const std::string& turnId,
                                               std::function<void()> cancel) {
  std::lock_guard guard(lock_);
  State& s = state(session);
  if (s.turnId == turnId) s.stepCanceller = std::move(cancel);
}

bool StandInTurnCoordination::isInterruptRequested(const IndexedSession& session, const std::string& turnId) {
  std::lock_guard guard(lock_);
  State& s = state(session);
  return s.turnId == turnId && s.interruptRequested;
}

std::optional<QueuedInput> StandInTurnCoordination::takeInterruptReplacementEntry(const IndexedSession& session) {
  std::lock_guard guard(lock_);
  State& s = state(session);
  std::optional<QueuedInput> out = std::move(s.replacement);
  s.replacement.reset();
  s.interruptRequested = false;
  return out;
}

std::vector<QueuedInput> StandInTurnCoordination::takeSteerEntries(const IndexedSession& session) {
  std::lock_guard guard(lock_);
  return std::exchange(state(session).steers, {});
}

std::optional<QueuedInput> StandInTurnCoordination::takeNextFollowUpEntry(const IndexedSession& session) {
  std::lock_guard guard(lock_);
  State& s = state(session);
  if (s.followUps.empty()) return std::nullopt;
  QueuedInput first = std::move(s.followUps.front());
  s.followUps.erase(s.followUps.begin());
  return first;
}

void StandInTurnCoordination::enqueueSteer(const IndexedSession& session, QueuedInput input) {
  std::lock_guard guard(lock_);
  state(session).steers.push_back(std::move(input));
}

void StandInTurnCoordination::enqueueFollowUp(const IndexedSession& session, QueuedInput input) {
  std::lock_guard guard(lock_);
  state(session).followUps.push_back(std::move(input));
}

void StandInTurnCoordination::requestInterrupt(const IndexedSession& session, std::optional<QueuedInput> replacement) {
  std::function<void()> cancel;
  {
    std::lock_guard guard(lock_);
    State& s = state(session);
    if (!s.turnId) return;
    s.interruptRequested = true;
    if (s.replacement) s.undelivered.emplace_back(std::move(*s.replacement), "Superseded by interrupt.");
    s.replacement = std::move(replacement);
    cancel = s.stepCanceller;
  }
  if (cancel) cancel();
}

std::string StandInTurnCoordination::phase(const IndexedSession& session) {
  std::lock_guard guard(lock_);
  return state(session).phase;
}

std::optional<std::string> StandInTurnCoordination::activeTurn(const IndexedSession& session) {
  std::lock_guard guard(lock_);
  return state(session).turnId;
}

std::vector<std::pair<QueuedInput, std::string>> StandInTurnCoordination::undelivered(const IndexedSession& session) {
  std::lock_guard guard(lock_);
  return state(session).undelivered;
}

}  // namespace velinto::native
