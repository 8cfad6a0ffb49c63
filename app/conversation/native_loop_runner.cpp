#include "app/conversation/native_loop_runner.hpp"

#include "app/command/command_failure.hpp"
#include "app/native/session_runtime.hpp"
#include "native_tool_dispatcher.hpp"
#include "run_turn.hpp"

namespace velinto::conversation {

namespace {

native::ReadyModel::Destination destinationOf(NativeTurnAdmission::Destination d) {
  switch (d) {
    case NativeTurnAdmission::Destination::onDevice: return native::ReadyModel::Destination::onDevice;
    case NativeTurnAdmission::Destination::localServer: return native::ReadyModel::Destination::localServer;
    case NativeTurnAdmission::Destination::hosted: return native::ReadyModel::Destination::hosted;
    case NativeTurnAdmission::Destination::automatic: return native::ReadyModel::Destination::automatic;
  }
  return native::ReadyModel::Destination::hosted;
}

}  // namespace

NativeLoopTurnRunner::NativeLoopTurnRunner()
    : coordinator_(native::StandInTurnCoordination::shared()),
      ownedTools_(std::make_unique<native::NativeToolDispatcher>()),
      tools_(*ownedTools_) {}

NativeLoopTurnRunner::NativeLoopTurnRunner(native::StandInTurnCoordination& coordinator, native::ToolDispatcher& tools)
    : coordinator_(coordinator), tools_(tools) {}

NativeLoopTurnRunner::~NativeLoopTurnRunner() = default;

void NativeLoopTurnRunner::setEnvironmentAdjuster(std::function<void(native::TurnEnvironment&)> adjust) {
  std::lock_guard guard(lock_);
  adjust_ = std::move(adjust);
}

NativeTurnResult NativeLoopTurnRunner::runTurn(NativeTurnRequest request) {
  native::RunTurnArguments arguments;
  arguments.session = request.session;
  arguments.prompt = request.prompt;
  for (const auto& image : request.images) {
    // Retained images live in Pi's media store; a native turn takes the bytes only.
    if (image.kind != EncodedImageAttachment::Kind::bytes)
      throw NativeTurnFailure("This image cannot be sent to a native session. Attach the file again.", false, false);
    arguments.images.push_back({image.mimeType, image.base64});
  }
  arguments.agentDir = request.agentDir;
  arguments.briselBind = request.briselBind;
  arguments.quenchetDir = request.quenchetDir;
  arguments.allowSubagent = request.allowSubagent;
  if (request.admission)
    arguments.admission = native::TurnAdmission{
        {{request.admission->provider, request.admission->modelId}, destinationOf(request.admission->destination)},
        request.admission->branch};
  arguments.onInputCommitted = request.onInputCommitted;
  arguments.onSessionUpdate = request.onSessionUpdate;
  arguments.onThinkingUpdate = request.onThinkingUpdate;
  arguments.cancel = request.cancel;

  native::TurnEnvironment environment;
  {
    std::lock_guard guard(lock_);
    environment.coordinator = &coordinator_;
    environment.tools = &tools_;
    if (adjust_) adjust_(environment);
  }
  const std::string file = request.session.file.string();
  std::uint64_t id = 0;
  {
    std::lock_guard guard(lock_);
    id = ++lastRunning_;
    running_[file] = {id, request.cancel};
  }
  struct Unregister {
    NativeLoopTurnRunner* self;
    std::string file;
    std::uint64_t id;
    ~Unregister() {
      std::lock_guard guard(self->lock_);
      auto it = self->running_.find(file);
      // A later turn of the same journal may have registered meanwhile; keep it.
      if (it != self->running_.end() && it->second.first == id) self->running_.erase(it);
    }
  } unregister{this, file, id};

  try {
    native::TurnOutcome outcome = native::NativeSessionRuntime::runTurn(arguments, environment);
    return {std::move(outcome.session), std::move(outcome.reply)};
  } catch (const native::TurnFailure& failure) {
    throw NativeTurnFailure(failure.what(), failure.inputCommitted, failure.cancelled);
  }
}

void NativeLoopTurnRunner::cancelTurn(const native::IndexedSession& session) {
  // Queued input goes with the turn the user stops.
  coordinator_.takeSteerEntries(session);
  while (coordinator_.takeNextFollowUpEntry(session)) {
  }
  coordinator_.takeInterruptReplacementEntry(session);
  std::optional<base::CancelToken> token;
  {
    std::lock_guard guard(lock_);
    if (auto it = running_.find(session.file.string()); it != running_.end()) token = it->second.second;
  }
  if (token) token->cancel();
}

bool NativeLoopTurnRunner::isTurnActive(const native::IndexedSession& session) {
  return coordinator_.activeTurn(session).has_value();
}

native::IndexedSession NativeLoopTurnRunner::latestSession(const native::IndexedSession& fallback) {
  return coordinator_.latestSession(fallback);
}

native::IndexedSession NativeLoopTurnRunner::appendEntry(const native::IndexedSession& session, const std::string& type,
                                                         const kc::Json& fields) {
  return coordinator_.mutate(session, [&](native::IndexedSession current) {
    return native::NativeSessionRuntime::appendEntry(std::move(current), type, fields);
  });
}

void NativeLoopTurnRunner::requestInterrupt(const native::IndexedSession& session) {
  coordinator_.takeSteerEntries(session);
  coordinator_.requestInterrupt(session, std::nullopt);
}

NativeCompaction NativeLoopTurnRunner::compactSession(const native::IndexedSession& session,
                                                      const std::optional<std::string>& focus,
                                                      const std::optional<std::string>& agentDir) {
  native::TurnEnvironment environment;
  {
    std::lock_guard guard(lock_);
    environment.coordinator = &coordinator_;
    environment.tools = &tools_;
    if (adjust_) adjust_(environment);
  }
  const std::string nothing = "Session does not yet have enough messages to compact.";
  if (!environment.contextDiscipline) throw command::CommandFailure(nothing);
  NativeCompaction out;
  out.session = coordinator_.mutate(session, [&](native::IndexedSession current) {
    native::ContextDisciplineRequest request{.session = std::move(current), .focus = focus,
                                             .agentDir = agentDir.value_or(""), .forceCompact = true,
                                             .enableFolding = false};
    native::ContextDisciplineResult result = environment.contextDiscipline(request);
    if (!result.summary) throw command::CommandFailure(nothing);
    out.summary = *result.summary;
    out.removedMessages = result.removedMessages;
    return result.session;
  });
  return out;
}

}  // namespace velinto::conversation
