// spawnPty starts a program as the session leader of a new 24 x 80 pseudo terminal (its
// controlling terminal and its standard input, output and error) and returns the live
// ChildPty. Before it returns, a status pipe confirms that the program image really
// started, so a bad path or working folder is a sentence, not an immediate exit. Every
// failure throws CommandFailure with one sentence and leaves nothing open or running.
//
// This is also the interface other features use to run something in a terminal (the
// account setup runs): a PtyRing to read, a ChildPty to write to and watch.
//
//   PtySpawnContext context = host.spawnContext();
//   auto child = spawnPty({.executable = "/bin/bash", .arguments = {"-l"}, .surfaceId = id,
//                          .workspaceId = ws}, context, ring, scanner);
#pragma once

#include "child_pty.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velinto::terminal {

using Environment = std::map<std::string, std::string>;

struct PtySpawnRequest {
  std::filesystem::path executable{};
  std::vector<std::string> arguments{};
  std::string surfaceId{};    // canonical upper-case UUID text
  std::string workspaceId{};  // canonical upper-case UUID text
  std::optional<std::filesystem::path> cwd{};
  std::optional<std::string> agentDir{};
  std::optional<std::string> briselBind{};
  std::optional<std::string> quenchetDir{};
  Environment extraEnv{};
};

// What the spawn takes from the rest of the app. Each member has a usable default.
struct PtySpawnContext {
  // The agent environment for (agentDir, briselBind, quenchetDir), cloud token included.
  // Default: the app's own environment.
  std::function<Environment(const std::optional<std::string>&, const std::optional<std::string>&,
                            const std::optional<std::string>&)>
      agentEnvironment{};
  // The control endpoint's variables for one surface (VELINTO_CONTROL_FILE, VELINTO_SURFACE_ID...).
  std::function<Environment(const std::string& surfaceId)> controlEnvironment{};
  // The canonical agent folder of an agent dir (for PI_SESSION_REGISTRY).
  std::function<std::filesystem::path(const std::optional<std::string>&)> canonicalAgentDir{};
  std::filesystem::path supportBin{};         // the app's own "bin" folder, first on PATH
  std::vector<std::string> searchPaths{};     // appended to PATH when missing
  std::function<void()> onOutput{};           // see ChildPty
};

// The child's environment, from the bottom up: the agent environment; minus every
// "*_API_KEY" and "*_TOKEN" when an identity folder is given; minus inherited session
// variables; plus the tab's identity and TERM; plus extraEnv; plus the control endpoint's
// variables; plus PI_SESSION_REGISTRY when missing; with PATH rebuilt.
Environment childEnvironment(const PtySpawnRequest& request, const PtySpawnContext& context);

// Throws CommandFailure (see the header comment). Called on the main thread; blocks only
// until the child has exec'd or reported why it could not.
std::unique_ptr<ChildPty> spawnPty(const PtySpawnRequest& request, const PtySpawnContext& context,
                                   std::shared_ptr<PtyRing> ring, std::shared_ptr<PtyOscScanner> scanner);

}  // namespace velinto::terminal
