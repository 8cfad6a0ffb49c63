// The work tools: one goal and a list of todos per session branch, kept as
// "kestrum.work.v2" transaction entries of the session journal and read back through the
// native core's fold. The turn loop calls them (origin "agent") and so do the
// conversation's todo edits (origin "human"), both inside the turn coordinator's
// per-session mutation, which keeps the fold and the append of one call together.
//
//   auto r = NativeSessionRuntime::executeWorkTool("create_goal", args, session, nowMs, "agent");
//   session = r.session;  reply(r.text);
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "json/json.hpp"
#include "session_index.hpp"

namespace velinto::native {

struct WorkToolResult {
  IndexedSession session;  // after the append (the given one when nothing was written)
  std::string text;
};

namespace NativeSessionRuntime {

// The work state of the journal's current branch: {"revision", "branch", "goal", "todos"}.
// Throws CommandFailure with the fold's message (a revision conflict among them).
kc::Json foldWork(const std::filesystem::path& file);

// Runs "get_goal", "create_goal", "update_goal" or "todo_update". Throws CommandFailure
// ("Unsupported work tool NAME", the tools' own messages, the fold's or the append's);
// nothing is written when it throws.
WorkToolResult executeWorkTool(const std::string& name, const kc::Json& arguments, const IndexedSession& session,
                               std::int64_t nowMs, const std::string& origin);

}  // namespace NativeSessionRuntime
}  // namespace velinto::native
