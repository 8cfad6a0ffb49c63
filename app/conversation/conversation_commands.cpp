// The surface's smaller commands over the Pi socket: cancel of the current work, answers to
// the agent's interactive prompts, the thinking level, messages to other sessions, the
// collaboration lists and media previews. Each is one request/answer exchange; answers
// that arrive after the surface changed write nothing.
#include <thread>

#include "app/command/telemetry.hpp"
#include "app/conversation/conversation_model.hpp"
#include "app/conversation/failure_text.hpp"
#include "base/log.hpp"
#include "app/settings/text.hpp"

namespace velinto::conversation {

namespace {

std::string requestId() { return base::Uuid::v4().str_upper(); }

std::optional<std::string> branchOf(const std::optional<LiveWork>& work) {
  return work ? work->branch : std::nullopt;
}

}  // namespace

void ConversationModel::sendFieldsAndWait(const std::string& id, ConversationTransport::CommandFields fields,
                                          std::shared_ptr<ConversationTransport> on, std::chrono::milliseconds timeout,
                                          ResultCallback done) {
  std::string operation;
  if (auto op = fields.find("op"); op != fields.end())
    if (const auto* text = std::get_if<std::string>(&op->second)) operation = *text;
  waitForResult(id, operation, timeout,
                [on, fields = std::move(fields)](ConversationTransport::Completion sent) {
                  if (!on) {
                    sent(std::make_exception_ptr(
                        TransportFailure::transportFailed("The Pi conversation socket is not connected.")));
                    return;
                  }
                  on->sendCommand(fields, {}, std::move(sent));
                },
                std::move(done));
}

// ---------------------------------------------------------------- cancel

void ConversationModel::cancel(const base::Uuid& surface, const std::string& session,
                               const std::optional<std::string>& branch, const std::optional<OrganizationProfile>& profile,
                               std::function<void()> done) {
  if (!done) done = [] {};
  if (profile && (!boundProfile() || !(*boundProfile() == *profile))) return done();
  if (auto runtime = activeExternalRuntime(); runtime && boundSurface() == surface) return runtime->cancel(std::move(done));
  if (activeTransport()) {
    if (!isConnected(surface) || sessionId() != session) return done();
    auto recorded = surfaceSessions().find(surface);
    if (recorded == surfaceSessions().end() || recorded->second != session) return done();
    if (branch != branchOf(liveWork())) return done();
    auto transport = activeTransport();
    if (!transport) return done();
    const std::string id = requestId();
    std::weak_ptr<bool> alive = alive_;
    sendAndWait(id, {{"id", id}, {"op", "cancel"}, {"sessionId", session}, {"branch", branch.value_or("")}}, {},
                transport, kCancelTimeout,
                [this, alive, surface, session, done = std::move(done)](std::optional<CommandResult> result,
                                                                        std::exception_ptr error) {
                  if (alive.expired()) return;
                  const bool stillShown = isConnected(surface) && sessionId() == session;
                  if (error) {
                    if (stillShown) sendError.set(describe(error));
                  } else if (!result->ok && stillShown) {
                    sendError.set(result->error.value_or("Pi could not stop the current request."));
                  }
                  done();
                });
    return;
  }
  const auto owner = currentNativeOwner();
  if (!owner || owner->surface != surface || owner->session != session) return done();
  if (restoredIndexed() && nativeTurnRunner_) nativeTurnRunner_->cancelTurn(*restoredIndexed());
  if (auto turn = nativeTurns().find(*owner); turn != nativeTurns().end() && turn->second.task)
    turn->second.task->cancel();
  done();
}

void ConversationModel::cancelNativeTurns(const base::Uuid& surface) {
  for (const auto& [key, turn] : nativeTurns())
    if (key.surface == surface && turn.task) turn.task->cancel();
}

// ---------------------------------------------------------------- prompt replies, thinking, messages

void ConversationModel::respondToUIPrompt(const std::string& promptId, std::optional<bool> confirmed,
                                          std::optional<std::string> selection, std::optional<std::string> value,
                                          bool cancelled, std::function<void()> done) {
  if (!done) done = [] {};
  auto transport = activeTransport();
  if (!transport || !isConnected()) {
    sendError.set("No active Pi conversation socket on this surface.");
    return done();
  }
  const std::string id = requestId();
  ConversationTransport::CommandFields fields{{"id", id}, {"op", "ui_response"}, {"promptId", promptId}};
  if (cancelled) fields["cancelled"] = true;
  if (confirmed) fields["confirmed"] = *confirmed;
  if (selection) fields["selection"] = *selection;
  if (value) fields["value"] = *value;
  std::weak_ptr<bool> alive = alive_;
  sendFieldsAndWait(id, std::move(fields), transport, kRequestTimeout,
                    [this, alive, done = std::move(done)](std::optional<CommandResult> result, std::exception_ptr error) {
                      if (alive.expired()) return;
                      if (error)
                        sendError.set(describe(error));
                      else if (!result->ok)
                        sendError.set(result->error.value_or("Pi could not apply your prompt response."));
                      done();
                    });
}

void ConversationModel::selectThinking(const std::string& level, std::function<void()> done) {
  if (!done) done = [] {};
  if (auto runtime = activeExternalRuntime()) return runtime->selectThinking(level, std::move(done));
  if (auto transport = activeTransport()) {
    sendError.set(std::nullopt);
    const std::string id = requestId();
    std::weak_ptr<bool> alive = alive_;
    sendAndWait(id, {{"id", id}, {"op", "thinking"}, {"level", level}}, {}, transport, kRequestTimeout,
                [this, alive, level, done = std::move(done)](std::optional<CommandResult> result,
                                                             std::exception_ptr error) {
                  if (alive.expired()) return;
                  if (error)
                    sendError.set(describe(error));
                  else if (!result->ok)
                    sendError.set(result->error.value_or("Pi rejected thinking level " + level + "."));
                  done();
                });
    return;
  }
  if (restoredIndexed() && isNativeReady() && boundSurface()) return selectNativeThinking(level, std::move(done));
  sendError.set("No active Pi conversation socket on this surface.");
  done();
}

void ConversationModel::sendMessageToSession(const std::string& slug, const std::string& text,
                                             std::function<void(bool, std::string)> done) {
  const std::string target = settings::trimmed(slug);
  const std::string message = settings::trimmed(text);
  if (target.empty() || message.empty()) return done(false, "Target session slug and message are required.");
  auto transport = activeTransport();
  if (!transport) return done(false, "Connect to a live Pi session surface to send session messages.");
  const std::string id = requestId();
  sendAndWait(id, {{"id", id}, {"op", "session_send"}, {"slug", target}, {"text", message}}, {}, transport,
              kRequestTimeout,
              [target, done = std::move(done)](std::optional<CommandResult> result, std::exception_ptr error) {
                if (error) return done(false, describe(error));
                if (!result->ok) return done(false, result->error.value_or("Could not send message to @" + target + "."));
                std::string disposition = result->disposition.value_or("queued");
                std::string shown;
                for (char c : disposition) shown += c == ':' ? std::string(" \u00b7 ") : std::string(1, c);
                done(true, "Message " + shown + " for @" + target);
              });
}

void ConversationModel::refreshCollaboration() {
  auto transport = activeTransport();
  if (!transport) return;
  const std::string id = requestId();
  sendAndWait(id, {{"id", id}, {"op", "collaboration"}}, {}, transport, kRequestTimeout,
              [](std::optional<CommandResult>, std::exception_ptr) {});
}

// ---------------------------------------------------------------- media previews

void ConversationModel::previewMedia(const std::string& blockId, const std::string& session, const base::Uuid& surface,
                                     const std::optional<std::string>& branch, base::CancelToken cancel,
                                     MediaCallback done) {
  auto transport = activeTransport();
  if (boundSurface() != surface || sessionId() != session || branchOf(liveWork()) != branch || !transport ||
      !isConnected()) {
    return done(std::nullopt, std::make_exception_ptr(
                                  CommandFailure("The media belongs to a different or disconnected Pi session.")));
  }
  if (cancel.cancelled()) return done(std::nullopt, std::make_exception_ptr(MediaPreviewCancelled()));
  const std::string id = requestId();
  const int gen = generation();
  std::weak_ptr<bool> alive = alive_;
  // Cancelling the caller's token ends the wait and tells Pi to stop preparing; a preview
  // that already arrived sends nothing.
  auto registration = std::make_shared<base::CancelToken::Registration>();
  auto gate = gate_;
  mediaWaiters.mutate([&](auto& waiters) {
    waiters[id] = [this, alive, registration, gen, transport, surface, session, branch, cancel,
                   done = std::move(done)](std::optional<MediaPreview> preview, std::exception_ptr error) {
      registration->reset();
      if (alive.expired()) return;
      if (error) return done(std::nullopt, error);
      if (cancel.cancelled()) return done(std::nullopt, std::make_exception_ptr(MediaPreviewCancelled()));
      if (generation() != gen || boundSurface() != surface || sessionId() != session || branchOf(liveWork()) != branch ||
          activeTransport() != transport || !isConnected())
        return done(std::nullopt,
                    std::make_exception_ptr(CommandFailure("The conversation changed while preparing the media.")));
      done(std::move(preview), nullptr);
    };
  });
  *registration = cancel.on_cancel([this, alive, gate, id, transport] {
    gate->post([this, alive, id, transport] {
      if (alive.expired()) return;
      auto it = mediaWaiters().find(id);
      if (it == mediaWaiters().end()) return;  // already ended: nothing to cancel
      MediaCallback waiter;
      mediaWaiters.mutate([&](auto& waiters) {
        waiter = std::move(waiters.at(id));
        waiters.erase(id);
      });
      waiter(std::nullopt, std::make_exception_ptr(MediaPreviewCancelled()));
      transport->sendCommand(std::map<std::string, std::string>{{"id", requestId()}, {"op", "media_preview_cancel"}, {"targetId", id}},
                             {}, [id](std::exception_ptr error) {
                               if (error) base::log::warn("Could not cancel media preview " + id + ": " + describe(error));
                             });
    });
  });
  transport->sendCommand(std::map<std::string, std::string>{{"id", id}, {"op", "media_preview"}, {"blockId", blockId}}, {},
                         [this, alive, gate, id](std::exception_ptr error) {
                           if (!error) return;
                           gate->post([this, alive, id, error] {
                             if (alive.expired()) return;
                             auto it = mediaWaiters().find(id);
                             if (it == mediaWaiters().end()) return;
                             MediaCallback waiter;
                             mediaWaiters.mutate([&](auto& waiters) {
                               waiter = std::move(waiters.at(id));
                               waiters.erase(id);
                             });
                             waiter(std::nullopt, error);
                           });
                         });
}

}  // namespace velinto::conversation

namespace velinto::conversation {

// The native thinking change: a journal entry through the coordinator, then a reload of
// the shown journal; each step after a wait checks that the same owner is still shown.
void ConversationModel::selectNativeThinking(const std::string& level, std::function<void()> done) {
  const native::IndexedSession indexed = *restoredIndexed();
  if (!indexed.nativeOwned && boundSurface() &&
      command::zuzi::hasLiveExternalAgent(*boundSurface(), indexed.sessionId)) {
    restoredSurfaceHasExternalAgent.set(true);
    sendError.set("An external Pi process is running on this surface. Wait for its socket to reconnect.");
    return done();
  }
  if (nativeBusy() || hasNativeWriter(indexed) || sending()) {
    sendError.set("Wait for the current turn to finish before changing thinking level.");
    return done();
  }
  const int gen = generation();
  const auto owner = currentNativeOwner();
  const auto agentDir = boundAgentDir(), bind = boundBriselBind(), quenchet = boundQuenchetDir();
  const base::Uuid surface = *boundSurface();
  base::Uuid workspace = base::Uuid::v4();
  if (projection() && projection()->connected)
    if (auto parsed = base::Uuid::parse(projection()->connected->workspaceId)) workspace = *parsed;
  auto runner = nativeTurnRunner_;
  std::weak_ptr<bool> alive = alive_;
  auto gate = gate_;
  auto current = [this, gen, owner] { return generation() == gen && currentNativeOwner() == owner; };
  std::thread([=, this] {
    std::optional<native::IndexedSession> appended;
    std::exception_ptr error;
    bool active = false;
    try {
      const auto latest = runner->latestSession(indexed);
      active = runner->isTurnActive(latest);
      if (!active) {
        kc::Json fields = kc::Json::object();
        fields.put("thinkingLevel", kc::Json::string_value(level));
        appended = runner->appendEntry(latest, "thinking_level_change", fields);
      }
    } catch (...) {
      error = std::current_exception();
    }
    gate->post([=, this] {
      if (alive.expired()) return;
      if (!current()) return done();
      if (active) {
        sendError.set("Wait for the current turn to finish before changing thinking level.");
        return done();
      }
      if (error) {
        sendError.set(describe(error));
        return done();
      }
      restoreNativeSession(
          surface, agentDir, bind, quenchet, nullptr,
          [indexed = *appended, workspace, surface, agentDir] {
            return loadRestoredProjection(indexed, workspace, surface, agentDir);
          },
          [this, current, done](std::exception_ptr e) {
            if (current()) {
              if (e)
                sendError.set(describe(e));
              else
                sendError.set(std::nullopt);
            }
            done();
          });
    });
  }).detach();
}

}  // namespace velinto::conversation
