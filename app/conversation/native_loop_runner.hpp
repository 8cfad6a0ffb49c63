// The app's native agent loop behind the conversation model's NativeTurnRunner: each turn
// runs NativeSessionRuntime::runTurn on the one turn coordinator with the native tools;
// stops, interrupts and appends go to the same coordinator. NativeLoopInputGate writes the
// input gate's journal records through the gate's own writers. Kept in its own library so
// the model does not link the loop, its providers and tools.
//
//   model.setNativeTurnRunner(std::make_shared<NativeLoopTurnRunner>());
//   model.setNativeInputGate(std::make_shared<NativeLoopInputGate>());
//   // or, with a tool dispatcher of the caller's own:
//   model.setNativeTurnRunner(std::make_shared<NativeLoopTurnRunner>(tools));
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "app/conversation/native_delivery.hpp"
#include "app/conversation/native_input_gate.hpp"

namespace velinto::native {
class ToolDispatcher;
struct TurnEnvironment;
}  // namespace velinto::native

namespace velinto::conversation {

class NativeLoopTurnRunner final : public NativeTurnRunner {
 public:
  // The native tools.
  NativeLoopTurnRunner();
  // `tools` must outlive the runner.
  explicit NativeLoopTurnRunner(native::ToolDispatcher& tools);
  ~NativeLoopTurnRunner() override;

  // Lets the caller adjust each turn's environment (context blocks, routing, hooks) before
  // the turn starts; coordinator and tools are already set.
  void setEnvironmentAdjuster(std::function<void(native::TurnEnvironment&)> adjust);

  NativeTurnResult runTurn(NativeTurnRequest request) override;
  void cancelTurn(const native::IndexedSession& session) override;
  bool isTurnActive(const native::IndexedSession& session) override;
  native::IndexedSession latestSession(const native::IndexedSession& fallback) override;
  native::IndexedSession appendEntry(const native::IndexedSession& session, const std::string& type,
                                     const kc::Json& fields) override;
  void requestInterrupt(const native::IndexedSession& session, const std::optional<std::string>& occurrenceId) override;
  // The loop's compaction command (its context discipline, forced, with the focus).
  NativeCompaction compactSession(const native::IndexedSession& session, const std::optional<std::string>& focus,
                                  const std::optional<std::string>& agentDir) override;

 private:
  std::unique_ptr<native::ToolDispatcher> ownedTools_;
  native::ToolDispatcher& tools_;
  std::mutex lock_;
  std::function<void(native::TurnEnvironment&)> adjust_;
};

// The gate's journal records (receipts, outcomes) through the input gate's writers; a
// message to an idle session starts a turn. Routing into a running turn, todos and side
// answers are refused until the gate's router is installed.
class NativeLoopInputGate final : public StandInInputGate {
 public:
  NativeLoopInputGate();
  native::IndexedSession recordReceipt(const std::string& occurrenceId, const std::string& text, const std::string& mode,
                                       const native::IndexedSession& session) override;
  native::IndexedSession recordOutcome(const std::string& occurrenceId, const std::string& state,
                                       const GateOutcomeDetails& details,
                                       const native::IndexedSession& session) override;
};

}  // namespace velinto::conversation
