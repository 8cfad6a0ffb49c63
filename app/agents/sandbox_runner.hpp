// The host runner of a sandboxed app. A confined app would start agents through a script
// the user saved in the app's scripts folder; this app is never sandboxed on Linux, so
// every member answers "not sandboxed": no runner, no discovery through it, and the
// user's home folder as the real home.
//
//   if (!ACPSandboxRunner::isSandboxed()) launchDirectly();
//   auto home = ACPSandboxRunner::realHomeURL();   // {path, scoped = false}
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velinto::agents {

class ACPSandboxRunner {
 public:
  static constexpr const char* kScriptName = "velinto-acp-runner.sh";

  struct HomeFolder {
    std::string path;
    bool scoped = false;  // never true here: no security-scoped access exists
  };

  // Always false: the app runs unconfined on Linux.
  static bool isSandboxed();
  // Absent: there is no app scripts folder to install a runner into.
  static std::optional<std::string> applicationScriptsDirectoryURL();
  static std::optional<std::string> installedRunnerURL();
  static bool hasInstalledRunner();
  // Nothing to install; returns false without asking the user.
  static bool installRunnerWithSavePanel();
  // Without a runner there is nothing to discover through: always empty.
  static std::map<std::string, std::string> discoverExecutablesViaRunner(
      const std::vector<std::string>& names);
  // The current user's home folder (from the user database, else $HOME).
  static std::optional<HomeFolder> realHomeURL();

  // The runner script and the discovery program, kept as the texts a confined build uses.
  static std::string runnerScript();
  static std::string discoveryProgram();
  // Reads the discovery program's output: "name<TAB>path" lines; the path may hold tabs.
  static std::map<std::string, std::string> parseDiscoveryOutput(const std::string& output);
};

}  // namespace velinto::agents
