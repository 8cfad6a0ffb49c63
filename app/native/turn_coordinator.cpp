#include "turn_coordinator.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "app/command/command_failure.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "file_status.hpp"
#include "journal_format.hpp"
#include "session_errors.hpp"
#include "session_paths.hpp"
#include "session_runtime.hpp"

namespace velinto::native {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Milliseconds since 1970, rounded half away from zero.
std::int64_t roundedNowMillis() {
  const std::int64_t us = base::time::now().time_since_epoch().count();
  return us >= 0 ? (us + 500) / 1000 : -((-us + 500) / 1000);
}

std::string canonicalPath(const std::filesystem::path& file) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(file, ec);
  if (ec) resolved = std::filesystem::absolute(file, ec).lexically_normal();
  return resolved.string();
}

}  // namespace

NativeTurnCoordinator& NativeTurnCoordinator::shared() {
  static NativeTurnCoordinator* coordinator = new NativeTurnCoordinator();  // never released
  return *coordinator;
}

std::string NativeTurnCoordinator::keyOf(const IndexedSession& session) { return canonicalPath(session.file); }

NativeTurnCoordinator::SessionTurnState* NativeTurnCoordinator::find(const std::string& key) {
  auto it = statesByKey_.find(key);
  return it == statesByKey_.end() ? nullptr : &it->second;
}

void NativeTurnCoordinator::resetForTesting() {
  Lock guard(actor_);
  statesByKey_.clear();
  keyBySessionId_.clear();
}

// ---------------------------------------------------------------------------------------
// Session resolution and freshness

std::string NativeTurnCoordinator::registerMapping(const IndexedSession& session) {
  Lock guard(actor_);
  std::string key = keyOf(session);
  if (!session.sessionId.empty()) keyBySessionId_[lowered(session.sessionId)] = key;
  return key;
}

std::string NativeTurnCoordinator::resolveKey(const std::string& sessionId) {
  Lock guard(actor_);
  const std::string id = lowered(sessionId);
  if (auto it = keyBySessionId_.find(id); it != keyBySessionId_.end()) return it->second;
  auto file = locateSessionFile(sessionId, std::nullopt);
  if (!file) return "session:" + id;  // not cached: the next call searches again
  std::string key = canonicalPath(*file);
  keyBySessionId_[id] = key;
  return key;
}

IndexedSession NativeTurnCoordinator::refreshFromDiskIfNeeded(const IndexedSession& session) {
  struct stat st {};
  if (::lstat(session.file.c_str(), &st) != 0) return session;
  FileStatus now = statusOf(st);
  if (!now.regular) return session;
  if (now.dev == session.dev && now.ino == session.ino && now.size == session.completeBytes && session.fileVersion &&
      *session.fileVersion == now.version) {
    return session;
  }
  return NativeSessionStore::index(session.file);
}

IndexedSession NativeTurnCoordinator::latestSession(const IndexedSession& fallback) {
  Lock guard(actor_);
  const std::string key = registerMapping(fallback);
  if (auto* state = find(key); state && state->currentSession && state->currentSession->completeBytes >= fallback.completeBytes) {
    return *state->currentSession;
  }
  try {
    return refreshFromDiskIfNeeded(fallback);
  } catch (const std::exception&) {
    return fallback;
  }
}

std::optional<IndexedSession> NativeTurnCoordinator::current(const IndexedSession& session) {
  Lock guard(actor_);
  auto* state = find(registerMapping(session));
  return state ? state->currentSession : std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Queries

std::pair<IndexedSession, bool> NativeTurnCoordinator::latestSessionAndTurnActive(const IndexedSession& fallback) {
  Lock guard(actor_);
  IndexedSession latest = latestSession(fallback);
  const bool active = isTurnActive(latest);
  return {std::move(latest), active};
}

bool NativeTurnCoordinator::isTurnActive(const IndexedSession& session) {
  Lock guard(actor_);
  auto* state = find(registerMapping(session));
  return state && state->activeTurnId;
}

bool NativeTurnCoordinator::isTurnActive(const std::string& sessionId) {
  Lock guard(actor_);
  auto* state = find(resolveKey(sessionId));
  return state && state->activeTurnId;
}

std::string NativeTurnCoordinator::currentPhase(const IndexedSession& session) {
  Lock guard(actor_);
  auto* state = find(registerMapping(session));
  return state && state->activeTurnId ? state->currentPhase : "idle";
}

std::pair<std::int64_t, std::int64_t> NativeTurnCoordinator::queueCounts(const IndexedSession& session) {
  Lock guard(actor_);
  auto* state = find(registerMapping(session));
  if (!state) return {0, 0};
  return {static_cast<std::int64_t>(state->steerQueue.size()), static_cast<std::int64_t>(state->followUpQueue.size())};
}

bool NativeTurnCoordinator::isInterruptRequested(const IndexedSession& session, const std::optional<std::string>& turnId) {
  Lock guard(actor_);
  auto* state = find(registerMapping(session));
  if (!state) return false;
  if (turnId && state->activeTurnId != turnId) return false;
  return state->interruptRequested;
}

// ---------------------------------------------------------------------------------------
// Turn lifecycle

std::pair<std::string, IndexedSession> NativeTurnCoordinator::beginTurn(const IndexedSession& session,
                                                                        const std::optional<std::string>& turnId,
                                                                        Observer observer) {
  Lock guard(actor_);
  const std::string key = registerMapping(session);
  SessionTurnState state;
  if (auto* existing = find(key)) state = *existing;
  if (state.activeTurnId) {
    throw CommandFailure("A turn is already running in this session. Wait for it to finish, or stop it first.");
  }
  const IndexedSession& base =
      state.currentSession && state.currentSession->completeBytes >= session.completeBytes ? *state.currentSession : session;
  IndexedSession refreshed = refreshFromDiskIfNeeded(base);  // a failure stores nothing
  std::string id = turnId ? *turnId : base::Uuid::v4().str();
  state.activeTurnId = id;
  state.currentSession = refreshed;
  state.currentPhase = "streaming";
  state.interruptRequested = false;
  state.interruptReplacement.reset();
  state.stepCanceller = nullptr;
  if (observer) state.observers[id] = std::move(observer);
  statesByKey_[key] = std::move(state);
  return {id, refreshed};
}

void NativeTurnCoordinator::setPhase(const std::string& phase, const IndexedSession& session,
                                     const std::optional<std::string>& turnId) {
  Lock guard(actor_);
  auto* state = find(registerMapping(session));
  if (!state) return;
  if (turnId && state->activeTurnId != turnId) return;
  state->currentPhase = phase;
}

void NativeTurnCoordinator::setStepCanceller(std::function<void()> canceller, const IndexedSession& session,
                                             const std::string& turnId) {
  Lock guard(actor_);
  auto* state = find(registerMapping(session));
  if (!state || state->activeTurnId != turnId) return;
  state->stepCanceller = canceller;
  if (state->interruptRequested && canceller) canceller();
}

void NativeTurnCoordinator::endTurn(const IndexedSession& session, const std::string& turnId, bool completedCleanly) {
  Lock guard(actor_);
  const std::string key = registerMapping(session);
  auto* state = find(key);
  if (!state) return;
  state->observers.erase(turnId);
  if (state->activeTurnId == turnId) {
    state->activeTurnId.reset();
    state->currentPhase = "idle";
    state->stepCanceller = nullptr;
    state->interruptRequested = false;
    if (!completedCleanly) drainQueuesAndRecordCancelled(key, session, "Turn ended before queued input was delivered.");
  }
  pruneStateIfIdle(key);
  wakeWaiters();
}

// ---------------------------------------------------------------------------------------
// Queues

std::int64_t NativeTurnCoordinator::enqueue(bool steer, const std::string& key, const std::string& text,
                                            const std::vector<QueuedImage>& images,
                                            const std::optional<std::string>& occurrenceId) {
  auto& queue = steer ? statesByKey_[key].steerQueue : statesByKey_[key].followUpQueue;
  queue.push_back(QueuedInput{occurrenceId, text, images});
  return static_cast<std::int64_t>(queue.size());
}

std::int64_t NativeTurnCoordinator::enqueueSteer(const std::string& text, const std::vector<QueuedImage>& images,
                                                 const std::optional<std::string>& occurrenceId,
                                                 const IndexedSession& session) {
  Lock guard(actor_);
  return enqueue(true, registerMapping(session), text, images, occurrenceId);
}

std::int64_t NativeTurnCoordinator::enqueueSteer(const std::string& text, const std::vector<QueuedImage>& images,
                                                 const std::optional<std::string>& occurrenceId,
                                                 const std::string& sessionId) {
  Lock guard(actor_);
  return enqueue(true, resolveKey(sessionId), text, images, occurrenceId);
}

std::int64_t NativeTurnCoordinator::enqueueFollowUp(const std::string& text, const std::vector<QueuedImage>& images,
                                                    const std::optional<std::string>& occurrenceId,
                                                    const IndexedSession& session) {
  Lock guard(actor_);
  return enqueue(false, registerMapping(session), text, images, occurrenceId);
}

std::optional<std::int64_t> NativeTurnCoordinator::enqueueFollowUpIfTurnActive(const std::string& text,
                                                                              const std::vector<QueuedImage>& images,
                                                                              const std::optional<std::string>& occurrenceId,
                                                                              const IndexedSession& session) {
  Lock guard(actor_);
  if (!isTurnActive(session)) return std::nullopt;
  return enqueue(false, registerMapping(session), text, images, occurrenceId);
}

std::vector<NativeTurnCoordinator::QueuedInput> NativeTurnCoordinator::takeSteerEntries(const IndexedSession& session) {
  Lock guard(actor_);
  auto* state = find(registerMapping(session));
  if (!state) return {};
  return std::exchange(state->steerQueue, {});
}

std::optional<NativeTurnCoordinator::QueuedInput> NativeTurnCoordinator::takeNextFollowUpEntry(const IndexedSession& session) {
  Lock guard(actor_);
  auto* state = find(registerMapping(session));
  if (!state || state->followUpQueue.empty()) return std::nullopt;
  QueuedInput first = std::move(state->followUpQueue.front());
  state->followUpQueue.erase(state->followUpQueue.begin());
  return first;
}

std::optional<NativeTurnCoordinator::QueuedInput> NativeTurnCoordinator::takeInterruptReplacementEntry(
    const IndexedSession& session) {
  Lock guard(actor_);
  auto* state = find(registerMapping(session));
  if (!state) return std::nullopt;
  std::optional<QueuedInput> replacement = std::move(state->interruptReplacement);
  state->interruptReplacement.reset();
  state->interruptRequested = false;
  return replacement;
}

// ---------------------------------------------------------------------------------------
// Stop and interrupt

void NativeTurnCoordinator::requestInterrupt(const std::optional<Replacement>& replacement,
                                             const std::optional<std::string>& occurrenceId,
                                             const IndexedSession& session) {
  std::function<void()> canceller;
  {
    Lock guard(actor_);
    const std::string key = registerMapping(session);
    SessionTurnState& state = statesByKey_[key];
    std::vector<std::string> superseded;
    for (const auto& input : state.steerQueue)
      if (input.occurrenceId) superseded.push_back(*input.occurrenceId);
    state.steerQueue.clear();
    if (replacement) {
      state.interruptReplacement = QueuedInput{occurrenceId, replacement->text, replacement->images};
    } else {
      state.interruptReplacement.reset();
    }
    if (state.activeTurnId || replacement) state.interruptRequested = true;
    canceller = state.stepCanceller;
    recordCancelledOccurrences(superseded, key, session, "Superseded by interrupt.");
    pruneStateIfIdle(key);
    if (canceller) canceller();
  }
  wakeWaiters();
}

void NativeTurnCoordinator::cancelTurn(const IndexedSession& session) {
  {
    Lock guard(actor_);
    const std::string key = registerMapping(session);
    drainQueuesAndRecordCancelled(key, session, "Cancelled by user stop.");
    auto* state = find(key);
    if (!state) return;
    if (!state->activeTurnId) {
      pruneStateIfIdle(key);
      return;
    }
    state->interruptRequested = true;
    if (state->stepCanceller) state->stepCanceller();
  }
  wakeWaiters();
}

void NativeTurnCoordinator::drainQueuesAndRecordCancelled(const std::string& key, const std::optional<IndexedSession>& fallback,
                                                          const std::string& detail) {
  auto* state = find(key);
  if (!state) return;
  std::vector<std::string> ids;
  for (const auto& input : state->steerQueue)
    if (input.occurrenceId) ids.push_back(*input.occurrenceId);
  for (const auto& input : state->followUpQueue)
    if (input.occurrenceId) ids.push_back(*input.occurrenceId);
  if (state->interruptReplacement && state->interruptReplacement->occurrenceId) {
    ids.push_back(*state->interruptReplacement->occurrenceId);
  }
  state->steerQueue.clear();
  state->followUpQueue.clear();
  state->interruptReplacement.reset();
  recordCancelledOccurrences(ids, key, fallback, detail);
}

void NativeTurnCoordinator::recordCancelledOccurrences(const std::vector<std::string>& occurrenceIds, const std::string& key,
                                                       const std::optional<IndexedSession>& fallback,
                                                       const std::string& detail) {
  std::vector<std::string> ids;
  for (const auto& id : occurrenceIds)
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  if (ids.empty()) return;
  std::optional<IndexedSession> session;
  if (auto* state = find(key); state && state->currentSession) session = state->currentSession;
  if (!session) session = fallback;
  if (!session) return;
  const std::int64_t at = roundedNowMillis();
  for (const auto& id : ids) {
    kc::Json data = kc::Json::object();
    data.put("occurrenceId", kc::Json::string_value(id));
    data.put("state", kc::Json::string_value("cancelled"));
    data.put("detail", kc::Json::string_value(detail));
    data.put("at", kc::Json::number_value(static_cast<double>(at)));
    kc::Json fields = kc::Json::object();
    fields.put("customType", kc::Json::string_value("kestrum.gate.outcome"));
    fields.put("data", std::move(data));
    try {
      session = appendEntryLocked(*session, "custom", fields);
    } catch (const std::exception& e) {
      // The message is already gone from the queue; the other ids are still written.
      base::log::warn("turn coordinator: could not record the cancelled message " + id + ": " + e.what());
    }
  }
}

void NativeTurnCoordinator::pruneStateIfIdle(const std::string& key) {
  auto* state = find(key);
  if (!state) return;
  if (!state->activeTurnId && state->steerQueue.empty() && state->followUpQueue.empty() && !state->interruptReplacement &&
      state->observers.empty() && state->pendingTodoEdits.empty()) {
    statesByKey_.erase(key);
  }
}

// ---------------------------------------------------------------------------------------
// Todo-edit fence

std::string NativeTurnCoordinator::beginTodoEdit(const IndexedSession& session) {
  Lock guard(actor_);
  std::string id = base::Uuid::v4().str();
  statesByKey_[registerMapping(session)].pendingTodoEdits.insert(id);
  return id;
}

void NativeTurnCoordinator::endTodoEdit(const std::string& id, const IndexedSession& session) {
  {
    Lock guard(actor_);
    const std::string key = registerMapping(session);
    if (auto* state = find(key)) state->pendingTodoEdits.erase(id);
    pruneStateIfIdle(key);
  }
  wakeWaiters();
}

void NativeTurnCoordinator::wakeWaiters() {
  {
    std::lock_guard<std::mutex> guard(wakeLock_);
    ++wakeGeneration_;
  }
  wake_.notify_all();
}

void NativeTurnCoordinator::waitForPendingTodoEdits(const IndexedSession& session, const base::CancelToken& cancel) {
  auto registration = cancel.on_cancel([this] { wakeWaiters(); });
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard<std::mutex> guard(wakeLock_);
      seen = wakeGeneration_;
    }
    {
      Lock guard(actor_);
      auto* state = find(registerMapping(session));
      if (!state || state->pendingTodoEdits.empty()) return;
      if (cancel.cancelled() || state->interruptRequested) throw command::CommandCancelled();
    }
    std::unique_lock<std::mutex> lock(wakeLock_);
    wake_.wait(lock, [&] { return wakeGeneration_ != seen; });
  }
}

NativeTurnCoordinator::TodoEditFence::TodoEditFence(const IndexedSession& session)
    : session_(session), id_(NativeTurnCoordinator::shared().beginTodoEdit(session)) {}

NativeTurnCoordinator::TodoEditFence::~TodoEditFence() { NativeTurnCoordinator::shared().endTodoEdit(id_, session_); }

// ---------------------------------------------------------------------------------------
// Observers

void NativeTurnCoordinator::addObserver(Observer observer, const std::string& id, const IndexedSession& session) {
  Lock guard(actor_);
  statesByKey_[registerMapping(session)].observers[id] = std::move(observer);
}

void NativeTurnCoordinator::removeObserver(const std::string& id, const IndexedSession& session) {
  Lock guard(actor_);
  if (auto* state = find(registerMapping(session))) state->observers.erase(id);
}

std::shared_ptr<void> NativeTurnCoordinator::observe(const IndexedSession& session, Observer observer) {
  const std::string id = base::Uuid::v4().str();
  addObserver(std::move(observer), id, session);
  return std::shared_ptr<void>(nullptr, [this, session, id](void*) {
    Lock guard(actor_);
    const std::string key = registerMapping(session);
    if (auto* state = find(key)) state->observers.erase(id);
    pruneStateIfIdle(key);
  });
}

// ---------------------------------------------------------------------------------------
// Serialised session mutation

IndexedSession NativeTurnCoordinator::mutateSession(const IndexedSession& initial,
                                                    const std::function<IndexedSession(IndexedSession)>& change) {
  Lock guard(actor_);
  const std::string key = registerMapping(initial);
  SessionTurnState* stored = find(key);
  const IndexedSession& base = stored && stored->currentSession && stored->currentSession->completeBytes >= initial.completeBytes
                                   ? *stored->currentSession
                                   : initial;
  IndexedSession refreshed = refreshFromDiskIfNeeded(base);  // a failure stores nothing
  const std::filesystem::path file = refreshed.file;
  IndexedSession next;
  try {
    next = change(std::move(refreshed));
  } catch (const CommittedEntryFailure&) {
    std::optional<IndexedSession> reread;
    try {
      reread = NativeSessionStore::index(file);
    } catch (const std::exception&) {
    }
    statesByKey_[key].currentSession = std::move(reread);
    throw;
  }
  SessionTurnState& state = statesByKey_[key];
  state.currentSession = next;
  const auto observers = state.observers;  // an observer may add or remove observers
  for (const auto& [id, observer] : observers) observer(next);
  return next;
}

IndexedSession NativeTurnCoordinator::mutateSession(const IndexedSession& initial, const std::string& type,
                                                    const std::string& payloadJson) {
  return mutateSession(initial, [&](IndexedSession base) {
    kc::Json fields;
    std::string error;
    if (!kc::parse_json(payloadJson, fields, error)) throw CommandFailure(error);
    if (!fields.is_object()) throw CommandFailure("Invalid serialized session entry payload.");
    return NativeSessionRuntime::appendEntry(std::move(base), type, fields);
  });
}

IndexedSession NativeTurnCoordinator::appendEntryLocked(const IndexedSession& session, const std::string& type,
                                                        const kc::Json& fields) {
  return mutateSession(session, type, kc::write_json(fields));
}

IndexedSession NativeTurnCoordinator::appendMessageLocked(const IndexedSession& session, const kc::Json& message) {
  kc::Json payload = kc::Json::object();
  payload.put("message", message);
  return mutateSession(session, "message", kc::write_json(payload));
}

IndexedSession NativeTurnCoordinator::selectModelLocked(const IndexedSession& session, const ModelSelection& model,
                                                        const std::optional<std::string>& agentDir,
                                                        ModelServices& services) {
  if (!services.checkedReadyModel(model, agentDir, false)) {
    throw CommandFailure("That model is not available in this profile. Choose another model.");
  }
  kc::Json payload = kc::Json::object();
  payload.put("provider", kc::Json::string_value(model.provider));
  payload.put("modelId", kc::Json::string_value(model.modelId));
  return mutateSession(session, "model_change", kc::write_json(payload));
}

}  // namespace velinto::native
