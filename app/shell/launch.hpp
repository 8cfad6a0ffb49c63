// How the `velinto` executable starts: its first argument picks the windowed app, the
// control client (`--control`) or the headless session converter (`--port`); only
// argument 1 selects a mode. Also the one-sentence answer when there is no display.
//
//   auto choice = chooseLaunch({argv, argv + argc});
//   if (choice.mode == LaunchChoice::Mode::portUsage) { std::cerr << kPortUsage << "\n"; return 2; }
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velinto::shell {

inline constexpr const char* kPortUsage = "Usage: Velinto --port <source-kind> <file|id> <target-kind>";

struct LaunchChoice {
  enum class Mode { window, control, port, portUsage };
  Mode mode = Mode::window;
  std::vector<std::string> args;  // what follows the mode's flag
};

LaunchChoice chooseLaunch(const std::vector<std::string>& argv);

// The raw names of the session transfer targets; exact and case-sensitive.
bool isTransferTarget(const std::string& name);
// The external harness kind a `--port` source names ("agy" is "antigravity"), or nullopt
// for "pi" and unknown kinds.
std::optional<std::string> harnessKindOfSource(const std::string& source);
// "Unknown session kind: <kind>." or nullopt when the source kind is known.
std::optional<std::string> unknownSourceKindMessage(const std::string& source);

// One sentence for standard error when no display server can be reached, naming how to
// run the app anyway; nullopt when a display (or a chosen Qt platform) is set.
// `env` reads an environment variable (nullopt when unset).
std::optional<std::string> missingDisplayMessage(const std::function<std::optional<std::string>(const char*)>& env);

}  // namespace velinto::shell
