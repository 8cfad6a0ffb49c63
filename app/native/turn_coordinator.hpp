// The one owner of the live state of native sessions: for each session journal, whether a
// turn runs and in which phase, the steer and follow-up queues, an interrupt request and
// its replacement, the canceller of the step in flight, the observers of new journal
// writes, the background todo edits still running and the freshest index of the journal.
// Every write to an existing native journal goes through one of its serialised mutations.
//
//   auto& co = NativeTurnCoordinator::shared();
//   auto [turnId, s] = co.beginTurn(session, std::nullopt, onUpdate);   // the turn loop
//   auto position = co.enqueueSteer("use the other API", {}, occurrenceId, s);
//   s = co.mutate(s, [&](IndexedSession cur) { return appendEntry(std::move(cur), "custom", f); });
//   co.endTurn(s, turnId, true);
//
// One process-wide object that behaves as an actor: all its operations, mutations of all
// sessions included, run one at a time (a recursive lock, so a change, an observer or a
// step canceller may call back into the coordinator on its own thread). Observers and
// step cancellers run while the coordinator is busy: they must only signal (cancel a
// request, post an update) and never wait for another thread that calls the coordinator.
// A session's state is keyed by its journal's path with symbolic links resolved.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "json/json.hpp"
#include "model_services.hpp"
#include "session_index.hpp"

namespace velinto::native {

class NativeTurnCoordinator {
 public:
  static NativeTurnCoordinator& shared();

  // An image sent with a queued message, kept and handed back unchanged.
  struct QueuedImage {
    std::string mimeType;
    std::string data;  // base64
    friend bool operator==(const QueuedImage&, const QueuedImage&) = default;
  };
  struct QueuedInput {
    std::optional<std::string> occurrenceId;  // the input gate's record of the message
    std::string text;
    std::vector<QueuedImage> images;
    friend bool operator==(const QueuedInput&, const QueuedInput&) = default;
  };
  using Observer = std::function<void(const IndexedSession&)>;

  // --- Session resolution and freshness ---
  // The session's key; remembers the lower-cased session id under it.
  std::string registerMapping(const IndexedSession& session);
  // The key of a session id: cached, else the located journal, else "session:" + id.
  std::string resolveKey(const std::string& sessionId);
  // The session unchanged when its file still matches (or cannot be examined), else a
  // fresh full index. Throws the store's indexing failures.
  static IndexedSession refreshFromDiskIfNeeded(const IndexedSession& session);
  // The freshest copy: the coordinator's when it covers at least as many bytes, else the
  // fallback refreshed from disk (the fallback itself when that fails). Never throws.
  IndexedSession latestSession(const IndexedSession& fallback);
  std::optional<IndexedSession> current(const IndexedSession& session);

  // --- Queries ---
  // latestSession and isTurnActive of that copy, with nothing else in between.
  std::pair<IndexedSession, bool> latestSessionAndTurnActive(const IndexedSession& fallback);
  bool isTurnActive(const IndexedSession& session);
  bool isTurnActive(const std::string& sessionId);
  std::string currentPhase(const IndexedSession& session);  // "idle" when no turn runs
  std::pair<std::int64_t, std::int64_t> queueCounts(const IndexedSession& session);  // (steer, followUp)
  bool isInterruptRequested(const IndexedSession& session, const std::optional<std::string>& turnId = std::nullopt);

  // --- Turn lifecycle ---
  // Throws "A turn is already running in this session. Wait for it to finish, or stop it
  // first." (nothing stored, the observer not registered) or the store's indexing failure.
  // Returns the turn id (the given one or a new UUID) and the freshest session.
  std::pair<std::string, IndexedSession> beginTurn(const IndexedSession& session,
                                                   const std::optional<std::string>& turnId = std::nullopt,
                                                   Observer observer = nullptr);
  void setPhase(const std::string& phase, const IndexedSession& session,
                const std::optional<std::string>& turnId = std::nullopt);
  // An empty function clears it; a canceller installed while an interrupt is pending is
  // called at once.
  void setStepCanceller(std::function<void()> canceller, const IndexedSession& session, const std::string& turnId);
  // An unclean end drops what is still queued and records each dropped message as
  // cancelled in the journal.
  void endTurn(const IndexedSession& session, const std::string& turnId, bool completedCleanly);

  // --- Queues (positions count from 1) ---
  std::int64_t enqueueSteer(const std::string& text, const std::vector<QueuedImage>& images,
                            const std::optional<std::string>& occurrenceId, const IndexedSession& session);
  std::int64_t enqueueSteer(const std::string& text, const std::vector<QueuedImage>& images,
                            const std::optional<std::string>& occurrenceId, const std::string& sessionId);
  std::int64_t enqueueFollowUp(const std::string& text, const std::vector<QueuedImage>& images,
                               const std::optional<std::string>& occurrenceId, const IndexedSession& session);
  // Queues a follow-up only while a turn runs, checked and queued in one step.
  std::optional<std::int64_t> enqueueFollowUpIfTurnActive(const std::string& text, const std::vector<QueuedImage>& images,
                                                          const std::optional<std::string>& occurrenceId,
                                                          const IndexedSession& session);
  std::vector<QueuedInput> takeSteerEntries(const IndexedSession& session);
  std::optional<QueuedInput> takeNextFollowUpEntry(const IndexedSession& session);
  // Clears the interrupt request too, even when no replacement was set.
  std::optional<QueuedInput> takeInterruptReplacementEntry(const IndexedSession& session);

  // --- Stop and interrupt ---
  struct Replacement {
    std::string text;
    std::vector<QueuedImage> images;
  };
  // Supersedes the queued steers (recorded as cancelled), sets or clears the replacement
  // and, while a turn runs or with a replacement, asks the turn to stop its current step.
  void requestInterrupt(const std::optional<Replacement>& replacement, const std::optional<std::string>& occurrenceId,
                        const IndexedSession& session);
  // Drops everything queued (recorded as cancelled) and stops the running turn.
  void cancelTurn(const IndexedSession& session);

  // --- Todo-edit fence ---
  std::string beginTodoEdit(const IndexedSession& session);
  void endTodoEdit(const std::string& id, const IndexedSession& session);
  // Blocks until the session's pending todo edits have ended. Throws
  // command::CommandCancelled when `cancel` is raised or an interrupt is requested for
  // the session. Wakes when an edit ends, not by polling.
  void waitForPendingTodoEdits(const IndexedSession& session, const base::CancelToken& cancel = {});
  // Ends its todo edit however the edit ends.
  class TodoEditFence {
   public:
    explicit TodoEditFence(const IndexedSession& session);
    ~TodoEditFence();
    TodoEditFence(const TodoEditFence&) = delete;
    TodoEditFence& operator=(const TodoEditFence&) = delete;

   private:
    IndexedSession session_;
    std::string id_;
  };

  // --- Observers ---
  void addObserver(Observer observer, const std::string& id, const IndexedSession& session);
  void removeObserver(const std::string& id, const IndexedSession& session);
  // Called with every new current index; the returned handle unsubscribes when dropped.
  std::shared_ptr<void> observe(const IndexedSession& session, Observer observer);

  // --- Serialised session mutation ---
  // Runs `change` on the freshest index of the session (the coordinator's when it covers
  // at least as many bytes as `initial`, brought in line with the file), keeps what it
  // returns as the current index and calls the session's observers with it. Errors pass
  // on unchanged and keep nothing, except that after a CommittedEntryFailure the journal
  // is indexed again first. One mutation at a time for all sessions.
  IndexedSession mutateSession(const IndexedSession& initial, const std::function<IndexedSession(IndexedSession)>& change);
  IndexedSession mutate(const IndexedSession& initial, const std::function<IndexedSession(IndexedSession)>& change) {
    return mutateSession(initial, change);
  }
  // The same step for a change that also returns a value of its own.
  template <class R>
  std::pair<IndexedSession, R> mutateSessionResult(const IndexedSession& initial,
                                                   const std::function<std::pair<IndexedSession, R>(IndexedSession)>& change) {
    std::optional<R> result;
    IndexedSession session = mutateSession(initial, [&](IndexedSession base) {
      auto out = change(std::move(base));
      result = std::move(out.second);
      return std::move(out.first);
    });
    return {std::move(session), std::move(*result)};
  }
  // Appends one entry of `type` whose fields are `payloadJson`. Throws "Invalid serialized
  // session entry payload." when the bytes are JSON but not an object.
  IndexedSession mutateSession(const IndexedSession& initial, const std::string& type, const std::string& payloadJson);

  // The single-entry writers that run through the mutation.
  IndexedSession appendEntryLocked(const IndexedSession& session, const std::string& type, const kc::Json& fields);
  IndexedSession appendMessageLocked(const IndexedSession& session, const kc::Json& message);
  // Throws "That model is not available in this profile. Choose another model." when the
  // model is not ready.
  IndexedSession selectModelLocked(const IndexedSession& session, const ModelSelection& model,
                                   const std::optional<std::string>& agentDir, ModelServices& services);

  // Tests only: forget every session.
  void resetForTesting();

 private:
  struct SessionTurnState {
    std::optional<std::string> activeTurnId;
    std::optional<IndexedSession> currentSession;
    std::string currentPhase = "idle";
    std::vector<QueuedInput> steerQueue;
    std::vector<QueuedInput> followUpQueue;
    std::optional<QueuedInput> interruptReplacement;
    bool interruptRequested = false;
    std::function<void()> stepCanceller;
    std::map<std::string, Observer> observers;
    std::set<std::string> pendingTodoEdits;
  };

  NativeTurnCoordinator() = default;
  static std::string keyOf(const IndexedSession& session);
  SessionTurnState* find(const std::string& key);
  std::int64_t enqueue(bool steer, const std::string& key, const std::string& text, const std::vector<QueuedImage>& images,
                       const std::optional<std::string>& occurrenceId);
  void drainQueuesAndRecordCancelled(const std::string& key, const std::optional<IndexedSession>& fallback,
                                     const std::string& detail);
  void recordCancelledOccurrences(const std::vector<std::string>& occurrenceIds, const std::string& key,
                                  const std::optional<IndexedSession>& fallback, const std::string& detail);
  void pruneStateIfIdle(const std::string& key);
  void wakeWaiters();

  std::recursive_mutex actor_;  // held for the whole of every operation
  std::map<std::string, SessionTurnState> statesByKey_;
  std::map<std::string, std::string> keyBySessionId_;

  // Wakes todo-edit waiters when an edit ends, an interrupt is asked or a wait is cancelled.
  std::mutex wakeLock_;
  std::condition_variable wake_;
  std::uint64_t wakeGeneration_ = 0;
};

}  // namespace velinto::native
