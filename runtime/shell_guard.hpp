// The shell command guard: refuses a recursive grep without an --exclude-dir guard (it
// walks build output, node_modules and caches), and offers other commands to the outside
// `rtk` filter, which may hand back an output-saving rewrite.
//
//   if (auto report = find_unguarded_recursive_grep("sudo grep -rn x .")) deny(*report);
//   if (auto better = rtk_rewrite_command("git log")) rewrite(*better);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

// The first six words of the first unguarded recursive grep (at most 120 characters),
// or nothing. PI_ALLOW_RECURSIVE_GREP=true|1 in the environment turns the check off.
std::optional<std::string> find_unguarded_recursive_grep(std::string_view command);
// "Blocked unguarded recursive grep ({report}) because ..."
std::string recursive_grep_deny_message(const std::string& report);
// rtk's "rewrite" of the command when it is a real change (500 ms limit); nothing when
// RTK_DISABLED=true|1, rtk is missing, or the command is multi-line or a heredoc.
std::optional<std::string> rtk_rewrite_command(const std::string& command);

// NAME=... with NAME an identifier.
bool is_env_assignment(std::string_view word);
// The command split into segments of words, the way a shell reads it (quotes kept).
std::vector<std::vector<std::string>> parse_shell_segments(std::string_view command);

// The `guard` verb's verdict: {"action":"deny","matched","reason"} | {"action":"rewrite",
// "command"} | {"action":"allow"}.
json::object guard_verdict(const std::string& command);

}  // namespace velinto_rt
