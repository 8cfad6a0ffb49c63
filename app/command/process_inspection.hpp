// What the process telemetry is made of: a process's command line and the terminal tab
// it was started in (read from /proc, cached per process lifetime), the process tree
// node, and the rules that sort a process into a family and recognise agent programs.
//
//   auto info = zuzi::readProcessArgsAndEnv(pid, startSec);  // empty on any failure
//   auto family = zuzi::ProcessNode::classify(name, path, info.commandLine, false, false);
//   if (auto agent = zuzi::identifyAgent(name, path, cmd)) show(zuzi::agentName(*agent));
//
// Other processes' environments are read only for the two tab ids; nothing else of them
// is kept or logged. Matching is plain lower-case substring, prefix or equality.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"

namespace velinto::command::zuzi {

struct ProcArgsInfo {
  std::int64_t startSec = 0;
  std::optional<std::string> commandLine{};  // the first 32 arguments joined with spaces
  std::optional<base::Uuid> surfaceId{};     // ZUZI_SURFACE_ID of its environment
  std::optional<base::Uuid> workspaceId{};   // ZUZI_WORKSPACE_ID of its environment
  friend bool operator==(const ProcArgsInfo&, const ProcArgsInfo&) = default;
};

enum class Family { agent, nativeGpu, monitor, mcp, browser, brisel, transfer, shell, other };
const char* familyName(Family family);  // "Agent", "Native/GPU", ...
std::optional<Family> familyFromName(std::string_view name);

enum class AgentCLI {
  pi, claude, codex, gemini, opencode, cursor, antigravity, grok, ostrel,
  openclaw, zeroclaw, qwen, amp, droid, aider, goose, crush, kimi
};
const char* agentName(AgentCLI agent);  // "pi", "claude", ...
std::optional<AgentCLI> identifyAgent(std::string_view name, const std::optional<std::string>& path,
                                      const std::optional<std::string>& commandLine);

struct ProcessNode {
  int pid = 0;
  int ppid = 0;
  std::int64_t startSec = 0;
  std::string name{};
  std::optional<std::string> path{};
  std::optional<std::string> commandLine{};
  Family family = Family::other;
  double cpuPercent = 0;
  bool cpuKnown = false;
  std::int64_t memoryBytes = 0;
  std::int64_t residentBytes = 0;
  bool hasMetalClient = false;  // the process or one below it holds a GPU driver connection
  bool holdsGpuLock = false;    // the process or one below it holds or runs under the GPU lock
  std::vector<ProcessNode> children{};

  friend bool operator==(const ProcessNode&, const ProcessNode&) = default;

  static Family classify(std::string_view name, const std::optional<std::string>& path,
                         const std::optional<std::string>& commandLine, bool hasMetalClient, bool holdsGpuLock);
  // Both take lower-cased texts.
  static bool isRecurringMonitorIndicator(std::string_view name, std::string_view commandLine);
  static bool isMcpIndicator(std::string_view path, std::string_view commandLine);

  // An idle MCP server or automation browser (below 0.5 % CPU, measured), with only such
  // helpers below it, that may be reaped to free memory.
  bool isReapableIdleHelper() const;
  // A plain interactive shell (never signalled by the tab walks).
  bool isInteractiveLoginShell() const;
};

// The process's command line and tab ids; served from a cache while (pid, startSec)
// still names the same process. startSec <= 0 always reads afresh and never caches.
// `kernelName` (the command name of /proc/<pid>/stat), when given, must also match the
// cached entry's: an exec keeps pid and start time but changes the program.
ProcArgsInfo readProcessArgsAndEnv(int pid, std::int64_t startSec, std::string_view kernelName = {});

// The pieces behind readProcessArgsAndEnv, for the tests: parse the raw NUL-separated
// argument and environment blocks.
ProcArgsInfo parseArgsAndEnv(std::int64_t startSec, std::string_view cmdline, std::string_view environ);

// Facts of one process from /proc/<pid>/stat and status: the start in whole seconds of
// the wall clock (a pid together with it names one process), parent, group, owner.
struct ProcessFacts {
  int pid = 0;
  int ppid = 0;
  int processGroup = 0;
  uid_t uid = 0;
  std::int64_t startSec = 0;
  std::uint64_t cpuTicks = 0;  // user + system, in clock ticks
  std::string name;            // the kernel's command name (15 bytes at most)
  char state = '?';
};
std::optional<ProcessFacts> readProcessFacts(int pid);
// The executable's path (the target of /proc/<pid>/exe), none when unreadable.
std::optional<std::string> readExecutablePath(int pid);

}  // namespace velinto::command::zuzi
