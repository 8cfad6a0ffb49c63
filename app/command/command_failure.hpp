// The app's general error and the error of a helper child that ended badly. Both carry
// one whole sentence for the user in message() (also their what()).
//
//   try { command::run(git, {"status"}); }
//   catch (const command::CommandExitFailure& f) { if (!f.exitedNormally) ...; show(f.what()); }
//   catch (const command::CommandFailure& f) { show(f.message()); }
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace velinto::command {

// Any operation of the app that failed; the runner is only one of its producers.
class CommandFailure : public std::runtime_error {
 public:
  explicit CommandFailure(const std::string& message) : std::runtime_error(message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A child that a signal ended, or that exited with a status the caller does not accept.
// It is a CommandFailure too, so code that only shows the sentence catches both.
class CommandExitFailure : public CommandFailure {
 public:
  CommandExitFailure(const std::string& message, std::filesystem::path outputDirectory, std::int32_t exitCode,
                     bool exitedNormally, std::string stdoutBytes, std::string stderrBytes, bool stdoutComplete,
                     bool stderrComplete)
      : CommandFailure(message),
        outputDirectory(std::move(outputDirectory)),
        exitCode(exitCode),
        exitedNormally(exitedNormally),
        stdoutBytes(std::move(stdoutBytes)),
        stderrBytes(std::move(stderrBytes)),
        stdoutComplete(stdoutComplete),
        stderrComplete(stderrComplete) {}

  std::filesystem::path outputDirectory;  // exists afterwards only when failure output is retained
  std::int32_t exitCode;                  // exit status, or the signal number
  bool exitedNormally;                    // false when a signal ended the child
  std::string stdoutBytes;                // at most the effective cap, from the start
  std::string stderrBytes;                // at most 65,536 bytes, from the start
  bool stdoutComplete;
  bool stderrComplete;
};

// The caller cancelled the run (before the start, or while the child ran).
class CommandCancelled : public std::runtime_error {
 public:
  CommandCancelled() : std::runtime_error("The command was cancelled.") {}
};

}  // namespace velinto::command
