#include "app/conversation/conversation_model.hpp"

#include <algorithm>

#include "app/settings/keychain.hpp"
#include "app/settings/text.hpp"

namespace velinto::conversation {

namespace {

std::string upperUuid() {
  std::string text = base::Uuid::v4().str();
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// ---------------------------------------------------------------- small types

NativeScope NativeScope::make(const std::optional<std::string>& agentDir, const std::optional<std::string>& briselBind,
                              const std::optional<std::string>& quenchetDir) {
  NativeScope scope;
  scope.agentDir = settings::VelintoKeychain::canonicalAgentDir(agentDir).string();
  scope.explicitAgentDir = agentDir && !agentDir->empty();
  scope.briselBind = briselBind;
  scope.quenchetDir = quenchetDir;
  return scope;
}

void NativeInputCommitGate::resolve(std::exception_ptr result) {
  Waiter waiter;
  {
    std::lock_guard lock(lock_);
    if (settled_) return;
    settled_ = true;
    result_ = result;
    waiter = std::move(waiter_);
  }
  if (waiter) waiter(result);
}

void NativeInputCommitGate::wait(Waiter waiter) {
  std::exception_ptr result;
  {
    std::lock_guard lock(lock_);
    if (!settled_) {
      waiter_ = std::move(waiter);
      return;
    }
    result = result_;
  }
  waiter(result);
}

// ---------------------------------------------------------------- the model

ConversationModel::ConversationModel(base::Executor& main, MainTimers& timers)
    : main_(main), gate_(std::make_shared<MainGate>(main)), timers_(timers) {
  setNativeTurnRunner(nativeTurnRunner_);
}

ConversationModel::~ConversationModel() {
  gate_->close();
  *alive_ = false;
  if (routedNoticeTask()) routedNoticeTask()->cancel();
}

std::chrono::milliseconds ConversationModel::scaled(std::chrono::milliseconds d) const {
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * timeScale_));
}

const std::vector<NavigationEntry>& ConversationModel::navigationEntries() const {
  static const std::vector<NavigationEntry> none;
  return projection() ? projection()->navigationEntries : none;
}

// ---- derived state ----

bool ConversationModel::isConnected() const {
  const auto& p = projection();
  return activeTransport() && p && p->connected && p->phase.kind == ConversationProjection::Phase::Kind::live;
}

bool ConversationModel::isNativeReady() const {
  const auto& p = projection();
  const auto& indexed = restoredIndexed();
  return !activeExternalRuntime() && !activeTransport() && !upgradingToSocket() && indexed && indexed->complete && p &&
         p->connected && (indexed->nativeOwned || !restoredSurfaceHasExternalAgent());
}

bool ConversationModel::isExternalReady() const {
  const auto& control = externalControl();
  return activeExternalRuntime() && control && (control->connected || control->activeInZUzi) && projection() &&
         projection()->connected;
}

bool ConversationModel::isBound(const base::Uuid& surface) const { return boundSurface() == surface; }

bool ConversationModel::isConnected(const base::Uuid& surface) const { return isConnected() && isBound(surface); }

bool ConversationModel::isReadyForInput(const base::Uuid& surface) const {
  return (isConnected() || isNativeReady() || isExternalReady()) && isBound(surface);
}

bool ConversationModel::isBound(const base::Uuid& surface, const OrganizationProfile& profile,
                                std::int64_t epoch) const {
  return boundSurface() == surface && boundProfile() && *boundProfile() == profile && boundProfileEpoch() &&
         *boundProfileEpoch() == epoch;
}

bool ConversationModel::busy() const {
  if (projection() && projection()->busy) return true;
  if (nativeBusy()) return true;
  return externalControl() && externalControl()->busy;
}

bool ConversationModel::nativeBusy() const {
  auto owner = currentNativeOwner();
  return owner && nativeTurns().count(*owner) > 0;
}

bool ConversationModel::connectionFinished() const {
  if (projection() && projection()->phase.kind == ConversationProjection::Phase::Kind::closed) return true;
  return failed();
}

bool ConversationModel::canLoadRestoredEarlier() const {
  return !activeExternalRuntime() && !activeTransport() && restoredIndexed() && projection() &&
         projection()->historyBefore;
}

bool ConversationModel::showsNativeModelInventory() const {
  return !activeExternalRuntime() && !activeTransport() && !upgradingToSocket() && !restoredSurfaceHasExternalAgent();
}

bool ConversationModel::hasNativeWriter(const native::IndexedSession& journal) const {
  for (const auto& [key, turn] : nativeTurns())
    if (key.dev == journal.dev && key.ino == journal.ino) return true;
  return false;
}

std::optional<NativeTurnKey> ConversationModel::currentNativeOwner() const {
  if (activeExternalRuntime() || activeTransport()) return std::nullopt;
  const auto& indexed = restoredIndexed();
  if (!boundSurface() || !indexed || !sessionId() || !boundProfile()) return std::nullopt;
  if (*sessionId() != indexed->sessionId) return std::nullopt;
  NativeTurnKey key;
  key.profile = boundProfile()->id;
  key.scope = NativeScope::make(boundAgentDir(), boundBriselBind(), boundQuenchetDir());
  key.surface = *boundSurface();
  key.session = indexed->sessionId;
  key.dev = indexed->dev;
  key.ino = indexed->ino;
  return key;
}

std::string ConversationModel::liveThinkingText() const {
  if (activeExternalRuntime()) return externalLiveThinking().text;
  if (auto owner = currentNativeOwner()) {
    auto it = liveNativeThinking().find(*owner);
    if (it != liveNativeThinking().end() && !it->second.text.empty()) return it->second.text;
  }
  return projection() ? projection()->liveThinkingText() : std::string();
}

std::optional<std::int64_t> ConversationModel::liveThinkingStartedAtMs() const {
  if (activeExternalRuntime()) return externalLiveThinking().startedAtMs;
  if (auto owner = currentNativeOwner()) {
    auto it = liveNativeThinking().find(*owner);
    if (it != liveNativeThinking().end() && it->second.startedAtMs) return it->second.startedAtMs;
  }
  return projection() ? projection()->liveThinkingStartedAtMs() : std::nullopt;
}

std::optional<native::ModelSelection> ConversationModel::journalModelSelection() const {
  if (!projection() || !projection()->currentModel) return std::nullopt;
  return native::ModelSelection{projection()->currentModel->provider, projection()->currentModel->modelId};
}

std::optional<ModelOption> ConversationModel::currentModel() const {
  if (projection() && projection()->currentModel) {
    ModelOption model = *projection()->currentModel;
    if (showsNativeModelInventory() && startsWith(settings::lower(model.provider), "velinto-local-")) {
      // TODO: look the model up in the local model inventory once the native readiness
      // work keeps one here; until then a local model is shown as not ready.
      model.reasoning = false;
      model.authenticated = false;
    }
    return model;
  }
  return std::nullopt;
}

std::optional<PiCommandSnapshot> ConversationModel::commandSnapshot(const std::optional<base::Uuid>& surface,
                                                                    const OrganizationProfile& profile,
                                                                    std::int64_t epoch) const {
  if (!surface || boundSurface() != surface) return std::nullopt;
  if (boundProfile() != profile) return std::nullopt;
  if (!boundProfileEpoch() || *boundProfileEpoch() != epoch) return std::nullopt;
  if (!activeTransport()) return std::nullopt;
  const auto& p = projection();
  if (!p || p->phase.kind != ConversationProjection::Phase::Kind::live || !p->hasCommandSnapshot || !p->connected)
    return std::nullopt;
  if (p->connected->surfaceId != upper(surface->str())) return std::nullopt;
  if (!p->sessionId || !sessionId() || *p->sessionId != *sessionId()) return std::nullopt;
  auto recorded = surfaceSessions().find(*surface);
  if (recorded == surfaceSessions().end() || recorded->second != *p->sessionId) return std::nullopt;
  if (!p->cwd || p->cwd->empty()) return std::nullopt;
  return PiCommandSnapshot{p->connected->workspaceId, *surface, *p->sessionId, *p->cwd, profile, epoch, p->commands};
}

// ---- completions and the submission echo ----

void ConversationModel::publishCompletion(CompletedTurnEvent event) {
  completedTurns.mutate([&](auto& list) { list.push_back(event); });
  lastCompletedTurn.set(std::move(event));
}

std::vector<CompletedTurnEvent> ConversationModel::takeCompletedTurns() {
  std::vector<CompletedTurnEvent> taken;
  completedTurns.mutate([&](auto& list) { taken.swap(list); });
  return taken;
}

void ConversationModel::recordLocalSubmission(const base::Uuid& surface, const std::optional<std::string>& session,
                                              std::string prompt) {
  lastLocalSubmission.set(LocalSubmission{surface, session, std::move(prompt), Clock::now()});
}

std::optional<Clock::time_point> ConversationModel::activeJustSentAt() const {
  const auto& submission = lastLocalSubmission();
  if (!submission) return std::nullopt;
  if (boundSurface() != submission->surface) return std::nullopt;
  if (submission->sessionId && sessionId() && settings::lower(*submission->sessionId) != settings::lower(*sessionId()))
    return std::nullopt;
  if (!busy() && !sending()) return std::nullopt;
  return submission->at;
}

std::optional<std::string> ConversationModel::activeJustSentPrompt() const {
  if (!activeJustSentAt()) return std::nullopt;
  return lastLocalSubmission()->prompt;
}

// ---- notices, send error, anchor, pruning ----

void ConversationModel::showRoutedNotice(const std::optional<std::string>& text) {
  if (routedNoticeTask()) routedNoticeTask()->cancel();
  routedNoticeTask.set(nullptr);
  routedNotice.set(text);
  if (!text || text->empty()) return;
  routedNoticeEpoch.mutate([](std::uint32_t& e) { ++e; });
  const std::uint32_t epoch = routedNoticeEpoch();
  std::weak_ptr<bool> alive = alive_;
  routedNoticeTask.set(timers_.after(scaled(kRoutedNoticeLife), [this, alive, epoch](bool cancelled) {
    if (alive.expired() || cancelled || routedNoticeEpoch() != epoch) return;
    routedNotice.set(std::nullopt);
  }));
}

void ConversationModel::clearRoutedNotice() {
  if (routedNoticeTask()) routedNoticeTask()->cancel();
  routedNoticeTask.set(nullptr);
  routedNotice.set(std::nullopt);
}

void ConversationModel::clearSendError() { sendError.set(std::nullopt); }

void ConversationModel::anchorHistory(const std::optional<std::string>& rowId) {
  if (!rowId) return;
  historyAnchor.set(rowId);
  historyAnchorIsJump.set(false);
  if (historyAnchorInteraction() != scrollInteraction()) historyAnchorInteraction.set(scrollInteraction());
  historyRevision.mutate([](int& r) { ++r; });
}

void ConversationModel::pruneSurfaces(const std::set<base::Uuid>& live) {
  auto sessions = surfaceSessions();
  std::erase_if(sessions, [&](const auto& e) { return !live.count(e.first); });
  surfaceSessions.set(std::move(sessions));
  auto failures = nativeTurnFailures();
  std::erase_if(failures, [&](const auto& e) { return !live.count(e.first.surface); });
  nativeTurnFailures.set(std::move(failures));
  // TODO: bridged instant rows are pruned here too once the instant path keeps them.
}

// ---- awaited socket requests ----

void ConversationModel::sendAndWait(const std::string& id, const std::map<std::string, std::string>& payload,
                                    std::vector<EncodedImageAttachment> images,
                                    std::shared_ptr<ConversationTransport> on, std::chrono::milliseconds timeout,
                                    ResultCallback done) {
  ConversationTransport::CommandFields fields;
  for (const auto& [key, value] : payload) fields.emplace(key, value);
  std::string operation;
  if (auto op = payload.find("op"); op != payload.end()) operation = op->second;
  waitForResult(id, operation, timeout,
                [on, fields = std::move(fields), images = std::move(images)](ConversationTransport::Completion sent) {
                  if (!on) {
                    sent(std::make_exception_ptr(
                        TransportFailure::transportFailed("The Pi conversation socket is not connected.")));
                    return;
                  }
                  on->sendCommand(fields, images, std::move(sent));
                },
                std::move(done));
}

void ConversationModel::waitForResult(const std::string& id, const std::string& operation,
                                      std::chrono::milliseconds timeout, SendStep send, ResultCallback done) {
  // A second waiter under a waiting id would orphan the first one: refuse it instead.
  if (pendingWaiters().count(id)) {
    done(std::nullopt,
         std::make_exception_ptr(CommandFailure("A request with the id " + id + " is still waiting for its reply.")));
    return;
  }
  pendingWaiters.mutate([&](auto& waiters) { waiters[id] = PendingWaiter{std::move(done), nullptr}; });
  std::weak_ptr<bool> alive = alive_;
  auto take = [this](const std::string& key) -> ResultCallback {
    auto it = pendingWaiters().find(key);
    if (it == pendingWaiters().end()) return nullptr;
    ResultCallback resume;
    TaskRef timer;
    pendingWaiters.mutate([&](auto& waiters) {
      auto found = waiters.find(key);
      resume = std::move(found->second.resume);
      timer = std::move(found->second.timeout);
      waiters.erase(found);
    });
    if (timer) timer->cancel();
    return resume;
  };
  send([this, gate = gate_, alive, id, operation, timeout, take](std::exception_ptr error) {
    gate->post([this, alive, id, operation, timeout, take, error] {
      if (alive.expired()) return;
      if (error) {
        if (auto resume = take(id)) resume(std::nullopt, error);
        return;
      }
      auto waiter = pendingWaiters().find(id);
      if (waiter == pendingWaiters().end() || waiter->second.timeout) return;  // answered already
      // The time-out counts from the end of the send.
      auto timer = timers_.after(timeout, [this, alive, id, operation, take](bool cancelled) {
        if (alive.expired() || cancelled) return;
        if (auto resume = take(id))
          resume(std::nullopt, std::make_exception_ptr(CommandFailure("No reply to the " + operation +
                                                                      " request. Its outcome is unknown.")));
      });
      // Kept with the waiter (not an insert or removal: nothing to announce).
      const_cast<PendingWaiter&>(waiter->second).timeout = std::move(timer);
    });
  });
}

void ConversationModel::failPendingWaiters(const std::string& message) {
  if (preparingAttachments()) preparingAttachments()->cancel();
  std::map<std::string, PendingWaiter> waiters;
  std::map<std::string, MediaCallback> media;
  pendingWaiters.mutate([&](auto& w) { waiters.swap(w); });
  mediaWaiters.mutate([&](auto& m) { media.swap(m); });
  for (auto& [id, waiter] : waiters) {
    if (waiter.timeout) waiter.timeout->cancel();
    waiter.resume(std::nullopt, std::make_exception_ptr(CommandFailure(message)));
  }
  for (auto& [id, resume] : media) resume(std::nullopt, std::make_exception_ptr(CommandFailure(message)));
}

void ConversationModel::deliverResults(std::vector<CommandResult> results) {
  for (auto& result : results) {
    auto it = pendingWaiters().find(result.id);
    if (it == pendingWaiters().end()) {
      // A refused media preview answers with a result, not a media frame.
      if (result.ok || !mediaWaiters().count(result.id)) continue;  // nobody waits: dropped
      MediaCallback media;
      mediaWaiters.mutate([&](auto& waiters) {
        auto found = waiters.find(result.id);
        media = std::move(found->second);
        waiters.erase(found);
      });
      media(std::nullopt,
            std::make_exception_ptr(CommandFailure(result.error.value_or("Pi could not prepare the media."))));
      continue;
    }
    ResultCallback resume;
    TaskRef timer;
    pendingWaiters.mutate([&](auto& waiters) {
      auto found = waiters.find(result.id);
      resume = std::move(found->second.resume);
      timer = std::move(found->second.timeout);
      waiters.erase(found);
    });
    if (timer) timer->cancel();
    resume(std::move(result), nullptr);
  }
}

void ConversationModel::deliverMedia(std::vector<std::pair<std::string, MediaPreview>> previews) {
  for (auto& [id, preview] : previews) {
    auto it = mediaWaiters().find(id);
    if (it == mediaWaiters().end()) continue;
    MediaCallback resume;
    mediaWaiters.mutate([&](auto& waiters) {
      auto found = waiters.find(id);
      resume = std::move(found->second);
      waiters.erase(found);
    });
    resume(std::move(preview), nullptr);
  }
}

// ---- history paging ----

bool ConversationModel::sameBinding(int capturedGeneration, const std::optional<std::string>& session) const {
  return generation() == capturedGeneration && sessionId() == session;
}

void ConversationModel::loadEarlier(bool keepPosition, std::optional<std::string> jumpTarget,
                                    std::optional<int> jumpRevision, std::function<void()> finished) {
  auto finish = [finished] {
    if (finished) finished();
  };
  if (loadingEarlier()) return finish();
  const auto& p = projection();
  if (!p || !p->historyBefore) return finish();
  const std::string before = *p->historyBefore;
  const int capturedGeneration = generation();
  const std::optional<std::string> capturedSession = sessionId();
  const int interaction = scrollInteraction();
  std::optional<std::string> firstRowId;
  if (!p->store.rows.empty()) firstRowId = p->store.rows.front().id;
  std::optional<std::string> anchor = jumpTarget;
  if (!anchor && keepPosition && !p->displayTurns().empty()) anchor = p->displayTurns().front().id;

  enum class Backend { external, socket } backend;
  if (activeExternalRuntime() && externalSubId()) {
    backend = Backend::external;
  } else if (!activeTransport() && restoredIndexed()) {
    // TODO: restored native sessions page through the native session store's earlier-page
    // reader, which is not built yet; until then they load nothing more.
    return finish();
  } else if (p->phase.kind == ConversationProjection::Phase::Kind::live && activeTransport()) {
    backend = Backend::socket;
  } else {
    return finish();
  }
  loadingEarlier.set(true);
  historyError.set(std::nullopt);
  historyNotice.set(std::nullopt);

  const std::string id = upperUuid();
  const bool isJump = jumpTarget.has_value();
  std::weak_ptr<bool> alive = alive_;
  auto completed = [this, alive, backend, before, capturedGeneration, capturedSession, interaction, firstRowId, anchor,
                    isJump, jumpRevision, finish](std::optional<CommandResult> result, std::exception_ptr error) {
    if (alive.expired()) return;
    if (!sameBinding(capturedGeneration, capturedSession)) return finish();
    bool succeeded = false;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const TransportCancelled&) {
        if (backend != Backend::external) historyError.set(std::string(TransportCancelled().what()));
      } catch (const std::exception& e) {
        historyError.set(std::string(e.what()));
      }
    } else if (!result->ok) {
      historyError.set(result->error.value_or("Could not load earlier messages."));
    } else if (backend == Backend::external) {
      if (projection() && projection()->historyBefore == before) {
        historyError.set(result->error.value_or("Could not load earlier messages."));
      } else {
        succeeded = true;
      }
    } else {
      const auto& now = projection();
      std::optional<std::string> oldest;
      if (now && !now->store.rows.empty()) oldest = now->store.rows.front().id;
      if (oldest == firstRowId && (!now || now->historyBefore))
        historyNotice.set("No visible messages in this page. Earlier history is available.");
      succeeded = true;
    }
    if (succeeded) finishEarlierPage(capturedGeneration, capturedSession, interaction, firstRowId, anchor, isJump,
                                     jumpRevision);
    loadingEarlier.set(false);
    finish();
  };
  if (backend == Backend::socket) {
    sendAndWait(id, {{"id", id}, {"op", "history"}, {"before", before}}, {}, activeTransport(),
                scaled(kHistoryTimeout), std::move(completed));
  } else {
    auto runtime = activeExternalRuntime();
    const base::Uuid subscriber = *externalSubId();
    waitForResult(id, "history", scaled(kHistoryTimeout),
                  [runtime, before, id, subscriber](ConversationTransport::Completion sent) {
                    runtime->loadEarlier(before, id, subscriber, std::move(sent));
                  },
                  std::move(completed));
  }
}

void ConversationModel::finishEarlierPage(int, const std::optional<std::string>&, int interaction,
                                          std::optional<std::string>, std::optional<std::string> anchor, bool isJump,
                                          std::optional<int> jumpRevision) {
  if ((jumpRevision && *jumpRevision != jumpRequests()) || scrollInteraction() != interaction) anchor.reset();
  historyAnchor.set(anchor);
  historyAnchorIsJump.set(isJump);
  historyAnchorInteraction.set(interaction);
  historyRevision.mutate([](int& r) { ++r; });
}

// ---- jumps ----

std::optional<std::string> ConversationModel::resolveJumpTarget(const std::string& id, std::size_t* index) const {
  const auto& p = projection();
  if (!p) return std::nullopt;
  std::optional<std::string> target;
  if (auto mapped = p->targetRowByEntryId.find(id); mapped != p->targetRowByEntryId.end()) target = mapped->second;
  const auto& turns = p->displayTurns();
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const auto& turn = turns[i];
    const bool matches = target ? turn.id == *target
                                : (turn.id == id || std::find(turn.foldedIds.begin(), turn.foldedIds.end(), id) !=
                                                        turn.foldedIds.end());
    if (matches) {
      *index = i;
      return turn.id;
    }
  }
  return std::nullopt;
}

void ConversationModel::raiseVisibleWindow(std::size_t index, std::size_t count) {
  const auto wanted = static_cast<int>(std::min(count - index + kJumpContextTurns, count));
  visibleLimit.set(std::max(visibleLimit(), wanted));
}

void ConversationModel::startHighlightTimer(int revision) {
  std::weak_ptr<bool> alive = alive_;
  // Cleared also when the sleep is cancelled, as long as no newer jump came.
  timers_.after(scaled(kHighlightLife), [this, alive, revision](bool) {
    if (alive.expired() || jumpRequests() != revision) return;
    highlightedTurnId.set(std::nullopt);
    jumpTargetId.set(std::nullopt);
  });
}

struct ConversationModel::JumpSearch {
  int generation = 0;
  std::optional<std::string> session;
  int interaction = 0;
  int revision = 0;
  std::string id;
  int pages = 0;
};

void ConversationModel::jumpToTurn(const std::string& id) {
  if (id.empty()) return;
  std::size_t index = 0;
  std::optional<std::string> target = resolveJumpTarget(id, &index);
  jumpRequests.mutate([](int& r) { ++r; });
  const int revision = jumpRequests();
  if (target) {
    raiseVisibleWindow(index, projection()->displayTurns().size());
    jumpTargetId.set(target);
    highlightedTurnId.set(target);
    if (index < static_cast<std::size_t>(kJumpContextTurns) && projection()->historyBefore && !loadingEarlier())
      loadEarlier(false, target, revision);
    startHighlightTimer(revision);
    return;
  }
  if (projection() && projection()->historyBefore && !loadingEarlier()) {
    auto search = std::make_shared<JumpSearch>(JumpSearch{generation(), sessionId(), scrollInteraction(), revision, id, 0});
    gate_->post([this, alive = std::weak_ptr<bool>(alive_), search] {
      if (!alive.expired()) continueJumpSearch(search);
    });
  }
}

void ConversationModel::continueJumpSearch(std::shared_ptr<JumpSearch> search) {
  if (generation() != search->generation || sessionId() != search->session || jumpRequests() != search->revision ||
      scrollInteraction() != search->interaction || !projection() || !projection()->historyBefore || loadingEarlier())
    return;
  const std::string cursor = *projection()->historyBefore;
  std::weak_ptr<bool> alive = alive_;
  ++search->pages;
  loadEarlier(true, search->id, search->revision, [this, alive, search, cursor] {
    if (alive.expired()) return;
    if (generation() != search->generation || sessionId() != search->session || jumpRequests() != search->revision)
      return;
    std::size_t index = 0;
    if (auto target = resolveJumpTarget(search->id, &index)) {
      raiseVisibleWindow(index, projection()->displayTurns().size());
      jumpTargetId.set(target);
      highlightedTurnId.set(target);
      startHighlightTimer(search->revision);
      return;
    }
    if (projection() && projection()->historyBefore == cursor) return;  // the page did not move the cursor
    if (search->pages >= kJumpPageLimit) return;
    gate_->post([this, alive, search] {
      if (!alive.expired()) continueJumpSearch(search);
    });
  });
}

}  // namespace velinto::conversation
