#include "pty_spawn.hpp"

#include "app/command/command_failure.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velinto::terminal {

using velinto::command::CommandFailure;

namespace {

constexpr const char* kInheritedSessionNames[] = {
    "PI_SESSION_ID",      "PI_SESSION_FILE",   "PI_PROVIDER",       "PI_MODEL",
    "PI_REASONING_LEVEL", "PI_SUBAGENT_HANDLE", "PI_SUBAGENT_ROLE", "PI_SUBAGENT_DEPTH",
    "ZUZI_PANEL_ID",      "ZUZI_TAB_ID",        "ZUZI_WINDOW_ID",   "OSC7577_TOKEN",
};

Environment processEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::string reasonOf(int error) { return std::strerror(error); }

// Closes every descriptor still open at the end of an attempt.
struct Descriptors {
  int master = -1, slave = -1, pipeRead = -1, pipeWrite = -1;
  ~Descriptors() {
    for (int* fd : {&master, &slave, &pipeRead, &pipeWrite})
      if (*fd >= 0) ::close(*fd);
  }
  static void closeOne(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

Environment childEnvironment(const PtySpawnRequest& request, const PtySpawnContext& context) {
  Environment env = context.agentEnvironment
                        ? context.agentEnvironment(request.agentDir, request.briselBind, request.quenchetDir)
                        : processEnvironment();
  if (request.quenchetDir) {
    std::erase_if(env, [](const auto& kv) { return kv.first.ends_with("_API_KEY") || kv.first.ends_with("_TOKEN"); });
  }
  for (const char* name : kInheritedSessionNames) env.erase(name);
  env["ZUZI_SURFACE_ID"] = request.surfaceId;
  env["ZUZI_WORKSPACE_ID"] = request.workspaceId;
  env["TERM"] = "xterm-256color";
  for (const auto& [k, v] : request.extraEnv) env[k] = v;
  if (context.controlEnvironment)
    for (const auto& [k, v] : context.controlEnvironment(request.surfaceId)) env[k] = v;
  if (!env.contains("PI_SESSION_REGISTRY") && context.canonicalAgentDir)
    env["PI_SESSION_REGISTRY"] = (context.canonicalAgentDir(request.agentDir) / "state" / "pi-sessions.json").string();

  const std::string bin = context.supportBin.string();
  std::vector<std::string> path;
  if (!bin.empty()) path.push_back(bin);
  if (auto it = env.find("PATH"); it != env.end()) {
    size_t start = 0;
    const std::string& current = it->second;
    while (start <= current.size()) {
      size_t end = current.find(':', start);
      if (end == std::string::npos) end = current.size();
      std::string piece = current.substr(start, end - start);
      if (!piece.empty() && piece != bin) path.push_back(piece);
      start = end + 1;
    }
  }
  for (const auto& p : context.searchPaths)
    if (std::find(path.begin(), path.end(), p) == path.end()) path.push_back(p);
  std::string joined;
  for (size_t i = 0; i < path.size(); ++i) joined += (i ? ":" : "") + path[i];
  env["PATH"] = joined;
  return env;
}

std::unique_ptr<ChildPty> spawnPty(const PtySpawnRequest& request, const PtySpawnContext& context,
                                   std::shared_ptr<PtyRing> ring, std::shared_ptr<PtyOscScanner> scanner) {
  const std::string name = request.executable.filename().string();
  const std::string where = request.cwd ? " in " + request.cwd->string() : "";

  if (request.cwd) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*request.cwd, ec))
      throw CommandFailure("Could not start pi: " + request.cwd->string() + " is not a directory.");
  }

  Descriptors d;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw CommandFailure("Could not create spawn pipe: " + reasonOf(errno));
  d.pipeRead = pipeFds[0];
  d.pipeWrite = pipeFds[1];

  winsize size{24, 80, 0, 0};
  if (::openpty(&d.master, &d.slave, nullptr, nullptr, &size) != 0)
    throw CommandFailure("Could not create pty: " + reasonOf(errno));

  if (d.master < 3 || d.slave < 3 || d.pipeRead < 3 || d.pipeWrite < 3)
    throw CommandFailure("Pi requires open standard input, output and error descriptors.");
  for (int fd : {d.master, d.slave, d.pipeRead, d.pipeWrite})
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
      throw CommandFailure("Could not mark the pty descriptors close-on-exec: " + reasonOf(errno));
  if (::fcntl(d.master, F_SETFL, O_NONBLOCK) != 0)
    throw CommandFailure("Could not make the pty master non-blocking: " + reasonOf(errno));

  // Everything the child uses is prepared here: between fork and exec it allocates nothing.
  const Environment env = childEnvironment(request, context);
  const std::string program = request.executable.string();
  std::vector<std::string> argStrings;
  argStrings.push_back(program);
  argStrings.insert(argStrings.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = request.cwd ? request.cwd->string() : std::string();
  const bool changeDir = request.cwd.has_value();

  pid_t pid = ::fork();
  if (pid < 0) throw CommandFailure("Could not fork " + name + ": " + reasonOf(errno));
  if (pid == 0) {
    // The app ignores SIGTERM, SIGINT and SIGHUP until it quits; an ignored disposition
    // would survive the exec.
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signo, SIG_DFL);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    int error = 0;
    if (::setsid() < 0) error = errno;
    if (!error && ::ioctl(d.slave, TIOCSCTTY, 0) < 0) error = errno;
    if (!error) {
      for (int target = 0; target <= 2 && !error; ++target)
        if (::dup2(d.slave, target) < 0) error = errno;
      if (!error) ::close(d.slave);
    }
    ::close(d.master);
    if (!error && changeDir && ::chdir(cwd.c_str()) < 0) error = errno;
    if (!error) {
      ::execve(program.c_str(), argv.data(), envp.data());
      error = errno;
    }
    int32_t code = error;
    ssize_t n;
    do n = ::write(d.pipeWrite, &code, sizeof code);
    while (n < 0 && errno == EINTR);
    ::_exit(127);
  }

  Descriptors::closeOne(d.pipeWrite);
  Descriptors::closeOne(d.slave);
  int32_t code = 0;
  ssize_t got;
  do got = ::read(d.pipeRead, &code, sizeof code);
  while (got < 0 && errno == EINTR);
  const int readError = got < 0 ? errno : 0;
  Descriptors::closeOne(d.pipeRead);

  if (got == 0) {
    int master = std::exchange(d.master, -1);
    return std::make_unique<ChildPty>(pid, master, std::move(ring), std::move(scanner), context.onOutput);
  }
  ::kill(pid, SIGKILL);
  int ignored;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof code))
    throw CommandFailure("Could not start " + name + where + ": " + reasonOf(code));
  if (got < 0)
    throw CommandFailure("Could not confirm " + name + " started" + where + ": reading its spawn status failed with " +
                         reasonOf(readError) + ".");
  throw CommandFailure("Could not confirm " + name + " started" + where + ": its spawn status was truncated to " +
                       std::to_string(got) + " of 4 bytes.");
}

}  // namespace velinto::terminal
