#include "turn_coordinator.hpp"

#include <sys/stat.h>

#include "file_status.hpp"
#include "journal_format.hpp"
#include "session_errors.hpp"
#include "session_runtime.hpp"

namespace velinto::native {

NativeTurnCoordinator& NativeTurnCoordinator::shared() {
  static NativeTurnCoordinator coordinator;
  return coordinator;
}

std::shared_ptr<NativeTurnCoordinator::SessionState> NativeTurnCoordinator::stateFor(const IndexedSession& session) {
  std::lock_guard<std::mutex> guard(lock_);
  auto& slot = sessions_[session.sessionId + "|" + session.file.string()];
  if (!slot) slot = std::make_shared<SessionState>();
  return slot;
}

void NativeTurnCoordinator::notify(SessionState& state, const IndexedSession& session) {
  std::map<int, Observer> observers;
  {
    std::lock_guard<std::mutex> guard(lock_);
    observers = state.observers;
  }
  for (auto& [id, observer] : observers) observer(session);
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

IndexedSession NativeTurnCoordinator::mutate(const IndexedSession& initial,
                                             const std::function<IndexedSession(IndexedSession)>& body) {
  auto state = stateFor(initial);
  std::lock_guard<std::mutex> serial(state->mutation);
  IndexedSession base = initial;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (state->current && state->current->completeBytes >= initial.completeBytes) base = *state->current;
  }
  base = refreshFromDiskIfNeeded(base);
  try {
    IndexedSession next = body(std::move(base));
    {
      std::lock_guard<std::mutex> guard(lock_);
      state->current = next;
    }
    notify(*state, next);
    return next;
  } catch (const CommittedEntryFailure&) {
    std::optional<IndexedSession> reread;
    try {
      reread = NativeSessionStore::index(initial.file);
    } catch (const std::exception&) {
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      state->current = reread;
    }
    throw;
  }
}

IndexedSession NativeTurnCoordinator::mutateSession(const IndexedSession& initial, const std::string& type,
                                                    const std::string& payloadJson) {
  kc::Json fields;
  std::string error;
  if (!kc::parse_json(payloadJson, fields, error) || !fields.is_object()) {
    throw CommandFailure("Invalid serialized session entry payload.");
  }
  return mutate(initial, [&](IndexedSession base) { return NativeSessionRuntime::appendEntry(std::move(base), type, fields); });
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

std::optional<IndexedSession> NativeTurnCoordinator::current(const IndexedSession& session) {
  auto state = stateFor(session);
  std::lock_guard<std::mutex> guard(lock_);
  return state->current;
}

std::shared_ptr<void> NativeTurnCoordinator::observe(const IndexedSession& session, Observer observer) {
  auto state = stateFor(session);
  int id;
  {
    std::lock_guard<std::mutex> guard(lock_);
    id = state->nextObserver++;
    state->observers[id] = std::move(observer);
  }
  return std::shared_ptr<void>(nullptr, [this, state, id](void*) {
    std::lock_guard<std::mutex> guard(lock_);
    state->observers.erase(id);
  });
}

}  // namespace velinto::native
