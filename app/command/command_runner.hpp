// Runs a helper program for a bounded job: its own process group, standard input from
// memory, output through files in a private folder (never pipes), a timeout with a
// staged kill of the whole group, capped output and one failure sentence.
//
//   auto git = command::locate("git");
//   std::string out = command::run(git, {"status", "--short"}, {.timeout = 10, .workingDirectory = repo});
//   // throws CommandFailure, CommandExitFailure, CommandCancelled or a filesystem error
//
// run() blocks its calling thread while it polls the child every 25 ms; callers on the
// GUI thread hand it to a worker and cancel through RunOptions::cancel. Many runs may
// proceed at once; they share only the search path computed once per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/command/command_failure.hpp"
#include "base/cancel.hpp"

namespace velinto::command {

using Environment = std::map<std::string, std::string>;

// How the default agent environment treats the cloud session token.
enum class CloudToken {
  automatic,  // only for the maker's own engine and agent programs (see run())
  include,
  exclude,
};

struct RunOptions {
  double timeout = 60;                                      // seconds, from just after the start
  std::optional<std::string> agentDir{};                    // for the default environment
  std::optional<std::string> briselBind{};                  // for the default environment
  std::optional<std::string> quenchetDir{};                 // for the default environment
  std::optional<std::filesystem::path> workingDirectory{};  // none: the app's own
  std::int64_t maxOutputBytes = 4 * 1024 * 1024;            // the effective cap is never below 4,096
  bool allowTruncation = false;                             // cut over-long output instead of failing
  std::set<std::int32_t> acceptedStatuses{0};
  std::optional<std::string> stdinData{};                   // none: the null device
  std::optional<Environment> environment{};                 // none: the default agent environment
  bool retainFailureOutput = true;                          // keep the output folder of a failed run
  CloudToken cloudToken = CloudToken::automatic;
  base::CancelToken cancel{};
};

// The smallest effective cap on standard output read back, and the stderr cap.
inline constexpr std::int64_t kMinimumOutputCap = 4096;
inline constexpr std::size_t kStderrCap = 65536;

// Runs `executable` (an absolute path; its file name is the program's name in every
// sentence) with `arguments` and returns its standard output.
//
// With no explicit environment the child gets agentEnvironment() for the options'
// agent folder, bind and identity folder. The cloud session token goes only to the
// maker's own engine and agent programs (brisel, briseld, velinto-rt, pi,
// kestrum-account) unless RunOptions::cloudToken says otherwise: git, shells and other
// third-party or model-chosen commands never see it.
std::string run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                const RunOptions& options = {});

// A quick bounded probe: the standard output of a program as UTF-8 text, or none when it
// cannot start, prints more than 64 KiB, is not UTF-8 or takes longer than 0.75 s. The
// child is killed and reaped on every way out. Never throws.
std::optional<std::string> shortCommandOutput(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace velinto::command
