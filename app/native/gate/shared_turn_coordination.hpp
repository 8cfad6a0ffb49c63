// The native turn loop's view of the one turn coordinator: TurnCoordination answered by
// NativeTurnCoordinator::shared(), so the loop, the input gate and the conversation share
// one turn table, one set of queues and one serialised mutation.
//
//   TurnEnvironment env{.tools = &tools, .coordinator = &SharedTurnCoordination::shared()};
//   auto out = NativeSessionRuntime::runTurn(input, env);
#pragma once

#include "turn_services.hpp"

namespace velinto::native {

class SharedTurnCoordination final : public TurnCoordination {
 public:
  static SharedTurnCoordination& shared();

  std::pair<std::string, IndexedSession> beginTurn(const IndexedSession& session, const std::optional<std::string>& turnId,
                                                   Observer observer) override;
  void endTurn(const IndexedSession& session, const std::string& turnId, bool completedCleanly) override;
  IndexedSession latestSession(const IndexedSession& fallback) override;
  IndexedSession mutate(const IndexedSession& initial, const std::function<IndexedSession(IndexedSession)>& body) override;
  void setPhase(const IndexedSession& session, const std::string& turnId, const std::string& phase) override;
  void setStepCanceller(const IndexedSession& session, const std::string& turnId, std::function<void()> cancel) override;
  bool isInterruptRequested(const IndexedSession& session, const std::string& turnId) override;
  std::optional<QueuedInput> takeInterruptReplacementEntry(const IndexedSession& session) override;
  std::vector<QueuedInput> takeSteerEntries(const IndexedSession& session) override;
  std::optional<QueuedInput> takeNextFollowUpEntry(const IndexedSession& session) override;
  void waitForPendingTodoEdits(const IndexedSession& session) override;
};

}  // namespace velinto::native
