// What a native turn needs of its neighbours, as small interfaces: the turn coordinator
// (the one owner of a session's turn state: the active turn, its phase, the step
// canceller, the steer, follow-up and interrupt queues, and every journal write while a
// turn may run) and the tool dispatcher (runs one tool call). Everything
// else a turn may use (routing, context discipline, inbox, hand-off, context commands) is
// a replaceable function in TurnEnvironment with a working default.
//
//   TurnEnvironment env{.tools = &myTools};          // the stand-in coordinator by default
//   auto out = NativeSessionRuntime::runTurn({.session = s, .prompt = "fix the build"}, env);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "json/json.hpp"
#include "session_index.hpp"

namespace velinto::native {

// An image sent with a prompt: its media type and base64 data.
struct ImageAttachment {
  std::string mimeType;
  std::string data;
};

// Input sent to a session while a turn runs.
struct QueuedInput {
  std::optional<std::string> occurrenceId{};  // the input gate's record of it, when it has one
  std::string text{};
  std::vector<ImageAttachment> images{};
};

class TurnCoordination {
 public:
  virtual ~TurnCoordination() = default;
  using Observer = std::function<void(const IndexedSession&)>;

  // Throws "A turn is already running in this session. Wait for it to finish, or stop it
  // first." Returns the turn id (the given one, or a new one) and the freshest session.
  virtual std::pair<std::string, IndexedSession> beginTurn(const IndexedSession& session,
                                                           const std::optional<std::string>& turnId, Observer observer) = 0;
  virtual void endTurn(const IndexedSession& session, const std::string& turnId, bool completedCleanly) = 0;
  virtual IndexedSession latestSession(const IndexedSession& fallback) = 0;
  // One mutation of a session at a time, on its freshest index; observers see the result.
  virtual IndexedSession mutate(const IndexedSession& initial, const std::function<IndexedSession(IndexedSession)>& body) = 0;
  virtual void setPhase(const IndexedSession& session, const std::string& turnId, const std::string& phase) = 0;
  // An empty function clears it.
  virtual void setStepCanceller(const IndexedSession& session, const std::string& turnId, std::function<void()> cancel) = 0;
  virtual bool isInterruptRequested(const IndexedSession& session, const std::string& turnId) = 0;
  // Clears the interrupt request too.
  virtual std::optional<QueuedInput> takeInterruptReplacementEntry(const IndexedSession& session) = 0;
  virtual std::vector<QueuedInput> takeSteerEntries(const IndexedSession& session) = 0;
  virtual std::optional<QueuedInput> takeNextFollowUpEntry(const IndexedSession& session) = 0;
  virtual void waitForPendingTodoEdits(const IndexedSession& session) = 0;
};

// The coordinator a turn uses until the input gate installs its own: the turn table and
// queues here, journal writes through NativeTurnCoordinator's serialised mutations.
class StandInTurnCoordination final : public TurnCoordination {
 public:
  static StandInTurnCoordination& shared();

  std::pair<std::string, IndexedSession> beginTurn(const IndexedSession& session, const std::optional<std::string>& turnId,
                                                   Observer observer) override;
  void endTurn(const IndexedSession& session, const std::string& turnId, bool completedCleanly) override;
  IndexedSession latestSession(const IndexedSession& fallback) override;
  IndexedSession mutate(const IndexedSession& initial, const std::function<IndexedSession(IndexedSession)>& body) override;
  void setPhase(const IndexedSession& session, const std::string& turnId, const std::string& phase) override;
  void setStepCanceller(const IndexedSession& session, const std::string& turnId, std::function<void()> cancel) override;
  bool isInterruptRequested(const IndexedSession& session, const std::string& turnId) override;
  std::optional<QueuedInput> takeInterruptReplacementEntry(const IndexedSession& session) override;
  std::vector<QueuedInput> takeSteerEntries(const IndexedSession& session) override;
  std::optional<QueuedInput> takeNextFollowUpEntry(const IndexedSession& session) override;
  void waitForPendingTodoEdits(const IndexedSession&) override {}

  // The input side: queue input for a running turn, or stop its current step (and,
  // with a replacement, continue with that instead).
  void enqueueSteer(const IndexedSession& session, QueuedInput input);
  void enqueueFollowUp(const IndexedSession& session, QueuedInput input);
  void requestInterrupt(const IndexedSession& session, std::optional<QueuedInput> replacement);
  // "idle" when no turn runs.
  std::string phase(const IndexedSession& session);
  std::optional<std::string> activeTurn(const IndexedSession& session);
  // Inputs recorded as not delivered when a turn ended uncleanly, with their detail.
  std::vector<std::pair<QueuedInput, std::string>> undelivered(const IndexedSession& session);

 private:
  struct State {
    std::optional<std::string> turnId;
    std::string phase = "idle";
    std::function<void()> stepCanceller;
    bool interruptRequested = false;
    std::optional<QueuedInput> replacement;
    std::vector<QueuedInput> steers, followUps;
    std::vector<std::pair<QueuedInput, std::string>> undelivered;
    std::shared_ptr<void> observation;
  };
  State& state(const IndexedSession& session);
  std::mutex lock_;
  std::map<std::string, State> states_;
};

// One tool call as the turn hands it to the dispatcher.
struct ToolCallRequest {
  std::string cwd;
  std::string agentDir;
  std::optional<std::string> briselBind;
  std::optional<std::string> quenchetDir;
  bool allowSubagent = false;
  std::string sessionId;
  std::string toolCallId;
  std::filesystem::path sessionFile;
  base::CancelToken cancel;  // raised by an interrupt or a cancelled turn
};

struct ToolOutcome {
  std::string text;
  bool isError = false;
};

struct WorkToolOutcome {
  IndexedSession session;
  std::string text;
};

class ToolDispatcher {
 public:
  virtual ~ToolDispatcher() = default;
  // One tool call. An ordinary failure is an error outcome; command::CommandCancelled when
  // the call was cancelled; anything else thrown ends the turn.
  virtual ToolOutcome executeTool(const std::string& name, const kc::Json& arguments, const ToolCallRequest& call) = 0;
  // A work tool ("get_goal", "create_goal", "update_goal", "todo_update"), run inside the
  // coordinator's mutation of the session; returns the session after its writes.
  virtual WorkToolOutcome executeWorkTool(const std::string& name, const kc::Json& arguments, const IndexedSession& session,
                                          std::int64_t nowMs, const std::string& origin) = 0;
};

}  // namespace velinto::native
