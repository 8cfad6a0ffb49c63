// Submission to a native session: the checks and preparation before the commit, then the
// dispatcher that either runs one of the app's own commands ("/compact", "/ask"), queues a
// todo, interrupts the running turn, launches a turn at once, or asks the input gate what
// the message becomes, and shows the outcome. Every stage after a wait checks that the
// surface still shows the same native session (generation and owner) before it touches
// what the user sees; journal records of the gate stand either way.
#include <thread>

#include "app/command/telemetry.hpp"
#include "app/conversation/attachment_preparation.hpp"
#include "app/conversation/conversation_model.hpp"
#include "app/conversation/failure_text.hpp"
#include "app/conversation/off_main.hpp"
#include "app/native/runtime/ready_model.hpp"
#include "app/native/turn_coordinator.hpp"
#include "app/settings/text.hpp"
#include "base/log.hpp"

namespace velinto::conversation {

namespace {

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

bool isCompactionCommand(const std::string& t) {
  return t == "/compact" || t == "/fast-compact" || startsWith(t, "/compact ") || startsWith(t, "/fast-compact ");
}

bool isSideAnswerCommand(const std::string& t) { return t == "/ask" || startsWith(t, "/ask "); }

std::string occurrenceIdText() { return base::Uuid::v4().str(); }  // lower case

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (c == ' ') {
      if (!word.empty()) out.push_back(std::exchange(word, {}));
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

}  // namespace

struct ConversationModel::NativeSubmit {
  Submission s;
  int gen = 0;
  NativeTurnKey owner;
  std::string text;  // the final text
  bool compaction = false, sideAnswer = false;
  std::vector<EncodedImageAttachment> images;
  base::Uuid workspace;
  std::optional<std::string> agentDir, briselBind, quenchetDir;
  native::IndexedSession latest;
  bool turnActive = false;
  std::function<void(bool)> exit;  // every path ends here once: sending back to false
};

void ConversationModel::setNativeTurnRunner(std::shared_ptr<NativeTurnRunner> runner) {
  nativeTurnRunner_ = std::move(runner);
  defaultInputGate_->isTurnActive = [runner = nativeTurnRunner_](const native::IndexedSession& s) {
    return runner->isTurnActive(s);
  };
}

std::optional<ConversationModel::NativePromptContext> ConversationModel::nativePromptContext() const {
  const auto owner = currentNativeOwner();
  if (!isNativeReady() || !owner || !restoredIndexed() || !boundProfile() || !boundProfileEpoch()) return std::nullopt;
  return NativePromptContext{*boundProfile(), *boundProfileEpoch(), owner->surface, owner->session,
                             native::NativeSessionRuntime::promptBranch(*restoredIndexed()), owner->dev, owner->ino};
}

bool ConversationModel::submissionCurrent(const NativeSubmit& c) const {
  return generation() == c.gen && currentNativeOwner() == c.owner;
}

void ConversationModel::reloadNativeSession(const native::IndexedSession& indexed, const base::Uuid& workspace,
                                            const base::Uuid& surface, const std::optional<std::string>& agentDir,
                                            const std::optional<std::string>& briselBind,
                                            const std::optional<std::string>& quenchetDir, Done done) {
  restoreNativeSession(
      surface, agentDir, briselBind, quenchetDir, nullptr,
      [indexed, workspace, surface, agentDir] { return loadRestoredProjection(indexed, workspace, surface, agentDir); },
      std::move(done));
}

// ---------------------------------------------------------------- before the dispatcher

void ConversationModel::submitNative(Submission s, std::function<void(bool)> done) {
  auto refuse = [&](const std::string& message) {
    sendError.set(message);
    done(false);
  };
  const std::optional<std::string> liveBranch = liveWork() ? liveWork()->branch : std::nullopt;
  if (!nativeBusy() && liveBranch != s.branch)
    return refuse("The conversation branch changed. Review your message before sending.");
  const native::IndexedSession shown = *restoredIndexed();
  if (!shown.nativeOwned && command::zuzi::hasLiveExternalAgent(s.surface, shown.sessionId)) {
    restoredSurfaceHasExternalAgent.set(true);
    return refuse("An external Pi process is running on this surface. Wait for its socket to reconnect.");
  }
  if (sending()) return done(false);
  const auto owner = currentNativeOwner();
  if (!owner) return refuse("The selected session is not ready. Refresh it before sending.");

  auto c = std::make_shared<NativeSubmit>();
  c->owner = *owner;
  const std::string t = settings::trimmed(s.prompt);
  c->compaction = isCompactionCommand(t);
  c->sideAnswer = isSideAnswerCommand(t);
  if (c->compaction || c->sideAnswer) {
    if (!s.attachments.empty()) return refuse("Remove attachments before sending a slash command.");
    c->text = t;
  } else {
    const bool hasImage = std::any_of(s.attachments.begin(), s.attachments.end(),
                                      [](const ComposerAttachment& a) { return a.kind == ComposerAttachment::Kind::image; });
    if (hasImage && currentModel() && settings::lower(currentModel()->provider) == "corvantis")
      return refuse("Corvantis is text-only. Switch to another model to send images, or remove the image.");
    for (const auto& mask : s.attachments) {
      if (!mask.selectionFor) continue;
      const bool found = std::any_of(s.attachments.begin(), s.attachments.end(), [&](const ComposerAttachment& a) {
        return !a.selectionFor && a.expectedDigest == mask.selectionFor;
      });
      if (!found) return refuse("The selection needs its original image. Reopen the image before sending.");
    }
    std::string body = t;
    if (s.imageMode == ConversationImageMode::cloud && !startsWith(t, "/") && !t.empty())
      body = (s.attachments.empty() ? "[Image generation request: call image_generate] "
                                    : "[Image edit request: propose the edit and wait for owner approval before calling "
                                      "image_edit] ") +
             t;
    std::string lines;
    for (const auto& a : s.attachments) lines += (lines.empty() ? "" : "\n") + attachmentLine(a);
    c->text = lines.empty() ? body : (body.empty() ? lines : lines + "\n" + body);
  }
  if (c->text.empty()) return refuse("Prompt text cannot be empty.");

  // Committed: from here on every exit clears `sending`.
  sending.set(true);
  recordLocalSubmission(s.surface, s.session, s.prompt);
  sendError.set(std::nullopt);
  c->gen = generation();
  c->exit = [this, done = std::move(done)](bool ok) {
    sending.set(false);
    done(ok);
  };
  c->s = std::move(s);

  auto task = std::make_shared<ModelTask>();
  preparingAttachments.set(task);
  preparingMedia.set(!c->s.attachments.empty());
  preparingSurface.set(c->s.surface);
  auto attachments = c->s.attachments;
  offMain<std::vector<EncodedImageAttachment>>(
      [attachments, task] { return prepareAttachments(attachments, false, task->token()); },
      [this, c, task, shown](std::optional<std::vector<EncodedImageAttachment>> images, std::exception_ptr error) {
        clearPreparation();
        const bool unchanged = generation() == c->gen && currentNativeOwner() == c->owner;
        if (error || task->cancelled()) {
          if (unchanged) {
            bool cancelled = task->cancelled();
            try {
              if (error) std::rethrow_exception(error);
            } catch (const TransportCancelled&) {
              cancelled = true;
            } catch (...) {
            }
            sendError.set(cancelled ? "Attachment preparation cancelled. Your draft is retained." : describe(error));
          }
          return c->exit(false);
        }
        const std::optional<std::string> liveBranch = liveWork() ? liveWork()->branch : std::nullopt;
        if (!unchanged || activeTransport() || !isNativeReady() || (!nativeBusy() && liveBranch != c->s.branch)) {
          if (generation() == c->gen && sessionId() == c->s.session)
            sendError.set("The conversation changed while preparing attachments. Your draft is retained.");
          return c->exit(false);
        }
        c->images = std::move(*images);
        c->workspace = base::Uuid::v4();
        if (projection() && projection()->connected)
          if (auto parsed = base::Uuid::parse(projection()->connected->workspaceId)) c->workspace = *parsed;
        c->agentDir = boundAgentDir();
        c->briselBind = boundBriselBind();
        c->quenchetDir = boundQuenchetDir();
        const native::IndexedSession start = restoredIndexed() ? *restoredIndexed() : shown;
        auto runner = nativeTurnRunner_;
        offMain<std::pair<native::IndexedSession, bool>>(
            [runner, start] {
              auto latest = runner->latestSession(start);
              return std::make_pair(latest, runner->isTurnActive(latest));
            },
            [this, c](std::optional<std::pair<native::IndexedSession, bool>> latest, std::exception_ptr error) {
              if (error || generation() != c->gen || activeTransport() || !isNativeReady() ||
                  currentNativeOwner() != c->owner)
                return c->exit(false);
              c->latest = latest->first;
              c->turnActive = latest->second;
              dispatchNative(c);
            });
      });
}

// ---------------------------------------------------------------- the dispatcher

void ConversationModel::dispatchNative(NativeSubmitRef c) {
  auto refuse = [&](const std::string& message) {
    sendError.set(message);
    c->exit(false);
  };
  const std::string changed = "The conversation changed. Your draft is kept here.";
  const bool coordinatorActive = c->turnActive;
  if (nativeBusy()) {
    if (c->s.admission) return refuse(changed);
    if (c->compaction) return refuse("Wait for the current turn to finish before compacting.");
    c->turnActive = true;
  } else {
    const bool writer = hasNativeWriter(c->latest);
    if (c->s.admission) {
      if (writer || coordinatorActive) return refuse(changed);
      if (native::NativeSessionRuntime::promptBranch(c->latest) != c->s.admission->branch) return refuse(changed);
      c->turnActive = false;
    } else {
      c->turnActive = writer || coordinatorActive;
    }
    if (c->compaction) {
      if (c->turnActive) return refuse("Wait for the current turn to finish before compacting.");
      return compactNative(c);
    }
  }
  if (c->sideAnswer) return askOnTheSide(c);

  auto gate = nativeInputGate_;
  if (c->s.deliverAs == "queueTodo" || (c->s.deliverAs == "interruptNow" && c->turnActive)) {
    const bool queue = c->s.deliverAs == "queueTodo";
    const std::string occurrence = occurrenceIdText();
    offMain<native::IndexedSession>(
        [gate, occurrence, text = c->text, mode = queue ? "Queue" : "Interrupt", latest = c->latest] {
          return gate->recordReceipt(occurrence, text, mode, latest);
        },
        [this, c, queue, occurrence](std::optional<native::IndexedSession> receipt, std::exception_ptr error) {
          if (error) return nativeDeliveryFailed(c, error);
          if (queue) return queueNativeTodo(c, std::move(*receipt), occurrence);
          interruptNative(c, std::move(*receipt), occurrence);
        });
    return;
  }
  if (c->s.deliverAs == "interruptNow") {
    // Nothing runs to interrupt: an ordinary turn.
    if (!submissionCurrent(*c)) return c->exit(false);
    clearRoutedNotice();
    return launchNativeTurn({c->text, c->images, c->latest.cwd, c->agentDir, c->briselBind, c->quenchetDir, c->workspace,
                             c->s.surface, c->s.admission, std::nullopt, "Normal native delivery."},
                            c->exit);
  }
  if (c->s.admission && c->s.deliverAs == "auto") return sendNowLaunch(c, c->latest, std::nullopt);

  const std::optional<std::string> explicitDeliverAs =
      c->s.deliverAs == "auto" ? std::nullopt : std::optional<std::string>(c->s.deliverAs);
  offMain<NativeGateRouteAction>(
      [gate, text = c->text, images = c->images, explicitDeliverAs, latest = c->latest, agentDir = c->agentDir] {
        return gate->routeInput(text, images, explicitDeliverAs, latest, agentDir);
      },
      [this, c](std::optional<NativeGateRouteAction> action, std::exception_ptr error) {
        if (error) return nativeDeliveryFailed(c, error);
        applyRouteAction(c, std::move(*action));
      });
}

// ---------------------------------------------------------------- shared endings

void ConversationModel::nativeDeliveryFailed(NativeSubmitRef c, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const NativeTurnFailure& failure) {
    if (!failure.cancelled && generation() == c->gen && currentNativeOwner() == c->owner) sendError.set(failure.what());
    return c->exit(failure.inputCommitted);
  } catch (...) {
  }
  if (submissionCurrent(*c)) sendError.set(describe(error));
  c->exit(false);
}

void ConversationModel::nativeOutcomeEpilogue(NativeSubmitRef c, native::IndexedSession session, std::string notice) {
  reloadNativeSession(session, c->workspace, c->s.surface, c->agentDir, c->briselBind, c->quenchetDir,
                      [this, c, notice](std::exception_ptr error) {
                        if (error) return nativeDeliveryFailed(c, error);
                        showRoutedNotice(notice);
                        c->exit(true);
                      });
}

void ConversationModel::applyRouteAction(NativeSubmitRef c, NativeGateRouteAction action) {
  using Kind = NativeGateRouteAction::Kind;
  auto noticeIfCurrent = [&](const std::string& notice) {
    if (!submissionCurrent(*c)) return c->exit(true);
    nativeOutcomeEpilogue(c, action.session, notice);
  };
  switch (action.kind) {
    case Kind::sendNow: return sendNowLaunch(c, action.session, action.occurrenceId);
    case Kind::queuedSteer: return noticeIfCurrent("Steering current turn");
    case Kind::queuedFollowUp: return noticeIfCurrent("Queued for after current turn");
    case Kind::todoQueued: return noticeIfCurrent("Added to Todo");
    case Kind::todoEdited: return noticeIfCurrent("Updated Todo");
    case Kind::snapshotShown: return noticeIfCurrent("Displayed current tasks");
    case Kind::interruptNow:
      return runInterruptAndStartReplacement(c, action.session, action.occurrenceId.value_or(""),
                                             [this, c](bool started, std::exception_ptr error) {
                                               if (error) return nativeDeliveryFailed(c, error);
                                               c->exit(started);
                                             });
    case Kind::sideAnswerStarted:
      observeNativeSideAnswer(action.session, action.occurrenceId.value_or(""), c->owner, c->workspace, c->s.surface,
                              c->agentDir, c->briselBind, c->quenchetDir);
      return noticeIfCurrent("Answering on the side");
    case Kind::failed:
      if (!submissionCurrent(*c)) return c->exit(false);
      reloadNativeSession(action.session, c->workspace, c->s.surface, c->agentDir, c->briselBind, c->quenchetDir,
                          [this, c, message = action.message](std::exception_ptr) {
                            if (submissionCurrent(*c)) sendError.set(message);
                            c->exit(false);
                          });
      return;
  }
}

// ---------------------------------------------------------------- send now

void ConversationModel::sendNowLaunch(NativeSubmitRef c, native::IndexedSession session,
                                      std::optional<std::string> occurrenceId) {
  auto runner = nativeTurnRunner_;
  auto gate = nativeInputGate_;
  // Records of a routed prompt that did not start; a record that cannot be written changes
  // nothing the user sees.
  auto record = [gate](std::string occurrence, std::string state, std::string detail, native::IndexedSession on,
                       std::shared_ptr<NativeTurnRunner> latestFrom) {
    std::thread([=] {
      try {
        gate->recordOutcome(occurrence, state, {.detail = detail}, latestFrom ? latestFrom->latestSession(on) : on);
      } catch (const std::exception& e) {
        base::log::warn("Could not record the gate outcome of " + occurrence + ": " + e.what());
      }
    }).detach();
  };
  auto launch = [this, c, session, occurrenceId, runner, record] {
    offMain<native::IndexedSession>(
        [runner, session, owner = c->owner] {
          native::IndexedSession latest = runner->latestSession(session);
          try {
            native::IndexedSession fresh = reindexNativeJournal(session, owner);
            if (fresh.completeBytes >= latest.completeBytes) return fresh;
          } catch (...) {
            // A journal that cannot be read again is launched from the coordinator's index.
          }
          return latest;
        },
        [this, c, occurrenceId, runner, record](std::optional<native::IndexedSession> chosen, std::exception_ptr) {
          const native::IndexedSession working = *chosen;
          if (!submissionCurrent(*c)) {
            if (occurrenceId)
              record(*occurrenceId, "cancelled", "Conversation switched before prompt started; draft retained.", working,
                     nullptr);
            return c->exit(false);
          }
          auto go = [this, c, occurrenceId, working, runner, record] {
            clearRoutedNotice();
            launchNativeTurn({c->text, c->images, working.cwd, c->agentDir, c->briselBind, c->quenchetDir, c->workspace,
                              c->s.surface, c->s.admission, occurrenceId, "Normal native delivery."},
                             [c, occurrenceId, working, runner, record](bool started) {
                               if (!started && occurrenceId)
                                 record(*occurrenceId, "failed", "Prompt could not be started.", working, runner);
                               c->exit(started);
                             });
          };
          const bool behind = restoredIndexed() ? restoredIndexed()->completeBytes < working.completeBytes
                                                : working.completeBytes > 0;
          if (!behind) return go();
          reloadNativeSession(working, c->workspace, c->s.surface, c->agentDir, c->briselBind, c->quenchetDir,
                              [this, c, go](std::exception_ptr error) {
                                if (error) return nativeDeliveryFailed(c, error);
                                go();
                              });
        });
  };
  if (hasNativeWriter(session)) return settleFinishingNativeWriters(session, launch);
  launch();
}

// ---------------------------------------------------------------- the app's own commands

void ConversationModel::compactNative(NativeSubmitRef c) {
  std::optional<std::string> focus;
  for (const std::string word : {"/compact ", "/fast-compact "})
    if (startsWith(c->text, word)) {
      std::string rest = settings::trimmed(c->text.substr(word.size()));
      if (!rest.empty()) focus = rest;
    }
  auto runner = nativeTurnRunner_;
  offMain<NativeCompaction>(
      [runner, latest = c->latest, focus, agentDir = c->agentDir] {
        return runner->compactSession(latest, focus, agentDir);
      },
      [this, c](std::optional<NativeCompaction> compacted, std::exception_ptr error) {
        if (error) return nativeDeliveryFailed(c, error);
        if (!submissionCurrent(*c)) return c->exit(true);
        nativeOutcomeEpilogue(c, compacted->session,
                              "Compacted " + std::to_string(compacted->removedMessages) + " messages");
      });
}

void ConversationModel::askOnTheSide(NativeSubmitRef c) {
  std::string question = c->text == "/ask" ? std::string() : settings::trimmed(c->text.substr(5));
  auto refuse = [&](const std::string& message) {
    sendError.set(message);
    c->exit(false);
  };
  if (question.empty()) return refuse("Provide a question after /ask.");
  const auto split = words(question);
  if (!split.empty() && split.front() == "cancel")
    return refuse("Side answer cancellation requires a bridged Pi session.");
  if (!split.empty() && split.front() == "reply" && split.size() > 2) {
    question.clear();
    for (std::size_t i = 2; i < split.size(); ++i) question += (i > 2 ? " " : "") + split[i];
  }
  const std::string occurrence = occurrenceIdText();
  auto gate = nativeInputGate_;
  offMain<SideAnswerAdmission>(
      [gate, question, occurrence, latest = c->latest, agentDir = c->agentDir, busy = c->turnActive] {
        return gate->admitSideAnswerCustody(question, occurrence, latest, agentDir, busy);
      },
      [this, c, gate, question, occurrence](std::optional<SideAnswerAdmission> admitted, std::exception_ptr error) {
        if (error) return nativeDeliveryFailed(c, error);
        // The answer is made beside whatever runs; the observer below brings it in.
        std::thread([gate, question, occurrence, admission = *admitted, busy = c->turnActive, agentDir = c->agentDir] {
          try {
            gate->completeSideAnswer(question, occurrence, admission, busy, agentDir);
          } catch (const std::exception& e) {
            base::log::warn("The side answer " + occurrence + " failed: " + e.what());
          }
        }).detach();
        observeNativeSideAnswer(admitted->session, occurrence, c->owner, c->workspace, c->s.surface, c->agentDir,
                                c->briselBind, c->quenchetDir);
        if (!submissionCurrent(*c)) return c->exit(true);
        nativeOutcomeEpilogue(c, admitted->session, "Answering on the side");
      });
}

// ---------------------------------------------------------------- explicit todo and interrupt

void ConversationModel::queueNativeTodo(NativeSubmitRef c, native::IndexedSession receipt, std::string occurrence) {
  auto gate = nativeInputGate_;
  offMain<QueuedTodo>(
      [gate, text = c->text, receipt, occurrence, busy = c->turnActive] {
        return gate->queueTodo(text, occurrence, busy, receipt);
      },
      [this, c](std::optional<QueuedTodo> todo, std::exception_ptr error) {
        if (error) return nativeDeliveryFailed(c, error);
        if (!submissionCurrent(*c)) return c->exit(true);
        nativeOutcomeEpilogue(c, todo->session, "Added to Todo");
      });
}

void ConversationModel::interruptNative(NativeSubmitRef c, native::IndexedSession receipt, std::string occurrence) {
  auto gate = nativeInputGate_;
  offMain<native::IndexedSession>(
      [gate, receipt, occurrence] {
        try {
          return gate->recordOutcome(occurrence, "interrupt_stopping",
                                     {.detail = "Stopping the current run before starting your replacement.",
                                      .queue = "replacement"},
                                     receipt);
        } catch (const std::exception& e) {
          // The interrupt goes on from the receipt.
          base::log::warn("Could not record the gate outcome of " + occurrence + ": " + e.what());
          return receipt;
        }
      },
      [this, c, occurrence](std::optional<native::IndexedSession> from, std::exception_ptr) {
        runInterruptAndStartReplacement(c, std::move(*from), occurrence, [this, c](bool started, std::exception_ptr error) {
          if (error) return nativeDeliveryFailed(c, error);
          c->exit(started);
        });
      });
}

void ConversationModel::runInterruptAndStartReplacement(NativeSubmitRef c, native::IndexedSession from,
                                                        std::string occurrence,
                                                        std::function<void(bool, std::exception_ptr)> done) {
  auto runner = nativeTurnRunner_;
  auto gate = nativeInputGate_;
  auto record = [gate, runner, occurrence](std::string state, std::string detail, native::IndexedSession on,
                                           bool latest, std::function<void()> then) {
    std::thread([=] {
      try {
        gate->recordOutcome(occurrence, state, {.detail = detail}, latest ? runner->latestSession(on) : on);
      } catch (const std::exception& e) {
        base::log::warn("Could not record the gate outcome of " + occurrence + ": " + e.what());
      }
      then();
    }).detach();
  };
  runner->requestInterrupt(from, occurrence);
  cancelAndSettleNativeWriters(from, c->owner, [this, c, from, occurrence, runner, record, done] {
    offMain<native::IndexedSession>(
        [runner, from, owner = c->owner] {
          native::IndexedSession working = runner->latestSession(from);
          try {
            native::IndexedSession fresh = reindexNativeJournal(from, owner);
            if (fresh.completeBytes >= working.completeBytes) working = fresh;
          } catch (...) {
            // Replaced or unreadable on disk: the coordinator's index stands.
          }
          return working;
        },
        [this, c, occurrence, record, done](std::optional<native::IndexedSession> chosen, std::exception_ptr) {
          const native::IndexedSession working = *chosen;
          auto mainGate = gate_;
          std::weak_ptr<bool> alive = alive_;
          auto onMain = [mainGate, alive](std::function<void()> f) {
            return [mainGate, alive, f] {
              mainGate->post([alive, f] {
                if (!alive.expired()) f();
              });
            };
          };
          if (!submissionCurrent(*c))
            return record("cancelled", "Conversation switched before replacement started; draft retained.", working,
                          false, onMain([done] { done(false, nullptr); }));
          reloadNativeSession(
              working, c->workspace, c->s.surface, c->agentDir, c->briselBind, c->quenchetDir,
              [this, c, occurrence, working, record, done, onMain](std::exception_ptr error) {
                if (error) return done(false, error);
                launchNativeTurn({c->text, c->images, working.cwd, c->agentDir, c->briselBind, c->quenchetDir,
                                  c->workspace, c->s.surface, std::nullopt, occurrence, "Your replacement run is active."},
                                 [this, c, working, record, done, onMain](bool started) {
                                   if (started) {
                                     if (submissionCurrent(*c)) showRoutedNotice("Interrupted and started now");
                                     return done(true, nullptr);
                                   }
                                   record("failed", "Replacement prompt could not be started.", working, true,
                                          onMain([done] { done(false, nullptr); }));
                                 });
              });
        });
  });
}

// ---------------------------------------------------------------- writers

void ConversationModel::cancelAndSettleNativeWriters(const native::IndexedSession& matching, const NativeTurnKey& owner,
                                                     std::function<void()> done) {
  // One writer at a time: cancel it, wait for its task, then drop its entry unless a
  // newer turn took the key meanwhile.
  auto settleOne = [this](NativeTurnKey key, NativeTurn turn, std::function<void()> next) {
    std::weak_ptr<bool> alive = alive_;
    turn.task->cancel();
    turn.task->whenFinished([this, alive, key, id = turn.id, next] {
      if (alive.expired()) return;
      if (auto it = nativeTurns().find(key); it != nativeTurns().end() && it->second.id == id)
        nativeTurns.mutate([&](auto& turns) { turns.erase(key); });
      next();
    });
  };
  auto rest = [this, matching, settleOne, done] {
    auto writers = std::make_shared<std::vector<std::pair<NativeTurnKey, NativeTurn>>>();
    for (const auto& [key, turn] : nativeTurns())
      if (key.dev == matching.dev && key.ino == matching.ino && turn.task) writers->emplace_back(key, turn);
    auto step = std::make_shared<std::function<void(std::size_t)>>();
    *step = [writers, settleOne, done, weakStep = std::weak_ptr<std::function<void(std::size_t)>>(step)](std::size_t i) {
      if (i == writers->size()) return done();
      auto self = weakStep.lock();
      settleOne((*writers)[i].first, (*writers)[i].second, [self, i] { (*self)(i + 1); });
    };
    (*step)(0);
  };
  if (auto it = nativeTurns().find(owner); it != nativeTurns().end() && it->second.task)
    return settleOne(it->first, it->second, rest);
  rest();
}

// ---------------------------------------------------------------- side answers

void ConversationModel::observeNativeSideAnswer(const native::IndexedSession& session, const std::string& occurrenceId,
                                                const NativeTurnKey& owner, const base::Uuid& workspace,
                                                const base::Uuid& surface, const std::optional<std::string>& agentDir,
                                                const std::optional<std::string>& briselBind,
                                                const std::optional<std::string>& quenchetDir) {
  std::weak_ptr<bool> alive = alive_;
  auto mainGate = gate_;
  auto reloadFrom = [this, workspace, surface, agentDir, briselBind, quenchetDir](const native::IndexedSession& s,
                                                                                   std::function<void()> then) {
    reloadNativeSession(s, workspace, surface, agentDir, briselBind, quenchetDir,
                        [then](std::exception_ptr) {
                          if (then) then();
                        });
  };
  // Each published state of the journal reloads the conversation while it shows `owner`
  // and is not already newer.
  auto subscription = native::NativeTurnCoordinator::shared().observe(
      session, [this, alive, mainGate, owner, reloadFrom](const native::IndexedSession& update) {
        mainGate->post([this, alive, owner, reloadFrom, update] {
          if (alive.expired() || currentNativeOwner() != owner) return;
          if (restoredIndexed() && update.completeBytes < restoredIndexed()->completeBytes) return;
          reloadFrom(update, nullptr);
        });
      });
  auto isFinal = [this, occurrenceId] {
    if (!projection()) return false;
    for (const auto& item : projection()->store.orderedSideAnswers())
      if (item.answerId == occurrenceId)
        return item.status != "queued" && item.status != "running" && item.status != "cancelling";
    return false;
  };
  struct Watch {
    std::shared_ptr<void> subscription;
    int waits = 0;
    std::function<void()> wait;
    void end() {
      subscription.reset();
      wait = nullptr;
    }
  };
  auto watch = std::make_shared<Watch>();
  watch->subscription = subscription;
  // A pending wait keeps the watch; the watch itself holds only a weak reference back.
  watch->wait = [this, alive, weak = std::weak_ptr<Watch>(watch), isFinal] {
    auto self = weak.lock();
    if (!self) return;
    timers_.after(scaled(kSideAnswerWait), [alive, self, isFinal](bool) {
      if (alive.expired() || isFinal() || ++self->waits >= kSideAnswerWaits) return self->end();
      if (self->wait) self->wait();
    });
  };
  auto runner = nativeTurnRunner_;
  offMain<native::IndexedSession>(
      [runner, session] { return runner->latestSession(session); },
      [this, session, owner, reloadFrom, isFinal, watch](std::optional<native::IndexedSession> latest, std::exception_ptr) {
        auto check = [isFinal, watch] {
          if (isFinal()) return watch->end();
          if (watch->wait) watch->wait();
        };
        if (currentNativeOwner() != owner) return watch->wait();
        const std::int64_t shown = restoredIndexed() ? restoredIndexed()->completeBytes : 0;
        if (session.completeBytes < latest->completeBytes || shown < latest->completeBytes)
          return reloadFrom(*latest, check);
        check();
      });
}

}  // namespace velinto::conversation
