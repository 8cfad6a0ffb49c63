// The app's native agent loop behind the conversation model's NativeTurnRunner: each turn
// runs NativeSessionRuntime::runTurn on the installed turn coordinator with the native
// tools, and the coordinator's input side (steer, follow-up, interrupt) is reachable for
// what the user writes while a turn runs. Kept in its own library so the model does not
// link the loop, its providers and tools.
//
//   model.setNativeTurnRunner(std::make_shared<NativeLoopTurnRunner>());
//   // or, with a coordinator and tool dispatcher of the caller's own:
//   model.setNativeTurnRunner(std::make_shared<NativeLoopTurnRunner>(coordinator, tools));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "app/conversation/native_delivery.hpp"

namespace velinto::native {
class StandInTurnCoordination;
class ToolDispatcher;
struct TurnEnvironment;
}  // namespace velinto::native

namespace velinto::conversation {

class NativeLoopTurnRunner final : public NativeTurnRunner {
 public:
  // The stand-in coordinator and the native tools.
  NativeLoopTurnRunner();
  // Both must outlive the runner.
  NativeLoopTurnRunner(native::StandInTurnCoordination& coordinator, native::ToolDispatcher& tools);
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
  void requestInterrupt(const native::IndexedSession& session) override;
  // Through the environment's context discipline (none by default: nothing to compact).
  NativeCompaction compactSession(const native::IndexedSession& session, const std::optional<std::string>& focus,
                                  const std::optional<std::string>& agentDir) override;

 private:
  native::StandInTurnCoordination& coordinator_;
  std::unique_ptr<native::ToolDispatcher> ownedTools_;
  native::ToolDispatcher& tools_;
  std::mutex lock_;
  std::function<void(native::TurnEnvironment&)> adjust_;
  // Journal path -> the running turn (a serial number and its cancel).
  std::map<std::string, std::pair<std::uint64_t, base::CancelToken>> running_;
  std::uint64_t lastRunning_ = 0;
};

}  // namespace velinto::conversation
