// Whether a turn keeps working by itself: when the session's goal is active and some todo
// is runnable now, and the todos or the written code changed since the last continuation,
// the turn gets a hidden prompt describing the goal, the board and the next task.
//
//   if (auto next = NativeSessionRuntime::nextWorkContinuation(session, used, lastEpoch, nowMs)) {
//     append("custom_message", next->prompt, next->epoch);
//   }
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "session_index.hpp"

namespace velinto::native {

struct WorkContinuationDecision {
  std::string prompt;
  std::string epoch;
  std::string goalId;
};

namespace NativeSessionRuntime {

// The reduced work state of a journal's current branch ({"goal", "todos", ...}) through the
// native core; none when it cannot be folded.
std::optional<kc::Json> reducedWorkState(const std::filesystem::path& file);

// None at more than 9 continuations, without an active goal free of holds, without a
// runnable todo, under a spend or autonomy guard, before the model answered the last
// continuation, or when nothing changed since it. Never fails.
std::optional<WorkContinuationDecision> nextWorkContinuation(const IndexedSession& session, int continuationsUsed,
                                                             const std::optional<std::string>& lastInMemoryEpoch,
                                                             std::int64_t nowMs);

std::string formatContinuationPrompt(const kc::Json& goal, const std::vector<kc::Json>& allTodos,
                                     const std::vector<kc::Json>& runnable);

}  // namespace NativeSessionRuntime
}  // namespace velinto::native
