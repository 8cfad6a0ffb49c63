// The command line of kestrum-gpu-lock: "<subcommand> [options] [--] [command...]".
//
//   gpu_lock::Invocation inv;
//   std::string problem;
//   if (!gpu_lock::parse_command_line(argc, argv, inv, problem)) fail(problem);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpu_lock {

struct Invocation {
  std::string subcommand;          // as typed: "run", "status", "--status", "wait", ...
  double timeout_seconds = -1;     // below 0: wait without limit
  double max_run_seconds = 0;      // 0 or below: no limit
  std::string lock_option;         // "--lock"; empty when not given
  std::string receipt_path;        // "--receipt"; empty when not given
  std::vector<std::string> command;
};

enum class ParseError {
  none,
  help,            // "--help" or "-h": print the usage to stdout and succeed
  no_subcommand,   // print the usage
  unknown_option,  // "Unknown option: <argument>", then the usage
  bad_seconds,     // a value of --timeout or --max-run that is not a number
};

struct ParseResult {
  ParseError error = ParseError::none;
  std::string argument;  // the offending argument
  std::string option;    // for bad_seconds: the option whose value was wrong
};

// Every option takes the next argument as its value. Scanning stops at "--" (the
// command follows it), at the first argument that is not an option (the command starts
// there) or at an unknown option. An option with no value after it is unknown.
ParseResult parse_command_line(int argc, const char* const* argv, Invocation& out);

// A number of seconds: the whole text must be a decimal number (fractions allowed).
std::optional<double> parse_seconds(std::string_view text);

// The usage text with the program's invocation name on every line, written from the
// same tables of subcommands and options that the parser reads.
std::string usage_text(const char* program);

// True for "run", "wait", "status" and the older spelling "--status".
bool is_known_subcommand(std::string_view name);

}  // namespace gpu_lock
