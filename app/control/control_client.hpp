// The `velinto --control` client (and so the `velinto` wrapper command): turns a command
// line into one "tools/call" request to the running app's control endpoint, prints the
// answer and exits 0, or writes the error to standard error and exits 1; usage errors exit 2.
//
//   velinto list
//   velinto read <tab> [--limit N]
//   velinto send <tab> <text...>
//   velinto close <tab>... | --all | --finished
//   velinto call <tool> '<json>'
// Inside a tab, the tab's own token (VELINTO_CONTROL_TOKEN) proves who calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velinto::control {

// Takes "--name value" out of `args` (the first occurrence); nothing when the option is
// missing or last, and then `args` is unchanged.
std::optional<std::string> option(std::vector<std::string>& args, const std::string& name);

struct Reply {
  std::string text = "No reply from Velinto.";
  bool isError = true;
};
// The reply of a request: a transport error, no body, an MCP tool result, or anything
// else (printed raw as an error).
Reply interpretReply(const std::optional<std::string>& transportError, const std::optional<std::string>& body);

// One command line turned into one tool call: the usage, an unknown first word (in
// `tool`), or the tool and its arguments (a JSON object).
struct ControlCommand {
  enum class Kind { usage, unknown, call };
  Kind kind = Kind::call;
  std::string tool;
  std::string argumentsJson = "{}";
};
ControlCommand parseControlCommand(std::vector<std::string> words);

// Runs the client; returns the exit status.
int runControlClient(std::vector<std::string> args);

}  // namespace velinto::control
