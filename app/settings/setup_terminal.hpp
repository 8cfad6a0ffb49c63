// The least of the terminal host that the setup runner needs: start a program in a
// pseudo-terminal, collect its output in a bounded ring, hear when it exits. The app's
// terminal host plugs its own launcher in behind TerminalLauncher; makePtyLauncher() is a
// plain one for headless use and tests.
//
//   auto ring = std::make_shared<PtyRing>(98304);
//   auto child = makePtyLauncher()->spawn({.executable = "/bin/sh", .arguments = {"-c", script}}, ring);
//   child->observeExit([](std::optional<int> status) { ... });   // on the reader thread
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"

namespace velinto::settings {

// Thread-safe output of a terminal: the last `cap` bytes.
class PtyRing {
 public:
  explicit PtyRing(std::size_t cap) : cap_(cap) {}
  void append(std::string_view bytes);
  std::string bytes() const;
  std::size_t cap() const { return cap_; }

 private:
  mutable std::mutex lock_;
  std::string bytes_;
  std::size_t cap_;
};

// The last `lines` non-empty lines of terminal output for display: UTF-8 repaired, escape
// sequences and control characters removed, each line after its last carriage return.
std::optional<std::string> outputTail(const std::string& bytes, int lines);

class ChildTerminal {
 public:
  virtual ~ChildTerminal() = default;
  virtual pid_t pid() const = 0;
  // Called once with the wait status (none when unknown), possibly off the main thread.
  virtual void observeExit(std::function<void(std::optional<int> status)> callback) = 0;
};

struct TerminalSpawnRequest {
  std::filesystem::path executable{};
  std::vector<std::string> arguments{};
  base::Uuid surfaceId{};
  base::Uuid workspaceId{};
  std::optional<std::filesystem::path> cwd{};
  std::optional<std::string> agentDir{};
  std::optional<std::string> briselBind{};
  std::optional<std::string> quenchetDir{};
  std::map<std::string, std::string> extraEnv{};
};

class TerminalLauncher {
 public:
  virtual ~TerminalLauncher() = default;
  // Throws CommandFailure when the terminal or the process cannot be created.
  virtual std::shared_ptr<ChildTerminal> spawn(const TerminalSpawnRequest& request, std::shared_ptr<PtyRing> ring) = 0;
};

std::unique_ptr<TerminalLauncher> makePtyLauncher();

}  // namespace velinto::settings
