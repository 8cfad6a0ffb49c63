// velinto-rt's command line for the verbs that answer with one JSON document:
// "thread", "work", "inbox", "guard", "outline" and "snapshot". Each run prints exactly
// one line of compact JSON on standard output ({"ok":true,...} or the failure envelope)
// and returns 0, or 1 for a failure. Who is calling is never read from the environment:
// every thread and session a verb touches is named on its command line.
//
//   int status = dispatch_rt_command({"work", "apply", "@calm-otter", "todo_update", "{...}"});
#pragma once

#include <string>
#include <vector>

#include "runtime/json_util.hpp"
#include "runtime/registry.hpp"

namespace velinto_rt {

// Prints {"ok":true,...} or {"ok":false,"error":{...}}; returns the exit status.
int print_command_result(const Result<json::value>& outcome);
json::object rt_build_json_object(const RtError& e);

// Runs one verb; `args` starts with the first word ("thread", "work", ...).
int dispatch_rt_command(const std::vector<std::string>& args);

// A thread id or slug from the default registry; "no thread {}" when none matches.
Result<ThreadRecord> resolve_thread_ref(const std::string& reference);

// The short view of a thread printed by show, undo and rename.
json::object thread_view_json(const ThreadRecord& record);

}  // namespace velinto_rt
