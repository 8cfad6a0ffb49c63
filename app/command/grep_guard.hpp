// The recursive-grep guard: before the native agent's bash tool runs a shell line, it
// asks whether the line holds a recursive grep with no excluded folder (such a grep walks
// build output, dependencies and caches that ignore rules would skip).
//
//   if (auto offender = command::findUnguardedRecursiveGrep(line, env))
//     refuse("Blocked unguarded recursive grep (" + *offender + ") ...");
//
// A small reader of shell lines: segments at ; | & ( ) and line ends, quotes removed,
// here-document bodies and comments skipped, wrappers (sudo, env, timeout, nice, ...)
// unwrapped. Anything it does not understand is let through. No state, no I/O.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velinto::command {

// The first offending simple command (its first six words, at most 120 characters), or
// none. PI_ALLOW_RECURSIVE_GREP of "1" or "true" (in `environment` when it has the name,
// else in the app's environment) turns the guard off.
std::optional<std::string> findUnguardedRecursiveGrep(
    std::string_view commandLine, const std::optional<std::map<std::string, std::string>>& environment = std::nullopt);

}  // namespace velinto::command
