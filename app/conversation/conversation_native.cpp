// Native turns of the conversation model: the launcher checks that the surface still shows
// a sendable native session, starts the turn on a worker thread through the installed
// NativeTurnRunner, and returns once the user's input is in the journal; the turn's
// callbacks keep the shown journal live, and its completion publishes the outcome, reports
// failures to whoever now shows the journal, refreshes it and clears the turn's records.
#include <thread>

#include "app/command/telemetry.hpp"
#include "app/conversation/admitted_model.hpp"
#include "app/conversation/attachment_preparation.hpp"
#include "app/conversation/conversation_model.hpp"
#include "app/conversation/failure_text.hpp"
#include "app/settings/text.hpp"
#include "base/log.hpp"

namespace velinto::conversation {


// ---------------------------------------------------------------- launch

void ConversationModel::launchNativeTurn(NativeLaunch launch, std::function<void(bool)> done) {
  const int gen = generation();
  const bool shownHere = boundSurface() == launch.surface;
  const auto& indexed = restoredIndexed();
  if (activeTransport() || upgradingToSocket() || !indexed || !shownHere || !sessionId() ||
      *sessionId() != indexed->sessionId || !indexed->complete) {
    if (shownHere) sendError.set("The selected session is not ready. Refresh it before sending.");
    return done(false);
  }
  const native::IndexedSession launchSession = *indexed;
  if (!launchSession.nativeOwned && command::zuzi::hasLiveExternalAgent(launch.surface, launchSession.sessionId)) {
    sendError.set("This Pi session is active elsewhere. Reconnect to it before sending.");
    return done(false);
  }
  std::optional<NativeTurnKey> key;
  if (boundProfile())
    key = NativeTurnKey{boundProfile()->id, NativeScope::make(launch.agentDir, launch.briselBind, launch.quenchetDir),
                        launch.surface, launchSession.sessionId, launchSession.dev, launchSession.ino};
  if (!key || key != currentNativeOwner()) {
    sendError.set("The selected conversation changed. Refresh it before sending.");
    return done(false);
  }
  if (hasNativeWriter(launchSession)) {
    sendError.set("A turn is already running in this session. Wait for it to finish, or stop it first.");
    return done(false);
  }
  nativeTurnFailures.mutate([&](auto& failures) { failures.erase(*key); });
  auto gate = std::make_shared<NativeInputCommitGate>();
  auto task = std::make_shared<NativeTurnTask>();
  const base::Uuid turnId = base::Uuid::v4();
  nativeTurns.mutate([&](auto& turns) { turns[*key] = NativeTurn{turnId, launchSession, task}; });

  // The turn's callbacks may come from any thread; each hands its work to main.
  std::weak_ptr<bool> alive = alive_;
  auto mainGate = gate_;
  auto runner = nativeTurnRunner_;
  NativeTurnRequest request;
  request.session = launchSession;
  request.prompt = launch.prompt;
  request.images = launch.images;
  request.agentDir = launch.agentDir;
  request.briselBind = launch.briselBind;
  request.quenchetDir = launch.quenchetDir;
  request.allowSubagent = true;
  request.admission = launch.admission;
  request.cancel = task->token();
  request.onInputCommitted = [gate, inputGate = nativeInputGate_, runner, launchSession,
                              occurrence = launch.gateOccurrenceId, detail = launch.gateOutcomeDetail] {
    gate->resolve(nullptr);
    if (!occurrence) return;
    std::thread([inputGate, runner, launchSession, occurrence, detail] {
      try {
        inputGate->recordOutcome(*occurrence, "sent", {.detail = detail}, runner->latestSession(launchSession));
      } catch (const std::exception& e) {
        // The record only documents what happened; the turn goes on without it.
        base::log::warn("Could not record the gate outcome of " + *occurrence + ": " + e.what());
      }
    }).detach();
  };
  request.onSessionUpdate = [this, alive, mainGate, key = *key, launch](const native::IndexedSession& update) {
    mainGate->post([this, alive, key, launch, update] {
      if (alive.expired()) return;
      if (auto turn = nativeTurns().find(key); turn != nativeTurns().end() && update.dev == key.dev &&
                                               update.ino == key.ino && update.sessionId == key.session &&
                                               update.completeBytes >= turn->second.indexed.completeBytes)
        nativeTurns.mutate([&](auto& turns) { turns.at(key).indexed = update; });
      if (currentNativeOwner() != key) return;
      if (restoredIndexed() && update.completeBytes < restoredIndexed()->completeBytes) return;
      restoreNativeSession(
          launch.surface, launch.agentDir, launch.briselBind, launch.quenchetDir, nullptr,
          [update, launch] { return loadRestoredProjection(update, launch.workspace, launch.surface, launch.agentDir); },
          [](std::exception_ptr) {});
    });
  };
  request.onThinkingUpdate = [this, alive, mainGate, key = *key](const std::string& text,
                                                                   std::optional<std::int64_t> startedAtMs, bool active) {
    mainGate->post([this, alive, key, text, startedAtMs, active] {
      if (alive.expired()) return;
      liveNativeThinking.mutate([&](auto& thinking) {
        if (active && !text.empty())
          thinking[key] = LiveThinking{text, startedAtMs};
        else
          thinking.erase(key);
      });
    });
  };

  // A hosted model admitted for a journal that records none is written into it first.
  const bool pin = pinsAdmittedModel(launch.admission, journalModelSelection().has_value());
  std::thread([this, alive, mainGate, runner, request = std::move(request), task, gate, key = *key, turnId,
               launchSession, launch, pin]() mutable {
    std::optional<NativeTurnResult> result;
    std::exception_ptr error;
    try {
      if (pin) request.session = pinAdmittedModel(runner->latestSession(request.session), *request.admission, request.agentDir);
      result = runner->runTurn(std::move(request));
    } catch (...) {
      error = std::current_exception();
    }
    mainGate->post([this, alive, task, gate, key, turnId, launchSession, launch, result = std::move(result),
                    error]() mutable {
      task->result = std::move(result);
      task->error = error;
      // The launcher never waits on a turn that has ended.
      if (!task->error) gate->resolve(nullptr);
      if (alive.expired()) {
        gate->resolve(task->error);
        return task->finish();
      }
      completeNativeTurn(key, turnId, task, gate, launchSession, launch);
    });
  }).detach();

  gate->wait([this, alive, mainGate, gen, key = *key, done = std::move(done)](std::exception_ptr failure) {
    mainGate->post([this, alive, gen, key, failure, done] {
      if (alive.expired()) return;
      if (!failure) return done(true);
      bool cancelled = false;
      std::string text;
      try {
        std::rethrow_exception(failure);
      } catch (const NativeTurnFailure& f) {
        cancelled = f.cancelled;
        text = f.what();
      } catch (const std::exception& e) {
        text = e.what();
      }
      if (!cancelled && generation() == gen && currentNativeOwner() == key) sendError.set(text);
      done(false);
    });
  });
}

// ---------------------------------------------------------------- completion

void ConversationModel::refreshAfterTurn(NativeTurnKey key, native::IndexedSession launchSession, NativeLaunch launch,
                                         std::function<void(std::exception_ptr)> done) {
  std::weak_ptr<bool> alive = alive_;
  auto mainGate = gate_;
  std::thread([this, alive, mainGate, key, launchSession, launch, done = std::move(done)] {
    std::optional<native::IndexedSession> fresh;
    std::exception_ptr error;
    try {
      fresh = reindexNativeJournal(launchSession, key);
    } catch (...) {
      error = std::current_exception();
    }
    mainGate->post([this, alive, key, launch, fresh = std::move(fresh), error, done] {
      if (alive.expired()) return;
      if (error) return done(error);
      if (!displaysNativeJournal(key)) return done(nullptr);
      if (currentNativeOwner() == key) {
        restoreNativeSession(
            launch.surface, launch.agentDir, launch.briselBind, launch.quenchetDir, nullptr,
            [indexed = *fresh, launch] {
              return loadRestoredProjection(indexed, launch.workspace, launch.surface, launch.agentDir);
            },
            done);
        return;
      }
      if (!boundSurface()) return done(nullptr);
      base::Uuid workspace = launch.workspace;
      if (projection() && projection()->connected)
        if (auto parsed = base::Uuid::parse(projection()->connected->workspaceId)) workspace = *parsed;
      const base::Uuid surface = *boundSurface();
      const auto agentDir = boundAgentDir();
      restoreNativeSession(
          surface, agentDir, boundBriselBind(), boundQuenchetDir(), nullptr,
          [indexed = *fresh, workspace, surface, agentDir] {
            return loadRestoredProjection(indexed, workspace, surface, agentDir);
          },
          done);
    });
  }).detach();
}

void ConversationModel::completeNativeTurn(NativeTurnKey key, base::Uuid turnId, std::shared_ptr<NativeTurnTask> task,
                                           std::shared_ptr<NativeInputCommitGate> gate,
                                           native::IndexedSession launchSession, NativeLaunch launch) {
  auto cleanup = [this, key, turnId, task] {
    liveNativeThinking.mutate([&](auto& thinking) { thinking.erase(key); });
    if (auto turn = nativeTurns().find(key); turn != nativeTurns().end() && turn->second.id == turnId)
      nativeTurns.mutate([&](auto& turns) { turns.erase(key); });
    task->finish();
  };
  auto markRefreshFailed = [this](const std::string& reasonText) {
    reason.set(reasonText);
    failed.set(true);
    restoredIndexed.set(std::nullopt);
  };
  auto isCancellation = [](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const BindingChanged&) {
      return true;
    } catch (...) {
      return false;
    }
  };

  if (!task->error) {
    const NativeTurnResult& result = *task->result;
    const bool sameJournal =
        result.session.dev == key.dev && result.session.ino == key.ino && result.session.sessionId == key.session;
    if (sameJournal)
      publishCompletion({turnId, key.surface, key.session, TurnOutcome::completed, result.reply});
    if (!displaysNativeJournal(key)) return cleanup();
    auto onRefresh = [this, key, cleanup, markRefreshFailed, isCancellation](std::exception_ptr e) {
      if (e && !isCancellation(e) && displaysNativeJournal(key)) {
        const std::string message = "Could not refresh the session after the turn: " + describe(e);
        if (currentNativeOwner() == key)
          sendError.set(message);
        else
          nativeTurnFailures.mutate([&](auto& failures) { failures[key] = message; });
        markRefreshFailed(message);
      }
      cleanup();
    };
    if (!sameJournal || result.session.completeBytes < launchSession.completeBytes)
      return onRefresh(std::make_exception_ptr(CommandFailure("The completed turn returned a different session journal.")));
    return refreshAfterTurn(key, launchSession, launch, onRefresh);
  }

  bool committed = false, cancelled = false;
  std::string causeText = describe(task->error);
  try {
    std::rethrow_exception(task->error);
  } catch (const NativeTurnFailure& f) {
    committed = f.inputCommitted;
    cancelled = f.cancelled;
  } catch (...) {
  }
  gate->resolve(committed ? nullptr : task->error);
  if (committed)
    publishCompletion({turnId, key.surface, key.session, cancelled ? TurnOutcome::cancelled : TurnOutcome::failed,
                       std::nullopt});
  std::optional<std::string> failedText;
  if (committed && !cancelled) failedText = "A turn failed: " + causeText;
  if (failedText) {
    if (currentNativeOwner() == key)
      sendError.set(*failedText);
    else
      nativeTurnFailures.mutate([&](auto& failures) { failures[key] = *failedText; });
  }
  if (!displaysNativeJournal(key)) return cleanup();
  refreshAfterTurn(key, launchSession, launch,
                   [this, key, failedText, causeText, cleanup, markRefreshFailed, isCancellation](std::exception_ptr e) {
                     if (e && !isCancellation(e) && displaysNativeJournal(key)) {
                       const std::string refreshText =
                           "Could not refresh the session after the turn: " + describe(e);
                       const std::string turnText = failedText ? *failedText : "The turn was stopped: " + causeText;
                       const std::string joined = turnText + "\n" + refreshText;
                       if (currentNativeOwner() == key) {
                         if (failedText) sendError.set(*failedText);
                         markRefreshFailed(joined);
                       } else {
                         nativeTurnFailures.mutate([&](auto& failures) { failures[key] = joined; });
                         markRefreshFailed(refreshText);
                       }
                     }
                     cleanup();
                   });
}

// ---------------------------------------------------------------- settle and submit

void ConversationModel::settleFinishingNativeWriters(const native::IndexedSession& matching,
                                                     std::function<void()> done) {
  std::vector<std::pair<NativeTurnKey, NativeTurn>> writers;
  for (const auto& [key, turn] : nativeTurns())
    if (key.dev == matching.dev && key.ino == matching.ino && turn.task) writers.emplace_back(key, turn);
  auto remaining = std::make_shared<std::size_t>(writers.size());
  if (writers.empty()) return done();
  std::weak_ptr<bool> alive = alive_;
  for (auto& [key, turn] : writers)
    turn.task->whenFinished([this, alive, key, id = turn.id, remaining, done] {
      if (alive.expired()) return;
      // Whichever cleanup comes first removes the entry; a newer turn under the key stays.
      if (auto it = nativeTurns().find(key); it != nativeTurns().end() && it->second.id == id)
        nativeTurns.mutate([&](auto& turns) { turns.erase(key); });
      if (--*remaining == 0) done();
    });
}

}  // namespace velinto::conversation
