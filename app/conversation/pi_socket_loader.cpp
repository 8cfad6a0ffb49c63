#include "app/conversation/pi_socket_loader.hpp"

namespace velinto::conversation {

namespace {

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

PiSocketLoader::~PiSocketLoader() {
  *alive_ = false;
  readCancel_.cancel();
}

void PiSocketLoader::stop() {
  readCancel_.cancel();
  if (auto transport = model_.activeTransport()) transport->close();
}

void PiSocketLoader::bind(BindRequest request, std::function<void(std::exception_ptr)> connected) {
  model_.generation.mutate([](int& g) { ++g; });
  const int generation = model_.generation();
  model_.failPendingWaiters("Switched surface.");
  stop();
  readCancel_ = base::CancelToken();

  model_.boundSurface.set(request.surface);
  model_.boundProfile.set(request.profile);
  model_.boundProfileEpoch.set(request.epoch);
  model_.boundAgentDir.set(request.agentDir);
  model_.activeExternalRuntime.set(nullptr);
  model_.externalSubId.set(std::nullopt);
  model_.restoredIndexed.set(std::nullopt);
  model_.upgradingToSocket.set(false);
  model_.reason.set(std::nullopt);
  model_.failed.set(false);
  model_.sessionId.set(request.sessionId);
  model_.wasStreamBusy.set(false);
  model_.navigationRevision.set(-1);
  model_.projectedWorkUpdate.set(0);
  // Paging and jump state belong to the transcript shown before.
  model_.loadingEarlier.set(false);
  model_.historyError.set(std::nullopt);
  model_.historyNotice.set(std::nullopt);
  model_.historyAnchor.set(std::nullopt);
  model_.jumpTargetId.set(std::nullopt);
  model_.highlightedTurnId.set(std::nullopt);
  model_.visibleLimit.set(30);
  const std::string surfaceText = upper(request.surface.str());
  model_.projection.set(std::make_shared<ConversationProjection>(
      ConversationProjection::Identity{request.workspaceId, surfaceText, kProtocolVersion}, request.agentDir));
  auto transport = ConversationTransport::create();
  model_.activeTransport.set(transport);

  std::weak_ptr<bool> alive = alive_;
  ConversationTransport::ConnectRequest connect{surfaceText, request.agentDir, request.historyBefore, request.sessionId,
                                                request.environment};
  transport->connect(std::move(connect), readCancel_,
                     [this, gate = model_.gate(), alive, generation, request,
                      connected = std::move(connected)](std::exception_ptr error) {
                       gate->post([this, alive, generation, request, connected, error] {
                         if (alive.expired() || model_.generation() != generation) return;
                         if (error) {
                           std::string text;
                           try {
                             std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                             text = e.what();
                           }
                           const Environment env =
                               request.environment ? *request.environment : ConversationTransport::processEnvironment();
                           auto status = ConversationTransport::statusFailureReason(request.surface.str(),
                                                                                   request.agentDir, env);
                           model_.reason.set(status.value_or(text));
                           model_.failed.set(true);
                         }
                         if (connected) connected(error);
                         if (!error) readNext(generation);
                       });
                     });
}

void PiSocketLoader::readNext(int generation) {
  auto transport = model_.activeTransport();
  if (!transport) return;
  std::weak_ptr<bool> alive = alive_;
  transport->nextBatch(readCancel_, [this, gate = model_.gate(), alive, generation](
                                        std::optional<std::vector<std::string>> records, std::exception_ptr error) {
    gate->post([this, alive, generation, records = std::move(records), error]() mutable {
      if (alive.expired() || model_.generation() != generation) return;
      if (error || !records) return ended(generation, error);
      applyBatch(generation, std::move(*records));
    });
  });
}

void PiSocketLoader::applyBatch(int generation, std::vector<std::string> records) {
  auto projection = model_.projection();
  if (!projection) return;
  ConversationProjection& p = *projection;
  for (const auto& record : records) {
    p.consume(record);
    ++framesApplied_;
  }
  p.prepareForDisplay();
  std::vector<CommandResult> results = std::move(p.pendingResults);
  p.pendingResults.clear();
  std::vector<std::pair<std::string, MediaPreview>> media = std::move(p.pendingMedia);
  p.pendingMedia.clear();

  if (p.sessionId && p.sessionId != model_.sessionId()) {
    model_.sessionId.set(p.sessionId);
    if (auto surface = model_.boundSurface())
      model_.surfaceSessions.mutate([&](auto& sessions) { sessions[*surface] = *p.sessionId; });
  }
  if (p.workUpdate != model_.projectedWorkUpdate()) {
    model_.projectedWorkUpdate.set(p.workUpdate);
    model_.liveWork.set(p.liveWork);
    model_.workUpdate.mutate([](int& w) { ++w; });
  }
  model_.routedInputs.set(p.routedInputs);
  model_.managedWorkers.set(p.managedWorkers);
  model_.monitor.set(p.monitor);
  if (p.navigationRevision != model_.navigationRevision()) {
    model_.navigationRevision.set(p.navigationRevision);
    model_.changed().emit(ModelField::navigationEntries);
  }
  model_.projection.mutate([](auto&) {});  // changed in place

  const bool busy = p.busy;
  if (model_.wasStreamBusy() && !busy && model_.boundSurface())
    model_.publishCompletion({base::Uuid::v4(), *model_.boundSurface(), p.sessionId, TurnOutcome::completed, std::nullopt});
  model_.wasStreamBusy.set(busy);

  model_.deliverResults(std::move(results));
  model_.deliverMedia(std::move(media));
  if (model_.generation() != generation) return;  // a waiter re-bound the model

  using Kind = ConversationProjection::Phase::Kind;
  if (p.phase.kind == Kind::rejected || p.phase.kind == Kind::closed) {
    model_.reason.set(p.phase.reason);
    model_.failed.set(p.phase.kind == Kind::rejected);
    model_.failPendingWaiters(p.phase.reason.empty() ? "The Pi conversation socket closed." : p.phase.reason);
    if (auto transport = model_.activeTransport()) transport->close();
    return;
  }
  readNext(generation);
}

void PiSocketLoader::ended(int generation, std::exception_ptr error) {
  if (model_.generation() != generation) return;
  std::string text = "The Pi conversation socket closed.";
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const TransportCancelled&) {
      return;  // stopped on purpose
    } catch (const std::exception& e) {
      text = e.what();
    }
  }
  model_.failPendingWaiters(text);
  model_.reason.set(text);
  model_.failed.set(error != nullptr);
  // The stream is over: let the peer see the connection go.
  if (auto transport = model_.activeTransport()) transport->close();
}

}  // namespace velinto::conversation
