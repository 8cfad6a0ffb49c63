// One turn of the app's native agent on one session journal: from the prompt to the final
// reply, with the user's message, every model reply, tool result and context block
// appended to the journal as the turn goes. The turn settles its model from the journal,
// commits the prompt, then loops over steps: prepare (model, context blocks, tools,
// request), call the model, run the tool round, deliver steering, follow-ups and interrupt
// replacements, and continue open work, until the model answers without tool calls.
//
//   TurnEnvironment env{.tools = &dispatcher};
//   TurnOutcome out = NativeSessionRuntime::runTurn({.session = s, .prompt = "hi", .agentDir = dir}, env);
//   // failures after the commit are TurnFailure{inputCommitted = true}
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "model_call.hpp"
#include "ready_model.hpp"
#include "session_context.hpp"
#include "turn_request.hpp"
#include "turn_services.hpp"

namespace velinto::native {

struct RunTurnArguments {
  IndexedSession session{};
  std::string prompt{};
  std::vector<ImageAttachment> images{};
  std::optional<std::string> agentDir{};
  std::optional<std::string> briselBind{};
  std::optional<std::string> quenchetDir{};
  bool allowSubagent = false;
  std::optional<std::string> turnId{};
  std::optional<TurnAdmission> admission{};
  std::function<void()> onInputCommitted{};
  std::function<void(const IndexedSession&)> onSessionUpdate{};
  ThinkingUpdate onThinkingUpdate{};
  base::CancelToken cancel{};  // the caller's task: raising it cancels the turn
};

struct TurnOutcome {
  IndexedSession session{};
  std::string reply{};
};

// The concrete model an automatic ("kestrum-auto") step runs with.
struct AutoRoute {
  std::string provider{};
  std::string modelId{};
  std::optional<std::string> thinking{};
};
struct AutoRouteRequest {
  std::string prompt{};
  bool hasImages = false;
  std::int64_t estimatedTokens = 0;
  std::int64_t contextWindow = 0;
  std::string agentDir{};
  std::string sessionId{};
};

// The context discipline of a step (fold old tool outputs, compact when needed) or of a
// compaction command (forced, with an optional focus).
struct ContextDisciplineRequest {
  IndexedSession session{};
  std::int64_t contextWindow = 200000;
  bool isLocal = false;
  std::string providerFamily{};
  std::optional<std::string> focus{};
  std::string agentDir{};
  bool forceCompact = false;
  bool enableFolding = true;
};
struct ContextDisciplineResult {
  IndexedSession session{};
  std::optional<std::string> summary{};  // when a compaction happened
  std::int64_t removedMessages = 0;
};

// A hidden prompt that keeps the agent working through its open todos.
struct WorkContinuation {
  std::string prompt{};
  std::string epoch{};
  std::string goalId{};
};

// The step's inputs for the context blocks fetched from outside programs.
struct ContextBlockRequest {
  std::string prompt{};  // the turn's prompt, not later steering
  std::string cwd{};
  std::string sessionId{};
  bool isLocal = false;
  std::string agentDir{};
  std::optional<std::string> briselBind{};
  std::optional<std::string> quenchetDir{};
};

struct TurnEnvironment {
  TurnCoordination* coordinator = nullptr;  // StandInTurnCoordination::shared() when null
  ToolDispatcher* tools = nullptr;          // without one every tool call is answered with an error
  // Each of these may be left empty for its default.
  std::function<AutoRoute(const AutoRouteRequest&)> routeAutomatic{};
  // Called inside the coordinator's mutation of the session.
  std::function<ContextDisciplineResult(const ContextDisciplineRequest&)> contextDiscipline{};
  // The grounding text and the work-board projection (JSON) of a step; none when unavailable.
  // By default `brisel memory ground` and `kestrum-board projection` (found in the agent
  // folder's "bin", then on the search path; the board helper only when it belongs to this
  // user or root and nobody else may change it).
  std::function<std::optional<std::string>(const ContextBlockRequest&)> groundingText{};
  std::function<std::optional<std::string>(const ContextBlockRequest&)> workBoardProjection{};
  std::function<std::optional<std::string>(const std::string& sessionId, const std::string& agentDir)> drainInbox{};
  std::function<void(const std::string& sessionId, const std::string& agentDir)> pullPeerMail{};
  std::function<std::optional<std::string>(const std::string& cwd, const std::string& agentDir, const std::string& sessionId)>
      taskHandoff{};
  std::function<std::string(const IndexedSession&, const std::string& agentDir, bool allowSubagent)> workGuidance{};
  std::function<std::optional<WorkContinuation>(const IndexedSession&, int used, const std::optional<std::string>& lastEpoch,
                                                std::int64_t nowMs)>
      nextWorkContinuation{};
  std::function<std::set<std::string>(const std::string& prompt, const SessionContext&, bool allowSubagent)> localToolShortlist{};
  ModelCallHooks modelCallHooks = ModelCallHooks::system();
};

namespace NativeSessionRuntime {

// Throws CommandFailure before the turn began or when the model cannot be settled (the
// journal untouched, the draft kept), and TurnFailure for everything after the turn began
// (see its inputCommitted and cancelled).
TurnOutcome runTurn(const RunTurnArguments& arguments, const TurnEnvironment& environment = {});

// The work-state block of a board projection document; none when it holds no goal title
// and no todo title.
std::optional<std::string> workStateBlock(const std::string& projectionJson);

// The work tool names: "get_goal", "create_goal", "update_goal", "todo_update".
bool isWorkTool(const std::string& name);

// The rough size of a context in tokens (a quarter of its characters, system prompt
// included).
std::int64_t estimateContextTokens(const SessionContext& context, const std::string& cwd, const std::optional<std::string>& agentDir);

}  // namespace NativeSessionRuntime
}  // namespace velinto::native
