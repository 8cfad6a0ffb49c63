// Surface binding of the conversation model: `load` ties the model to one surface's
// backend, and its socket phase keeps a Pi conversation socket attached (waiting for a
// native writer or a socket file, reconnecting with back-off) for as long as the binding
// lives. Every step after a wait first checks that its binding is still the current one.
#include <sys/stat.h>

#include "app/conversation/conversation_model.hpp"
#include "app/conversation/failure_text.hpp"
#include "app/settings/text.hpp"

namespace velinto::conversation {

namespace {

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string standardized(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

std::optional<std::string> ConversationModel::routedNoticeText(const std::optional<std::string>& disposition) {
  if (!disposition) return std::nullopt;
  const std::string& d = *disposition;
  if (d == "queue_todo") return "Added to Todo";
  if (d == "edit_todo") return "Updated Todo";
  if (d == "follow_up" || d == "followUp") return "Queued for after current turn";
  if (d == "interrupt_now") return "Interrupted and started now";
  if (d == "answer_question") return "Answering on the side";
  if (d == "show_work") return "Displayed current tasks";
  if (d == "steer") return "Steering current turn";
  return std::nullopt;
}

void ConversationModel::stop(int gen, const std::string& text, bool isFailure, const TaskRef& task) {
  if (gen != generation() || (task && task->cancelled())) return;
  upgradingToSocket.set(false);
  reason.set(text);
  failed.set(isFailure);
}

void ConversationModel::sleepThen(const TaskRef& task, std::chrono::milliseconds delay, std::function<void()> then) {
  // A cancelled task ends the sleep early; the check after it notices the cancellation.
  auto registration = std::make_shared<base::CancelToken::Registration>();
  std::weak_ptr<bool> alive = alive_;
  auto timer = timers_.after(scaled(delay), [alive, registration, then = std::move(then)](bool) mutable {
    if (alive.expired()) return;
    registration->reset();
    then();
  });
  if (task) *registration = task->token().on_cancel([timer] { timer->cancel(); });
}

// ---------------------------------------------------------------- load


void ConversationModel::load(LoadRequest request, TaskRef task, std::function<void()> finished) {
  if (!task) task = std::make_shared<ModelTask>();
  // 1-2: the previous binding's background work and external session.
  if (preparingAttachments()) preparingAttachments()->cancel();
  for (TaskRef* held : {&tailHydrationTask, &importedWorkersTask}) {
    if (*held) (*held)->cancel();
    held->reset();
  }
  if (enrichmentTask()) enrichmentTask()->cancel();
  enrichmentTask.set(nullptr);
  activeExternalRuntime.set(nullptr);
  externalSubId.set(std::nullopt);
  externalControl.set(std::nullopt);
  externalLiveThinking.set({});
  // 3-5
  generation.set(generation() + 1);
  const int gen = generation();
  failPendingWaiters("Switched surface.");
  activeTransport.set(nullptr);
  upgradingToSocket.set(false);
  loadingEarlier.set(false);
  historyError.set(std::nullopt);
  historyNotice.set(std::nullopt);
  historyAnchor.set(std::nullopt);
  navigationRevision.set(-1);
  projectedWorkUpdate.set(0);
  wasStreamBusy.set(false);
  // 6-8: the engine scope.
  const NativeScope scope = NativeScope::make(request.agentDir, request.briselBind, request.quenchetDir);
  const bool scopeUnchanged = boundProfile() && *boundProfile() == request.profile && boundProfileEpoch() &&
                              *boundProfileEpoch() == request.profileEpoch &&
                              NativeScope::make(boundAgentDir(), boundBriselBind(), boundQuenchetDir()) == scope;
  boundProfile.set(request.profile);
  boundProfileEpoch.set(request.profileEpoch);
  boundAgentDir.set(request.agentDir);
  boundBriselBind.set(request.briselBind);
  boundQuenchetDir.set(request.quenchetDir);
  // 9-11: whether the conversation shown so far still belongs to this binding.
  const bool fileChanged = request.nativeSessionFile &&
                           !(restoredIndexed() && standardized(restoredIndexed()->file.string()) ==
                                                      standardized(*request.nativeSessionFile));
  const bool sessionChanged = request.nativeSessionId && sessionId() &&
                              settings::lower(*request.nativeSessionId) != settings::lower(*sessionId());
  if (boundSurface() != request.surface || fileChanged || sessionChanged || !scopeUnchanged) {
    boundSurface.set(request.surface);
    restoredIndexed.set(std::nullopt);
    restoredSurfaceHasExternalAgent.set(false);
    streamEnrichmentBox->clear();
    lastEnrichedBinding.reset();
    projection.set(nullptr);
    sessionId.set(std::nullopt);
    sendError.set(std::nullopt);
    if (routedNoticeTask()) routedNoticeTask()->cancel();
    routedNoticeTask.set(nullptr);
    routedNotice.set(std::nullopt);
    jumpTargetId.set(std::nullopt);
    highlightedTurnId.set(std::nullopt);
    changed_.emit(ModelField::navigationEntries);
    lastLocalSubmission.set(std::nullopt);
    liveWork.set(std::nullopt);
    routedInputs.set({});
    managedWorkers.set({});
    visibleLimit.set(30);
    monitor.set(std::nullopt);
  }
  // 12-13
  reason.set(std::nullopt);
  failed.set(false);
  auto phase = std::make_shared<SocketPhase>();
  phase->finished = std::move(finished);
  if (!request.workspace || !request.surface) return phase->end();
  // 15: a journal without a session id cannot be told apart from another.
  if (request.nativeSessionFile && (!request.nativeSessionId || request.nativeSessionId->empty())) {
    stop(gen, "The selected native session file has no session identity.", true, task);
    return phase->end();
  }
  // 16: the socket location, and a native turn of this model writing the surface's session.
  const Environment environment = request.environment ? *request.environment : ConversationTransport::processEnvironment();
  phase->gen = gen;
  phase->task = task;
  phase->workspace = *request.workspace;
  phase->surface = *request.surface;
  phase->agentDir = request.agentDir;
  phase->nativeSessionId = request.nativeSessionId;
  phase->nativeSessionFile = request.nativeSessionFile;
  phase->environment = request.environment;
  phase->socketPath = ConversationTransport::socketURL(request.surface->str(), request.agentDir, environment);
  std::optional<std::pair<NativeTurnKey, native::IndexedSession>> liveTurn;
  for (const auto& [key, turn] : nativeTurns()) {
    if (key.profile != request.profile.id || !(key.scope == scope) || key.surface != *request.surface) continue;
    if (request.nativeSessionId && settings::lower(key.session) != settings::lower(*request.nativeSessionId)) continue;
    if (request.nativeSessionFile &&
        standardized(turn.indexed.file.string()) != standardized(*request.nativeSessionFile))
      continue;
    liveTurn.emplace(key, turn.indexed);
    break;
  }
  phase->liveNativeTurn = liveTurn.has_value();
  // 17: restore first where a native turn writes the session or its socket is missing.
  restoreForLoad(phase, liveTurn, request.briselBind, request.quenchetDir);
}

void ConversationModel::socketPhase(std::shared_ptr<SocketPhase> phase) {
  auto current = [this, phase] { return generation() == phase->gen && !phase->task->cancelled(); };
  auto writerBusy = [this] { return restoredIndexed() && hasNativeWriter(*restoredIndexed()); };
  if (!restoredIndexed()) return connectAttempt(phase);

  // Writer wait, socket wait, writer wait: each polls every 350 ms.
  auto afterSecondWriterWait = [this, phase, current] {
    if (!fileExists(phase->socketPath) || !current()) return phase->end();
    connectAttempt(phase);
  };
  auto writerWait = std::make_shared<std::function<void(std::function<void()>)>>();
  *writerWait = [this, phase, current, writerBusy, writerWait](std::function<void()> then) {
    if (!writerBusy()) return then();
    sleepThen(phase->task, kPollInterval, [phase, current, writerWait, then] {
      if (!current()) return phase->end();
      (*writerWait)(then);
    });
  };
  auto socketWait = std::make_shared<std::function<void()>>();
  *socketWait = [this, phase, current, writerBusy, socketWait, writerWait, afterSecondWriterWait] {
    sleepThen(phase->task, kPollInterval, [this, phase, current, writerBusy, socketWait, writerWait,
                                           afterSecondWriterWait] {
      if (!current()) return phase->end();
      if (fileExists(phase->socketPath) && (!restoredIndexed() || !writerBusy()))
        return (*writerWait)(afterSecondWriterWait);
      if (++phase->polls >= kSocketWaitPolls) return (*writerWait)(afterSecondWriterWait);
      (*socketWait)();
    });
  };
  (*writerWait)([this, phase, socketWait, writerWait, afterSecondWriterWait] {
    const bool wantsSocketWait = !phase->liveNativeTurn && phase->nativeSessionId && !phase->nativeSessionId->empty() &&
                                 !fileExists(phase->socketPath);
    if (!wantsSocketWait) return (*writerWait)(afterSecondWriterWait);
    phase->polls = 0;
    (*socketWait)();
  });
}

void ConversationModel::connectAttempt(std::shared_ptr<SocketPhase> phase) {
  if (generation() != phase->gen || phase->task->cancelled()) return phase->end();
  upgradingToSocket.set(true);
  navigationRevision.set(-1);
  projectedWorkUpdate.set(0);
  auto transport = ConversationTransport::create();
  StreamRequest stream;
  stream.transport = transport;
  stream.surface = phase->surface;
  stream.agentDir = phase->agentDir;
  stream.expected = {phase->workspace.str_upper(), phase->surface.str_upper(), kProtocolVersion};
  if (const auto& p = projection()) {
    if (p->phase.kind == ConversationProjection::Phase::Kind::live && p->historyPaging && !p->historyBefore)
      stream.historyBefore = "";
    else
      stream.historyBefore = p->historyFirst ? p->historyFirst : p->historyBefore;
  }
  stream.sessionId = sessionId();
  stream.enrichmentBox = streamEnrichmentBox;
  stream.environment = phase->environment;
  std::weak_ptr<bool> alive = alive_;
  const int gen = phase->gen;
  const base::Uuid surface = phase->surface;
  const TaskRef task = phase->task;
  reduceStream(
      std::move(stream), gate_, task->token(),
      [this, alive, gen, transport, surface, task](std::shared_ptr<ConversationProjection> p,
                                                  std::vector<CompletedTurnEvent> events) {
        if (alive.expired()) return false;
        return applySocketProjection(gen, transport, surface, task, std::move(p), std::move(events));
      },
      [this, alive, phase](std::optional<StreamEnd> end, std::exception_ptr error) {
        if (alive.expired()) return;
        streamEnded(phase, std::move(end), error);
      });
}

void ConversationModel::streamEnded(std::shared_ptr<SocketPhase> phase, std::optional<StreamEnd> end,
                                    std::exception_ptr error) {
  const int gen = phase->gen;
  const bool current = generation() == gen;
  auto retry = [this, phase](std::chrono::milliseconds delay, int nextAttempt) {
    sleepThen(phase->task, delay, [this, phase, nextAttempt] {
      if (generation() != phase->gen || phase->task->cancelled()) return phase->end();
      phase->attempt = nextAttempt;
      connectAttempt(phase);
    });
  };
  if (end) {
    if (current) {
      activeTransport.set(nullptr);
      failPendingWaiters(end->kind == StreamEnd::Kind::fatal ? end->text : "The Pi conversation socket closed.");
    }
    if (generation() != gen) return phase->end();
    if (end->kind == StreamEnd::Kind::fatal) {
      stop(gen, end->text, true, phase->task);
      return phase->end();
    }
    stop(gen, end->text, false, phase->task);
    if (!end->reconnect) return phase->end();
    const int delayIndex = end->reachedLive ? 0 : phase->attempt;
    if (delayIndex <= 3) return retry(kBackoff[static_cast<std::size_t>(delayIndex)], delayIndex + 1);
    if (reason() && reason()->size() >= std::string("reconnecting…").size() &&
        reason()->compare(reason()->size() - std::string("reconnecting…").size(), std::string::npos,
                          "reconnecting…") == 0)
      stop(gen, "Pi closed the conversation socket.", false, phase->task);
    return phase->end();
  }
  // The stream threw.
  if (current) {
    activeTransport.set(nullptr);
    failPendingWaiters(describe(error));
  }
  if (generation() != gen) return phase->end();
  try {
    std::rethrow_exception(error);
  } catch (const TransportCancelled&) {
    return phase->end();
  } catch (const TransportFailure& failure) {
    if (failure.kind() == TransportFailure::Kind::missingSocket) {
      if (phase->attempt <= 3) {
        if (projection()) stop(gen, "Waiting for Pi to reopen this surface's conversation socket…", false, phase->task);
        return retry(kBackoff[static_cast<std::size_t>(phase->attempt)], phase->attempt + 1);
      }
      const Environment environment =
          phase->environment ? *phase->environment : ConversationTransport::processEnvironment();
      if (auto status = ConversationTransport::statusFailureReason(phase->surface.str(), phase->agentDir, environment)) {
        stop(gen, *status, true, phase->task);
        return phase->end();
      }
      return describeMissingSocket(phase);
    }
    stop(gen, failure.what(), true, phase->task);
  } catch (const std::exception& other) {
    stop(gen, other.what(), true, phase->task);
  }
  phase->end();
}

// ---------------------------------------------------------------- socket projections

void ConversationModel::resetForNewSession() {
  if (preparingAttachments()) preparingAttachments()->cancel();
  streamEnrichmentBox->clear();
  lastEnrichedBinding.reset();
  wasStreamBusy.set(false);
  if (routedNoticeTask()) routedNoticeTask()->cancel();
  routedNoticeTask.set(nullptr);
  routedNotice.set(std::nullopt);
  lastLocalSubmission.set(std::nullopt);
  liveWork.set(std::nullopt);
  routedInputs.set({});
  managedWorkers.set({});
  navigationRevision.set(-1);
  loadingEarlier.set(false);
  historyError.set(std::nullopt);
  historyNotice.set(std::nullopt);
  visibleLimit.set(30);
  jumpTargetId.set(std::nullopt);
  highlightedTurnId.set(std::nullopt);
}

bool ConversationModel::applySocketProjection(int gen, const std::shared_ptr<ConversationTransport>& transport,
                                              const base::Uuid& surface, const TaskRef& task,
                                              std::shared_ptr<ConversationProjection> incoming,
                                              std::vector<CompletedTurnEvent> events) {
  using Kind = ConversationProjection::Phase::Kind;
  if (generation() != gen || (task && task->cancelled())) return false;
  ConversationProjection& p = *incoming;
  for (auto& event : events) publishCompletion(std::move(event));
  upgradingToSocket.set(false);
  activeTransport.set(transport);
  restoredIndexed.set(std::nullopt);

  bool sessionChanged = false;
  if (p.sessionId) {
    const bool same = sessionId() && settings::lower(*sessionId()) == settings::lower(*p.sessionId);
    surfaceSessions.mutate([&](auto& sessions) { sessions[surface] = *p.sessionId; });
    if (!same) {
      resetForNewSession();
      sessionId.set(p.sessionId);
      changed_.emit(ModelField::navigationEntries);
      sessionChanged = true;
    }
  }
  if (p.monitor != monitor()) monitor.set(p.monitor);
  const auto branchOf = [](const std::optional<LiveWork>& work) {
    return work ? work->branch : std::optional<std::string>();
  };
  if (!sameText(branchOf(p.liveWork), branchOf(liveWork())) && preparingAttachments())
    preparingAttachments()->cancel();

  const auto& shown = projection();
  bool skipToResults = false;
  if (p.phase.kind == Kind::closed) {
    activeTransport.set(nullptr);
    skipToResults = true;
  } else if (p.phase.kind == Kind::syncing && shown && shown->phase.kind == Kind::live && !sessionChanged) {
    // A live session resynchronising after a reconnect keeps its transcript on screen.
    if (preparingAttachments()) preparingAttachments()->cancel();
    activeTransport.set(nullptr);
    historyError.set(std::nullopt);
    historyNotice.set(std::nullopt);
    skipToResults = true;
  }
  if (!skipToResults) {
    if (p.navigationRevision != navigationRevision()) {
      navigationRevision.set(p.navigationRevision);
      changed_.emit(ModelField::navigationEntries);
    }
    if (p.liveWork != liveWork()) liveWork.set(p.liveWork);
    bool workChanged = false;
    if (p.workUpdate != projectedWorkUpdate()) {
      projectedWorkUpdate.set(p.workUpdate);
      workUpdate.set(workUpdate() + 1);
      workChanged = true;
    }
    routedInputs.set(p.routedInputs);
    managedWorkers.set(p.managedWorkers);
    bool endedLive = false;
    if (wasStreamBusy() && !p.busy) {
      wasStreamBusy.set(false);
      endedLive = p.phase.kind == Kind::live;
    } else if (!wasStreamBusy() && p.busy) {
      wasStreamBusy.set(true);
    }
    (void)workChanged;
    (void)endedLive;  // a refresh of the journal enrichment is due (enrichment not built yet)
    projection.set(incoming);
  }
  // Answers to requests, each delivered once.
  std::vector<CommandResult> results = std::move(p.pendingResults);
  p.pendingResults.clear();
  std::vector<std::pair<std::string, MediaPreview>> media = std::move(p.pendingMedia);
  p.pendingMedia.clear();
  deliverResults(std::move(results));
  deliverMedia(std::move(media));

  if (generation() != gen) return true;  // a waiter re-bound the model
  if (p.phase.kind == Kind::live) {
    reason.set(std::nullopt);
    failed.set(false);
  } else if (p.phase.kind == Kind::syncing && projection() && projection()->phase.kind == Kind::live) {
    reason.set("Reconnecting to Pi…");
  }
  return true;
}

}  // namespace velinto::conversation

