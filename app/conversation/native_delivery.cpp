#include "app/conversation/native_delivery.hpp"

#include "app/command/command_failure.hpp"
#include "app/native/turn_coordinator.hpp"

namespace velinto::conversation {

NativeCompaction NativeTurnRunner::compactSession(const native::IndexedSession&, const std::optional<std::string>&,
                                                  const std::optional<std::string>&) {
  throw command::CommandFailure("Session does not yet have enough messages to compact.");
}

NativeTurnResult StoreOnlyTurnRunner::runTurn(NativeTurnRequest) {
  throw NativeTurnFailure("The native agent loop is not available in this build. Your draft is retained.", false,
                          false);
}

native::IndexedSession StoreOnlyTurnRunner::latestSession(const native::IndexedSession& fallback) {
  auto current = native::NativeTurnCoordinator::shared().current(fallback);
  if (current && current->dev == fallback.dev && current->ino == fallback.ino &&
      current->completeBytes >= fallback.completeBytes)
    return *current;
  try {
    return native::NativeTurnCoordinator::refreshFromDiskIfNeeded(fallback);
  } catch (...) {
    return fallback;
  }
}

native::IndexedSession StoreOnlyTurnRunner::appendEntry(const native::IndexedSession& session, const std::string& type,
                                                        const kc::Json& fields) {
  return native::NativeTurnCoordinator::shared().appendEntryLocked(session, type, fields);
}

}  // namespace velinto::conversation
