// Task hand-off: the durable decisions of a task (what the user decided, what remains),
// kept privately in the engine's store of the profile and bound to a session by brisel's
// "handoff" verb. The turn loop reads a session's current hand-off before each request;
// the "task_handoff" tool reads, records and supersedes decisions.
//
//   auto text = NativeTaskHandoff::context(cwd, agentDir, sessionId);   // none: nothing to hand over
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/cancel.hpp"

namespace velinto::native::NativeTaskHandoff {

struct Response {
  std::string task;           // the bound task; the session id when no named task is bound
  bool hasDecisions = false;  // the task holds decisions
  std::string text;           // the whole reply, trimmed of line breaks at both ends
};

struct Where {
  std::filesystem::path cwd;
  std::optional<std::string> agentDir{};
  std::string sessionId;
  std::optional<std::string> briselBind{};
  std::optional<std::string> quenchetDir{};
  base::CancelToken cancel{};
};

// One request (a JSON object) to `brisel handoff`. Throws "Velinto's bundled brisel helper
// is missing or not executable.", the runner's failures, and "Bundled brisel returned an
// invalid task handoff response.".
Response call(const std::string& request, const Where& where);

// The hand-off to put into a model request: the reply when the task holds decisions or a
// named task is bound, else none. Failures are logged and give none; only a cancellation
// is thrown (command::CommandCancelled).
std::optional<std::string> context(const Where& where);

}  // namespace velinto::native::NativeTaskHandoff
