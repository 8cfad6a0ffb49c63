// Native restore of the conversation model: a surface shows a session from its journal
// when a native turn of this model writes it or its Pi socket is not there. Journal
// reading runs on a background thread; every result is applied on main only while its
// binding is current, and an older state of a journal never replaces a newer one.
#include <thread>

#include "app/command/telemetry.hpp"
#include "app/conversation/conversation_model.hpp"
#include "app/conversation/failure_text.hpp"
#include "app/conversation/native_restore.hpp"
#include "app/native/runtime/model_state.hpp"
#include "app/settings/text.hpp"

namespace velinto::conversation {

native::IndexedSession ConversationModel::reindexNativeJournal(const native::IndexedSession& indexed,
                                                               const NativeTurnKey& owner) {
  auto fresh = native::NativeSessionStore::index(indexed.file);
  if (fresh.dev != owner.dev || fresh.ino != owner.ino || fresh.sessionId != owner.session ||
      fresh.completeBytes < indexed.completeBytes)
    throw CommandFailure("The session journal changed on disk: " + indexed.file.string() + ".");
  return fresh;
}

void ConversationModel::restoreForLoad(std::shared_ptr<SocketPhase> phase,
                                       std::optional<std::pair<NativeTurnKey, native::IndexedSession>> liveTurn,
                                       std::optional<std::string> briselBind, std::optional<std::string> quenchetDir) {
  const int gen = phase->gen;
  std::weak_ptr<bool> alive = alive_;
  auto failedRestore = [this, phase, gen](const std::string& session, std::exception_ptr error) {
    stop(gen, "Could not restore native session " + session + ": " + describe(error), true, phase->task);
    phase->end();
  };
  if (liveTurn) {
    // A native turn of this model writes the session: show its journal as it stands.
    auto [key, indexed] = std::move(*liveTurn);
    auto gate = gate_;
    std::thread([this, gate, alive, phase, key, indexed, briselBind, quenchetDir, failedRestore]() mutable {
      std::optional<native::IndexedSession> fresh;
      std::exception_ptr error;
      try {
        fresh = reindexNativeJournal(indexed, key);
      } catch (...) {
        error = std::current_exception();
      }
      gate->post([this, alive, phase, key, fresh = std::move(fresh), error, briselBind, quenchetDir,
                  failedRestore]() mutable {
        if (alive.expired()) return;
        if (error) return failedRestore(key.session, error);
        if (generation() != phase->gen || phase->task->cancelled()) return phase->end();
        const base::Uuid workspace = phase->workspace, surface = phase->surface;
        const auto agentDir = phase->agentDir;
        restoreNativeSession(
            surface, agentDir, briselBind, quenchetDir, phase->task,
            [indexed = std::move(*fresh), workspace, surface, agentDir] {
              return loadRestoredProjection(indexed, workspace, surface, agentDir);
            },
            [this, phase, key, failedRestore](std::exception_ptr e) {
              if (e) return failedRestore(key.session, e);
              socketPhase(phase);
            });
      });
    }).detach();
    return;
  }
  if (phase->nativeSessionId && !phase->nativeSessionId->empty() && !std::filesystem::exists(phase->socketPath)) {
    const std::string session = *phase->nativeSessionId;
    loadNativeSession(phase->workspace, phase->surface, session, phase->nativeSessionFile, phase->agentDir, briselBind,
                      quenchetDir, phase->task, [this, phase, session, failedRestore](std::exception_ptr e) {
                        if (e) return failedRestore(session, e);
                        socketPhase(phase);
                      });
    return;
  }
  socketPhase(std::move(phase));
}

void ConversationModel::loadNativeSession(const base::Uuid& workspace, const base::Uuid& surface,
                                          const std::string& session, const std::optional<std::string>& file,
                                          const std::optional<std::string>& agentDir,
                                          const std::optional<std::string>& briselBind,
                                          const std::optional<std::string>& quenchetDir, const TaskRef& task,
                                          Done done) {
  restoreNativeSession(
      surface, agentDir, briselBind, quenchetDir, task,
      [workspace, surface, session, file, agentDir] {
        return loadRestoredProjection(locateAndIndex(session, file, agentDir), workspace, surface, agentDir);
      },
      std::move(done));
}

void ConversationModel::restoreNativeSession(const base::Uuid& surface, const std::optional<std::string>& agentDir,
                                             const std::optional<std::string>& briselBind,
                                             const std::optional<std::string>& quenchetDir, const TaskRef& task,
                                             std::function<RestoredSession()> prepare, Done done) {
  const int gen = generation();
  const auto transport = activeTransport();
  std::weak_ptr<bool> alive = alive_;
  auto gate = gate_;
  std::thread([this, gate, alive, gen, transport, task, surface, agentDir, briselBind, quenchetDir,
               prepare = std::move(prepare), done = std::move(done)]() mutable {
    std::optional<RestoredSession> restored;
    bool external = false;
    std::exception_ptr error;
    try {
      if (task && task->cancelled()) throw BindingChanged();
      restored = prepare();
      external = !restored->indexed.nativeOwned &&
                 command::zuzi::hasLiveExternalAgent(surface, restored->indexed.sessionId);
    } catch (...) {
      error = std::current_exception();
    }
    gate->post([this, alive, gen, transport, task, surface, agentDir, briselBind, quenchetDir,
                restored = std::move(restored), external, error, done = std::move(done)]() mutable {
      if (alive.expired()) return;
      if (error) return done(error);
      if ((task && task->cancelled()) || generation() != gen || activeTransport() != transport || activeTransport() ||
          (boundSurface() && *boundSurface() != surface))
        return done(std::make_exception_ptr(BindingChanged()));
      const auto& shown = restoredIndexed();
      if (shown && shown->dev == restored->indexed.dev && shown->ino == restored->indexed.ino &&
          shown->completeBytes > restored->indexed.completeBytes)
        return done(nullptr);  // an older state of the journal shown
      applyNativeRestoration(std::move(*restored), external, surface, agentDir, briselBind, quenchetDir);
      done(nullptr);
    });
  }).detach();
}

void ConversationModel::applyNativeRestoration(RestoredSession restored, bool external, const base::Uuid& surface,
                                               const std::optional<std::string>& agentDir,
                                               const std::optional<std::string>& briselBind,
                                               const std::optional<std::string>& quenchetDir) {
  const native::IndexedSession& indexed = restored.indexed;
  ConversationProjection& p = *restored.projection;
  sessionId.set(indexed.sessionId);
  surfaceSessions.mutate([&](auto& sessions) { sessions[surface] = indexed.sessionId; });
  restoredIndexed.set(indexed);
  restoredSurfaceHasExternalAgent.set(external);
  if (p.liveWork != liveWork()) {
    liveWork.set(p.liveWork);
    workUpdate.set(workUpdate() + 1);
  }
  routedInputs.set(p.routedInputs);
  managedWorkers.set({});
  projection.set(restored.projection);
  changed_.emit(ModelField::navigationEntries);
  if (indexed.isTailOnly && !p.currentModel) {
    scheduleTailModelLookup(indexed, agentDir);
  } else if (tailHydrationTask) {
    tailHydrationTask->cancel();
    tailHydrationTask.reset();
  }
  failed.set(false);
  if (boundProfile()) {
    NativeTurnKey key{boundProfile()->id, NativeScope::make(agentDir, briselBind, quenchetDir), surface,
                      indexed.sessionId, indexed.dev, indexed.ino};
    if (auto stored = nativeTurnFailures().find(key); stored != nativeTurnFailures().end()) {
      const std::string text = stored->second;
      nativeTurnFailures.mutate([&](auto& failures) { failures.erase(key); });
      reason.set(text);
      failed.set(true);
      return;
    }
  }
  if (indexed.complete) {
    reason.set(restoredSurfaceHasExternalAgent()
                   ? std::optional<std::string>("Pi session " + indexed.sessionId +
                                                " is running externally without a live socket.")
                   : std::nullopt);
  } else {
    reason.set("Session " + indexed.sessionId + " has an incomplete trailing append at byte " +
               std::to_string(indexed.completeBytes) + ".");
  }
}

void ConversationModel::scheduleTailModelLookup(const native::IndexedSession& indexed,
                                                const std::optional<std::string>& agentDir) {
  if (tailHydrationTask) tailHydrationTask->cancel();
  auto task = std::make_shared<ModelTask>();
  tailHydrationTask = task;
  const int gen = generation();
  const auto dev = indexed.dev;
  const auto ino = indexed.ino;
  const std::string file = indexed.file.string();
  std::weak_ptr<bool> alive = alive_;
  auto gate = gate_;
  std::thread([this, gate, alive, task, gen, dev, ino, file, agentDir] {
    std::optional<std::string> frame;
    if (!task->cancelled()) {
      try {
        frame = native::NativeSessionRuntime::findLatestModelState(file, agentDir);
      } catch (...) {
      }
    }
    gate->post([this, alive, task, gen, dev, ino, frame = std::move(frame)] {
      if (alive.expired() || task->cancelled() || !frame || generation() != gen) return;
      const auto& shown = restoredIndexed();
      if (!shown || shown->dev != dev || shown->ino != ino || !projection() || projection()->currentModel) return;
      auto copy = std::make_shared<ConversationProjection>(*projection());
      copy->consume(*frame);
      projection.set(copy);
    });
  }).detach();
}

bool ConversationModel::displaysNativeJournal(const NativeTurnKey& owner) const {
  if (upgradingToSocket()) return false;
  const auto current = currentNativeOwner();
  if (!current || current->profile != owner.profile || !(current->scope == owner.scope)) return false;
  const auto& indexed = restoredIndexed();
  if (!indexed) return false;
  return owner.dev == indexed->dev && owner.ino == indexed->ino && owner.session == indexed->sessionId;
}

// ---------------------------------------------------------------- missing socket

void ConversationModel::describeMissingSocket(std::shared_ptr<SocketPhase> phase) {
  const auto given = phase->nativeSessionId;
  const base::Uuid workspace = phase->workspace, surface = phase->surface;
  const auto agentDir = phase->agentDir;
  std::weak_ptr<bool> alive = alive_;
  auto gate = gate_;
  std::thread([this, gate, alive, phase, given, workspace, surface, agentDir] {
    std::optional<std::string> session;
    std::exception_ptr error;
    try {
      session = given ? given : boardInventorySessionId(workspace, surface, agentDir);
    } catch (...) {
      error = std::current_exception();
    }
    gate->post([this, alive, phase, session, error] {
      if (alive.expired()) return;
      const int gen = phase->gen;
      if (error) {
        stop(gen, describe(error), true, phase->task);
        return phase->end();
      }
      if (generation() != gen || phase->task->cancelled()) return phase->end();
      if (!session) {
        stop(gen, "No Pi session is active on this surface.", false, phase->task);
        return phase->end();
      }
      if (projection()) {
        stop(gen, "Pi session " + *session + " has no live conversation socket.", false, phase->task);
        return phase->end();
      }
      upgradingToSocket.set(false);
      loadNativeSession(phase->workspace, phase->surface, *session, phase->nativeSessionFile, phase->agentDir,
                        boundBriselBind(), boundQuenchetDir(), phase->task, [this, phase](std::exception_ptr e) {
                          if (e) stop(phase->gen, describe(e), true, phase->task);
                          phase->end();
                        });
    });
  }).detach();
}

}  // namespace velinto::conversation
