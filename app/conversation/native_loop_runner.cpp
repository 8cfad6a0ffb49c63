#include "app/conversation/native_loop_runner.hpp"

#include <cstdio>

#include "app/command/command_failure.hpp"
#include "app/conversation/admitted_model.hpp"
#include "app/native/session_runtime.hpp"
#include "app/native/turn_coordinator.hpp"
#include "gate_journal.hpp"
#include "native_tool_dispatcher.hpp"
#include "run_turn.hpp"
#include "shared_turn_coordination.hpp"

namespace velinto::conversation {

namespace {
native::NativeTurnCoordinator& coordinator() { return native::NativeTurnCoordinator::shared(); }
}  // namespace

NativeLoopTurnRunner::NativeLoopTurnRunner()
    : ownedTools_(std::make_unique<native::NativeToolDispatcher>()), tools_(*ownedTools_) {}

NativeLoopTurnRunner::NativeLoopTurnRunner(native::ToolDispatcher& tools) : tools_(tools) {}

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
  if (request.admission) arguments.admission = turnAdmission(*request.admission);
  arguments.onInputCommitted = request.onInputCommitted;
  arguments.onSessionUpdate = request.onSessionUpdate;
  arguments.onThinkingUpdate = request.onThinkingUpdate;
  arguments.cancel = request.cancel;

  native::TurnEnvironment environment;
  {
    std::lock_guard guard(lock_);
    environment.coordinator = &native::SharedTurnCoordination::shared();
    environment.tools = &tools_;
    if (adjust_) adjust_(environment);
  }
  try {
    native::TurnOutcome outcome = native::NativeSessionRuntime::runTurn(arguments, environment);
    return {std::move(outcome.session), std::move(outcome.reply)};
  } catch (const native::TurnFailure& failure) {
    throw NativeTurnFailure(failure.what(), failure.inputCommitted, failure.cancelled);
  }
}

void NativeLoopTurnRunner::cancelTurn(const native::IndexedSession& session) { coordinator().cancelTurn(session); }

bool NativeLoopTurnRunner::isTurnActive(const native::IndexedSession& session) {
  return coordinator().isTurnActive(session);
}

native::IndexedSession NativeLoopTurnRunner::latestSession(const native::IndexedSession& fallback) {
  return coordinator().latestSession(fallback);
}

native::IndexedSession NativeLoopTurnRunner::appendEntry(const native::IndexedSession& session, const std::string& type,
                                                         const kc::Json& fields) {
  return coordinator().appendEntryLocked(session, type, fields);
}

void NativeLoopTurnRunner::requestInterrupt(const native::IndexedSession& session,
                                            const std::optional<std::string>& occurrenceId) {
  coordinator().requestInterrupt(std::nullopt, occurrenceId, session);
}

NativeCompaction NativeLoopTurnRunner::compactSession(const native::IndexedSession& session,
                                                      const std::optional<std::string>& focus,
                                                      const std::optional<std::string>& agentDir) {
  // The loop's own compaction command: one forced discipline pass through the coordinator,
  // answered with "Compacted <n> messages (<size> bytes)."
  NativeTurnRequest request;
  request.session = session;
  request.prompt = focus ? "/compact " + *focus : "/compact";
  request.agentDir = agentDir;
  NativeTurnResult result = runTurn(std::move(request));
  NativeCompaction out;
  out.session = std::move(result.session);
  long long removed = 0;
  if (std::sscanf(result.reply.c_str(), "Compacted %lld messages", &removed) == 1) out.removedMessages = removed;
  out.summary = result.reply;
  return out;
}

// ---------------------------------------------------------------- the gate's records

NativeLoopInputGate::NativeLoopInputGate() {
  isTurnActive = [](const native::IndexedSession& s) { return coordinator().isTurnActive(s); };
}

native::IndexedSession NativeLoopInputGate::recordReceipt(const std::string& occurrenceId, const std::string& text,
                                                          const std::string& mode, const native::IndexedSession& session) {
  return native::NativeInputGate::recordReceipt(occurrenceId, text, mode, session);
}

native::IndexedSession NativeLoopInputGate::recordOutcome(const std::string& occurrenceId, const std::string& state,
                                                          const GateOutcomeDetails& d,
                                                          const native::IndexedSession& session) {
  return native::NativeInputGate::recordOutcome(
      occurrenceId, state,
      {.detail = d.detail, .taskId = d.taskId, .taskTitle = d.taskTitle, .queue = d.queue,
       .queuePosition = d.queuePosition, .revision = d.revision, .latencyMs = d.latencyMs},
      session);
}

}  // namespace velinto::conversation
