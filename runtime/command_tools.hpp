// The runner of tools that start a program: a tool table entry with the handler "exec"
// or "brisel" says which program, how its arguments become a command line, standard
// input, environment and working folder, its time limit and which exit codes succeed.
// Also the program search and the checked run that the host and media tools use.
//
//   auto value = run_command_tool(spec, {{"account", "a"}, {"query", "x"}});
//   auto path = find_program("ffprobe");
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/json_util.hpp"
#include "runtime/tool_specs.hpp"

namespace velinto_rt {

// Standard output or error beyond this many bytes is dropped (and said so), so a chatty
// program cannot grow the server without bound.
inline constexpr std::size_t kToolOutputCap = 8 * 1024 * 1024;

// The PATH handed to every child: ~/.local/bin, ~/.pi/agent/bin,
// ~/.local/share/pi-node/current/bin, /opt/homebrew/bin, /usr/local/bin, /usr/bin, /bin,
// /usr/local/sbin, /usr/sbin, /sbin, then $PATH's own entries; each entry once.
std::string augmented_tool_path();
// "~/x" -> "$HOME/x" ("/" for an unset HOME); every other text unchanged.
std::string expand_home_path(const std::string& path);

// An argument as command-line text: a non-empty string, a number's JSON form, "true" or
// "false"; nothing for null, "", arrays and objects.
std::optional<std::string> rt_json_value_to_text(const json::value* value);
// "{name}" -> the argument's text; fails "invalid_params" "{name} is required".
Result<std::string> expand_tool_template(const std::string& text, const json::object& arguments);
// Appends what one argv template gives: "{name...}" spreads an array argument.
Status expand_argv_item(const std::string& item, const json::object& arguments,
                        std::vector<std::string>& command_line);

// "~/path" expanded; "$VAR|a|b": $VAR when set and not empty, else the first candidate
// find_program locates, else the first candidate.
std::string resolve_tool_program(const std::string& program);
// A name with "/" when it is a regular file; else the first regular file of that name on
// the tool search path.
std::optional<std::filesystem::path> find_program(const std::string& name);

Result<json::value> run_command_tool(const ToolSpec& spec, const json::object& arguments);

struct ToolProgramRun {
  std::string out, err;
  int exit_code = 0;  // -1 when a signal ended it
};
Result<ToolProgramRun> run_tool_program(const std::string& program, const std::vector<std::string>& args,
                                        const std::optional<std::pair<std::string, std::string>>& extra_env,
                                        std::chrono::seconds limit);
// Trimmed standard output of a run that exited 0; "exec_failed" otherwise.
Result<std::string> run_program_checked(const std::string& program, const std::vector<std::string>& args,
                                        const std::optional<std::pair<std::string, std::string>>& extra_env,
                                        std::chrono::seconds limit);

// The canonical "cwd" argument when it names a folder, else `fallback`.
std::string resolve_tool_cwd(const json::object& arguments, const std::string& fallback);

}  // namespace velinto_rt
