#include "app/command/process_inspection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "base/proc.hpp"
#include "base/utf8.hpp"

namespace velinto::command::zuzi {

namespace {

constexpr std::size_t kMaxArgBytes = 1 << 20;
constexpr std::size_t kKeptArguments = 32;
constexpr std::size_t kWalkedArguments = 4096;
constexpr std::size_t kCacheLimit = 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The final "/" component, empty components dropped.
std::string lastComponent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads a /proc file of the process up to `limit` bytes; none when it cannot.
std::optional<std::string> readProcFile(int pid, const char* name, std::size_t limit) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[16384];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::int64_t bootTimeSeconds() {
  static const std::int64_t value = [] {
    std::optional<std::string> stat;
    if (int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC); fd >= 0) {
      std::string text(1 << 16, '\0');
      ssize_t n = ::read(fd, text.data(), text.size());
      ::close(fd);
      if (n > 0) stat = text.substr(0, static_cast<size_t>(n));
    }
    if (!stat) return std::int64_t{0};
    auto at = stat->find("\nbtime ");
    if (at == std::string::npos) return std::int64_t{0};
    return static_cast<std::int64_t>(std::strtoll(stat->c_str() + at + 7, nullptr, 10));
  }();
  return value;
}

struct CachedArgs {
  ProcArgsInfo info;
  std::string kernelName;
};

struct ArgsCache {
  std::mutex mutex;
  std::map<int, CachedArgs> entries;
};
ArgsCache& argsCache() {
  static ArgsCache cache;
  return cache;
}

constexpr std::pair<AgentCLI, const char*> kAgentNames[] = {
    {AgentCLI::pi, "pi"},         {AgentCLI::claude, "claude"},     {AgentCLI::codex, "codex"},
    {AgentCLI::gemini, "gemini"}, {AgentCLI::opencode, "opencode"}, {AgentCLI::cursor, "cursor"},
    {AgentCLI::antigravity, "antigravity"}, {AgentCLI::grok, "grok"}, {AgentCLI::ostrel, "ostrel"},
    {AgentCLI::openclaw, "openclaw"}, {AgentCLI::zeroclaw, "zeroclaw"}, {AgentCLI::qwen, "qwen"},
    {AgentCLI::amp, "amp"},       {AgentCLI::droid, "droid"},       {AgentCLI::aider, "aider"},
    {AgentCLI::goose, "goose"},   {AgentCLI::crush, "crush"},       {AgentCLI::kimi, "kimi"}};

// Executable names that identify an agent (besides "codex*" and "opencode.exe").
constexpr std::pair<const char*, AgentCLI> kAgentExecutables[] = {
    {"pi", AgentCLI::pi},         {"claude", AgentCLI::claude},     {"gemini", AgentCLI::gemini},
    {"opencode", AgentCLI::opencode}, {"cursor-agent", AgentCLI::cursor}, {"agy", AgentCLI::antigravity},
    {"antigravity", AgentCLI::antigravity}, {"grok", AgentCLI::grok}, {"ostrel", AgentCLI::ostrel},
    {"openclaw", AgentCLI::openclaw}, {"zeroclaw", AgentCLI::zeroclaw}, {"qwen", AgentCLI::qwen},
    {"amp", AgentCLI::amp},       {"droid", AgentCLI::droid},       {"aider", AgentCLI::aider},
    {"goose", AgentCLI::goose},   {"crush", AgentCLI::crush},       {"kimi", AgentCLI::kimi}};

// Markers of an agent run by an interpreter, in the order they are tried.
constexpr std::pair<const char*, AgentCLI> kAgentMarkers[] = {
    {"pi-coding-agent", AgentCLI::pi},  {"/bin/pi ", AgentCLI::pi},      {"@anthropic-ai/claude-code", AgentCLI::claude},
    {"/claude ", AgentCLI::claude},     {"@openai/codex", AgentCLI::codex}, {"gemini-cli", AgentCLI::gemini},
    {"/gemini ", AgentCLI::gemini},     {"opencode", AgentCLI::opencode}, {"@qwen-code", AgentCLI::qwen},
    {"@sourcegraph/amp", AgentCLI::amp}, {"ostrel", AgentCLI::ostrel},    {"aider", AgentCLI::aider},
    {"openclaw", AgentCLI::openclaw},   {"@charmland/crush", AgentCLI::crush}, {"kimi", AgentCLI::kimi}};

constexpr const char* kInterpreters[] = {"node", "bun", "deno", "python", "python3", "uv"};

// The command-line package of the background-job platform whose MCP mode counts as MCP.
constexpr const char* kBackgroundJobPackage = "trigger.dev";

}  // namespace

const char* familyName(Family family) {
  switch (family) {
    case Family::agent: return "Agent";
    case Family::nativeGpu: return "Native/GPU";
    case Family::monitor: return "Monitor";
    case Family::mcp: return "MCP";
    case Family::browser: return "Browser";
    case Family::brisel: return "Brisel";
    case Family::transfer: return "Transfer";
    case Family::shell: return "Shell";
    case Family::other: return "Other";
  }
  return "Other";
}

std::optional<Family> familyFromName(std::string_view name) {
  for (Family f : {Family::agent, Family::nativeGpu, Family::monitor, Family::mcp, Family::browser, Family::brisel,
                   Family::transfer, Family::shell, Family::other})
    if (name == familyName(f)) return f;
  return std::nullopt;
}

const char* agentName(AgentCLI agent) {
  for (const auto& [value, name] : kAgentNames)
    if (value == agent) return name;
  return "";
}

std::optional<AgentCLI> identifyAgent(std::string_view name, const std::optional<std::string>& path,
                                      const std::optional<std::string>& commandLine) {
  const std::string cmd = lower(commandLine.value_or(""));
  const std::string pathLast = lower(lastComponent(path.value_or("")));
  const std::string firstWord = cmd.substr(0, cmd.find(' '));
  const std::string candidates[] = {lower(name), pathLast, lastComponent(firstWord)};
  for (const auto& candidate : candidates) {
    for (const auto& [executable, agent] : kAgentExecutables)
      if (candidate == executable) return agent;
    if (startsWith(candidate, "codex")) return AgentCLI::codex;
    if (candidate == "opencode.exe") return AgentCLI::opencode;
  }
  const std::string lowerName = lower(name);
  bool interpreted = false;
  for (const char* interpreter : kInterpreters)
    if (startsWith(lowerName, interpreter) || startsWith(pathLast, interpreter)) interpreted = true;
  if (!interpreted) return std::nullopt;
  const std::string spaced = cmd + " ";
  for (const auto& [marker, agent] : kAgentMarkers)
    if (contains(spaced, marker)) return agent;
  return std::nullopt;
}

bool ProcessNode::isRecurringMonitorIndicator(std::string_view n, std::string_view c) {
  if (contains(c, "velinto-rt") && contains(c, "worker") && contains(c, "monitor")) return true;
  if (contains(c, "pi-process-monitor") || contains(c, "kestrum-monitor")) return true;
  if (n == "watch" || n == "fswatch" || n == "caffeinate") return true;
  if (n == "tail" && (contains(c, " -f") || contains(c, " --follow"))) return true;
  if (contains(c, "while :") || contains(c, "while true") || contains(c, "until ") || contains(c, "wait-and-install"))
    return true;
  if ((n == "sh" || n == "bash" || n == "zsh") && contains(c, "sleep ") && (contains(c, ";") || contains(c, "do ")))
    return true;
  return false;
}

bool ProcessNode::isMcpIndicator(std::string_view p, std::string_view c) {
  for (const char* marker : {"scrapling-mcp", "google-ads-mcp", "chrome-devtools-mcp", "mcp-server", "@modelcontextprotocol"})
    if (contains(p, marker) || contains(c, marker)) return true;
  return contains(c, kBackgroundJobPackage) && (endsWith(c, " mcp") || contains(c, " mcp "));
}

Family ProcessNode::classify(std::string_view name, const std::optional<std::string>& path,
                             const std::optional<std::string>& commandLine, bool hasMetalClient, bool holdsGpuLock) {
  const std::string n = lower(name), p = lower(path.value_or("")), c = lower(commandLine.value_or(""));
  const std::string last = lastComponent(p);
  if (holdsGpuLock) return Family::nativeGpu;
  for (const char* marker : {"sd-conditioning", "dorrin", "tamsel", "sondrift", "kestrum-gpu"})
    if (contains(n, marker)) return Family::nativeGpu;
  if (n == "forward") return Family::nativeGpu;
  if (isRecurringMonitorIndicator(n, c)) return Family::monitor;
  if (n == "brisel" || last == "brisel" || contains(p, "/brisel/")) return Family::brisel;
  if (contains(n, "chrome") && !contains(p, "chrome-devtools-mcp") && !contains(c, "chrome-devtools-mcp"))
    return Family::browser;
  if (contains(n, "camoufox") || contains(n, "webkit") || contains(p, "ms-playwright") || contains(p, "patchright") ||
      contains(c, "camoufox") || contains(c, "ms-playwright") || contains(c, "patchright"))
    return Family::browser;
  if (n == "rclone" || n == "ssh" || n == "scp") return Family::transfer;
  if (n == "bash" || n == "zsh" || n == "sh" || n == "nice") return Family::shell;
  if (isMcpIndicator(p, c)) return Family::mcp;
  if (identifyAgent(name, path, commandLine)) return Family::agent;
  if (n == "node" || last == "node") return Family::other;
  if (hasMetalClient) return Family::nativeGpu;
  return Family::other;
}

bool ProcessNode::isReapableIdleHelper() const {
  if (!cpuKnown || (family != Family::mcp && family != Family::browser) || cpuPercent >= 0.5) return false;
  if (holdsGpuLock || hasMetalClient) return false;
  return std::all_of(children.begin(), children.end(), [](const ProcessNode& c) { return c.isReapableIdleHelper(); });
}

bool ProcessNode::isInteractiveLoginShell() const {
  const std::string n = lower(name);
  static constexpr const char* kShells[] = {"zsh", "-zsh", "bash", "-bash", "fish", "-fish", "login"};
  if (std::none_of(std::begin(kShells), std::end(kShells), [&](const char* s) { return n == s; })) return false;
  std::string_view cmd = commandLine ? std::string_view(*commandLine) : std::string_view();
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  while (!cmd.empty() && space(cmd.front())) cmd.remove_prefix(1);
  while (!cmd.empty() && space(cmd.back())) cmd.remove_suffix(1);
  if (cmd.empty()) return true;
  if (contains(cmd, " -c ") || contains(cmd, " -lc ")) return false;
  return !contains(cmd, ".sh");
}

ProcArgsInfo parseArgsAndEnv(std::int64_t startSec, std::string_view cmdline, std::string_view environ) {
  ProcArgsInfo info;
  info.startSec = startSec;
  std::vector<std::string> kept;
  std::size_t walked = 0, at = 0;
  while (at < cmdline.size() && walked < kWalkedArguments) {
    std::size_t end = cmdline.find('\0', at);
    if (end == std::string_view::npos) end = cmdline.size();
    std::string_view argument = cmdline.substr(at, end - at);
    if (walked < kKeptArguments && !argument.empty()) kept.push_back(base::utf8::lossy(argument));
    ++walked;
    at = end + 1;
  }
  if (!kept.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i) joined.push_back(' ');
      joined += kept[i];
    }
    info.commandLine = std::move(joined);
  }
  at = 0;
  while (at < environ.size() && !(info.surfaceId && info.workspaceId)) {
    while (at < environ.size() && environ[at] == '\0') ++at;
    std::size_t end = environ.find('\0', at);
    if (end == std::string_view::npos) end = environ.size();
    std::string_view entry = environ.substr(at, end - at);
    at = end;
    static constexpr std::string_view kSurface = "ZUZI_SURFACE_ID=", kWorkspace = "ZUZI_WORKSPACE_ID=";
    if (!info.surfaceId && startsWith(entry, kSurface)) {
      if (auto id = base::Uuid::parse(entry.substr(kSurface.size()))) info.surfaceId = *id;
    } else if (!info.workspaceId && startsWith(entry, kWorkspace)) {
      if (auto id = base::Uuid::parse(entry.substr(kWorkspace.size()))) info.workspaceId = *id;
    }
  }
  return info;
}

ProcArgsInfo readProcessArgsAndEnv(int pid, std::int64_t startSec, std::string_view kernelName) {
  ProcArgsInfo empty;
  empty.startSec = startSec;
  if (pid < 1) return empty;
  auto& cache = argsCache();
  if (startSec > 0) {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(pid); it != cache.entries.end() && it->second.info.startSec == startSec &&
                                           (kernelName.empty() || it->second.kernelName == kernelName))
      return it->second.info;
  }
  auto cmdline = readProcFile(pid, "cmdline", kMaxArgBytes);
  if (!cmdline || cmdline->empty()) return empty;  // kernel threads, zombies, vanished processes
  // Only processes of our own user let us read their environment; the text is scanned
  // for the tab ids and dropped here.
  std::string environ = readProcFile(pid, "environ", kMaxArgBytes).value_or("");
  ProcArgsInfo info = parseArgsAndEnv(startSec, *cmdline, environ);
  std::fill(environ.begin(), environ.end(), '\0');
  if (startSec > 0) {
    std::lock_guard lock(cache.mutex);
    if (cache.entries.size() > kCacheLimit) cache.entries.clear();
    cache.entries[pid] = CachedArgs{info, std::string(kernelName)};
  }
  return info;
}

std::optional<ProcessFacts> readProcessFacts(int pid) {
  if (pid < 1) return std::nullopt;
  auto stat = base::proc::read_stat(pid);
  if (!stat) return std::nullopt;
  struct stat st {};
  const std::string dir = "/proc/" + std::to_string(pid);
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  ProcessFacts facts;
  facts.pid = pid;
  facts.ppid = stat->parent_pid;
  facts.processGroup = stat->process_group;
  facts.uid = st.st_uid;
  facts.startSec = bootTimeSeconds() + static_cast<std::int64_t>(stat->start_ticks / base::proc::ticks_per_second());
  facts.cpuTicks = stat->user_ticks + stat->system_ticks;
  facts.name = stat->command;
  facts.state = stat->state;
  return facts;
}

std::optional<std::string> readExecutablePath(int pid) {
  char buffer[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  return base::utf8::lossy(std::string_view(buffer, static_cast<size_t>(n)));
}

}  // namespace velinto::command::zuzi
