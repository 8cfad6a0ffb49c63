// The owner of each native session's current in-memory index while turns may run: every
// journal write goes through one of its mutations, so writes to one session happen one at
// a time and start from the freshest index. (The input gate subsystem will grow this into
// the full turn coordinator; the session store needs only the session mutations.)
//
//   auto s = NativeTurnCoordinator::shared().appendMessageLocked(session, message);
//   auto sub = NativeTurnCoordinator::shared().observe(s.file, [](const IndexedSession&) {...});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "model_services.hpp"
#include "session_index.hpp"

namespace velinto::native {

class NativeTurnCoordinator {
 public:
  static NativeTurnCoordinator& shared();

  // The locked appends: serialised per session; the payload crosses as JSON bytes.
  IndexedSession appendEntryLocked(const IndexedSession& session, const std::string& type, const kc::Json& fields);
  IndexedSession appendMessageLocked(const IndexedSession& session, const kc::Json& message);
  // Throws "That model is not available in this profile. Choose another model." when the
  // model is not ready.
  IndexedSession selectModelLocked(const IndexedSession& session, const ModelSelection& model,
                                   const std::optional<std::string>& agentDir, ModelServices& services);

  // Appends `payloadJson` (must decode to an object) as an entry of `type`, starting from
  // the freshest index of the session. After a CommittedEntryFailure the journal is
  // re-indexed before the failure is rethrown.
  IndexedSession mutateSession(const IndexedSession& initial, const std::string& type, const std::string& payloadJson);
  // Runs `body` on the freshest index of the session, one mutation of a session at a time,
  // and keeps what it returns. Errors pass on and keep nothing, except that after a
  // CommittedEntryFailure the journal is re-indexed first.
  IndexedSession mutate(const IndexedSession& initial, const std::function<IndexedSession(IndexedSession)>& body);

  // The session unchanged when its file still matches, else a fresh full index.
  static IndexedSession refreshFromDiskIfNeeded(const IndexedSession& session);

  std::optional<IndexedSession> current(const IndexedSession& session);
  using Observer = std::function<void(const IndexedSession&)>;
  // Called with every new current index; the returned handle unsubscribes when dropped.
  std::shared_ptr<void> observe(const IndexedSession& session, Observer observer);

 private:
  struct SessionState {
    std::mutex mutation;  // one mutation at a time per session
    std::optional<IndexedSession> current;
    std::map<int, Observer> observers;
    int nextObserver = 0;
  };
  std::shared_ptr<SessionState> stateFor(const IndexedSession& session);
  void notify(SessionState& state, const IndexedSession& session);

  std::mutex lock_;
  std::map<std::string, std::shared_ptr<SessionState>> sessions_;
};

}  // namespace velinto::native
