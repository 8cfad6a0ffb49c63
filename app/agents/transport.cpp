#include "app/agents/transport.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <unordered_map>

#include "app/agents/agent_errors.hpp"
#include "app/agents/harness_security.hpp"
#include "app/agents/sandbox_runner.hpp"


namespace velinto::agents {

// ---------------------------------------------------------------------------------------
// PipeEnd

PipeEnd::~PipeEnd() {
  if (fd_ >= 0) ::close(fd_);
}

void PipeEnd::writeAll(std::string_view bytes, const std::string& closedMessage) {
  // Writing to an agent that already exited must be an error, not a process-wide signal.
  // Children get the default disposition back at launch.
  static const bool sigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipeIgnored;
  std::lock_guard lock(writeMutex_);
  while (!bytes.empty()) {
    if (closing_.load() || fd_ < 0) throw HarnessSecurityError::socketFailed(closedMessage);
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The agent is not reading; wait in short slices so close() is never held up long.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    throw HarnessSecurityError::socketFailed(std::string("write failed: ") + std::strerror(errno));
  }
}

void PipeEnd::close() {
  if (closing_.exchange(true)) return;
  std::lock_guard lock(writeMutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// ---------------------------------------------------------------------------------------
// ChildProcess: a started child and the thread that reaps it, so "is it running" is
// answered without races and no zombie is left behind.

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  static std::shared_ptr<ChildProcess> adopt(pid_t pid) {
    auto child = std::make_shared<ChildProcess>(pid);
    std::thread([child] {
      int status = 0;
      while (::waitpid(child->pid_, &status, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(child->mu_);
      child->exited_ = true;
      child->exitedCv_.notify_all();
    }).detach();
    return child;
  }

  pid_t pid() const { return pid_; }
  bool isRunning() const {
    std::lock_guard lock(mu_);
    return !exited_;
  }
  // True when the child exited within the timeout.
  bool waitForExit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return exitedCv_.wait_for(lock, timeout, [&] { return exited_; });
  }
  // Signals only while the child has not been reaped, so the pid cannot have been reused.
  void signalIfRunning(int sig, bool group) const {
    std::lock_guard lock(mu_);
    if (!exited_) ::kill(group ? -pid_ : pid_, sig);
  }
  void signalGroupAndChild(int sig) const {
    std::lock_guard lock(mu_);
    if (exited_) return;
    ::kill(-pid_, sig);
    ::kill(pid_, sig);
  }

 private:
  pid_t pid_;
  mutable std::mutex mu_;
  mutable std::condition_variable exitedCv_;
  bool exited_ = false;
};

namespace {

// Children of every process, read from /proc/<pid>/stat.
std::unordered_map<pid_t, std::vector<pid_t>> childrenByParent() {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return children;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) continue;
    const long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
    children[static_cast<pid_t>(ppid)].push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return children;
}

thread_local std::map<std::string, std::string> t_hostEnvironment;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// ACPLaunchedTransport

ACPLaunchedTransport::ACPLaunchedTransport(std::shared_ptr<PipeEnd> in,
                                           std::shared_ptr<PipeEnd> out,
                                           std::shared_ptr<PipeEnd> err,
                                           bool usedExternalRunner,
                                           std::shared_ptr<ChildProcess> process)
    : stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)),
      usedExternalRunner_(usedExternalRunner),
      process_(std::move(process)) {}

std::shared_ptr<ACPLaunchedTransport> ACPLaunchedTransport::fromPipes(int stdinWriteFd,
                                                                      int stdoutReadFd,
                                                                      int stderrReadFd,
                                                                      bool usedExternalRunner) {
  ::fcntl(stdinWriteFd, F_SETFL, ::fcntl(stdinWriteFd, F_GETFL) | O_NONBLOCK);
  return std::shared_ptr<ACPLaunchedTransport>(new ACPLaunchedTransport(
      std::make_shared<PipeEnd>(stdinWriteFd), std::make_shared<PipeEnd>(stdoutReadFd),
      std::make_shared<PipeEnd>(stderrReadFd), usedExternalRunner, nullptr));
}

ACPLaunchedTransport::~ACPLaunchedTransport() { terminateGracefully(); }

std::optional<pid_t> ACPLaunchedTransport::pid() const {
  if (!process_) return std::nullopt;
  return process_->pid();
}

bool ACPLaunchedTransport::isRunning() const { return process_ && process_->isRunning(); }

std::optional<int64_t> ACPLaunchedTransport::descendantCount() const {
  if (!process_ || !process_->isRunning()) return std::nullopt;
  const auto children = childrenByParent();
  constexpr size_t kMaxChildrenPerProcess = 256;
  std::vector<pid_t> stack{process_->pid()};
  int64_t count = 0;
  while (!stack.empty()) {
    const pid_t pid = stack.back();
    stack.pop_back();
    const auto found = children.find(pid);
    if (found == children.end()) continue;
    const size_t n = std::min(found->second.size(), kMaxChildrenPerProcess);
    for (size_t i = 0; i < n; ++i) {
      stack.push_back(found->second[i]);
      ++count;
    }
  }
  return count;
}

void ACPLaunchedTransport::terminateGracefully() {
  {
    std::lock_guard lock(lock_);
    if (terminated_) return;
    terminated_ = true;
  }
  stdin_->close();
  if (process_ && process_->isRunning()) {
    process_->signalIfRunning(SIGTERM, /*group=*/false);
    // Escalate off the caller's thread: the grace period must never block it.
    std::thread([child = process_] {
      if (child->waitForExit(std::chrono::milliseconds(1500))) return;
      child->signalIfRunning(SIGTERM, /*group=*/true);
      if (child->waitForExit(std::chrono::milliseconds(300))) return;
      child->signalGroupAndChild(SIGKILL);
    }).detach();
  }
}

// ---------------------------------------------------------------------------------------
// ACPTransportLauncher

ACPTransportLauncher::HostEnvironmentScope::HostEnvironmentScope(
    std::map<std::string, std::string> environment)
    : previous_(t_hostEnvironment) {
  for (auto& [key, value] : environment) t_hostEnvironment[key] = std::move(value);
}

ACPTransportLauncher::HostEnvironmentScope::~HostEnvironmentScope() {
  t_hostEnvironment = std::move(previous_);
}

const std::map<std::string, std::string>& ACPTransportLauncher::hostEnvironment() {
  return t_hostEnvironment;
}

std::string ACPTransportLauncher::homePath() {
  if (auto home = ACPSandboxRunner::realHomeURL()) return home->path;
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::map<std::string, std::string> ACPTransportLauncher::childEnvironment(const std::string& home) {
  auto env = HarnessSecurityPolicy::sanitizedEnvironment(home);
  env["NO_PROXY"] = "127.0.0.1,localhost,::1";
  env["RUST_LOG"] = "warn";
  for (const auto& [key, value] : t_hostEnvironment) env[key] = value;
  return env;
}

std::shared_ptr<ACPLaunchedTransport> ACPTransportLauncher::launch(
    const std::string& executablePath, const std::vector<std::string>& arguments,
    const std::string& cwd) {
  // Never sandboxed on Linux: the runner path of the sandbox runner does not apply, so
  // every agent is a direct child.
  const std::string home = homePath();
  const std::string workDir = isDirectory(cwd) ? cwd : home;
  const std::string executable = HarnessSecurityPolicy::verifyTrustedExecutable(executablePath, home);

  std::vector<std::string> envStrings;
  for (const auto& [key, value] : childEnvironment(home)) envStrings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{executable};
  argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    const std::string reason = std::strerror(errno);
    closeAll();
    throw CommandFailure("Could not create pipes for the agent: " + reason + ".");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  // Its own process group, so stopping reaches the agent's children too; default
  // signal dispositions (SIGPIPE is ignored in the app) and an empty mask.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(),
                             envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    closeAll();
    throw CommandFailure("Could not start " + executable + ": " + std::strerror(rc) + ".");
  }

  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  return std::shared_ptr<ACPLaunchedTransport>(new ACPLaunchedTransport(
      std::make_shared<PipeEnd>(in[1]), std::make_shared<PipeEnd>(out[0]),
      std::make_shared<PipeEnd>(err[0]), /*usedExternalRunner=*/false,
      ChildProcess::adopt(pid)));
}

}  // namespace velinto::agents
