#include "app/agents/sandbox_runner.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace velinto::agents {

bool ACPSandboxRunner::isSandboxed() { return false; }

std::optional<std::string> ACPSandboxRunner::applicationScriptsDirectoryURL() {
  return std::nullopt;
}

std::optional<std::string> ACPSandboxRunner::installedRunnerURL() { return std::nullopt; }

bool ACPSandboxRunner::hasInstalledRunner() { return installedRunnerURL().has_value(); }

bool ACPSandboxRunner::installRunnerWithSavePanel() { return false; }

std::map<std::string, std::string> ACPSandboxRunner::discoverExecutablesViaRunner(
    const std::vector<std::string>&) {
  return {};
}

std::optional<ACPSandboxRunner::HomeFolder> ACPSandboxRunner::realHomeURL() {
  // The process's own HOME wins, as a direct launch outside any sandbox sees it.
  if (const char* home = std::getenv("HOME"); home && *home) return HomeFolder{home, false};
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return HomeFolder{pw->pw_dir, false};
  return std::nullopt;
}

std::string ACPSandboxRunner::runnerScript() {
  return "#!/bin/sh\n"
         "# Velinto host CLI runner for Mac App Store sandboxed ACP agents.\n"
         "# Runs user-installed coding CLIs (agy, opencode, ostrel, grok, cursor-agent)\n"
         "# outside the App Sandbox via Apple's NSUserUnixTask with stdio JSON-RPC pipes.\n"
         "set -e\n"
         "WORKDIR=\"$1\"\n"
         "shift\n"
         "EXEC_BIN=\"$1\"\n"
         "shift\n"
         "export PATH=\"$HOME/.local/bin:$HOME/.claude/local:$HOME/.cursor/bin:$HOME/.grok/bin:"
         "$HOME/.bun/bin:$HOME/.npm-global/bin:$HOME/.cargo/bin:/opt/homebrew/bin:/usr/local/bin:"
         "/usr/bin:/bin:${PATH:-}\"\n"
         "export RUST_LOG=\"${RUST_LOG:-warn}\"\n"
         "export NO_PROXY=\"${NO_PROXY:-127.0.0.1,localhost,::1}\"\n"
         "unset CLAUDECODE CLAUDE_CODE_ENTRYPOINT\n"
         "if [ -d \"$WORKDIR\" ]; then\n"
         "  cd \"$WORKDIR\"\n"
         "fi\n"
         "exec \"$EXEC_BIN\" \"$@\"";
}

std::string ACPSandboxRunner::discoveryProgram() {
  return "for name in \"$@\"; do\n"
         "  if found=$(command -v \"$name\" 2>/dev/null); then\n"
         "    printf '%s\\t%s\\n' \"$name\" \"$found\"\n"
         "  fi\n"
         "done";
}

std::map<std::string, std::string> ACPSandboxRunner::parseDiscoveryOutput(const std::string& output) {
  std::map<std::string, std::string> found;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0 || tab + 1 >= line.size()) continue;
    found[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return found;
}

}  // namespace velinto::agents
