#include "app/command/process_signals.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/command/command_failure.hpp"

namespace velinto::command::zuzi {

namespace {

// The macOS host processes of the list have Linux counterparts: init and the session
// and display managers.
constexpr const char* kProtectedNames[] = {"launchd", "windowserver", "loginwindow", "velinto", "zuzi", "brisel",
                                           "systemd", "xorg", "xwayland", "gnome-shell", "dbus-daemon"};

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

class PidFd {
 public:
  explicit PidFd(int fd) : fd_(fd) {}
  ~PidFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool isProtectedProcessName(const std::string& name) {
  const std::string n = lower(name);
  for (const char* protectedName : kProtectedNames)
    if (n == protectedName) return true;
  return false;
}

void signalVerifiedProcess(int pid, std::int64_t expectedStartSec, std::optional<int> expectedParentPid,
                           const std::optional<std::string>& expectedName, bool force, bool killProcessGroup) {
  const std::string id = std::to_string(pid);
  if (pid < 2 || pid == ::getpid()) throw CommandFailure("Refusing to signal PID " + id + ".");
  // Hold the process first: every check below then speaks about this very process, and
  // the signal cannot reach a newcomer that reused the pid.
  PidFd handle(pidfdOpen(pid));
  auto facts = handle.get() >= 0 ? readProcessFacts(pid) : std::nullopt;
  if (!facts || facts->state == 'Z') throw CommandFailure("Process " + id + " is no longer running.");
  if (facts->uid != ::getuid()) throw CommandFailure("PID " + id + " is not owned by the current user.");
  if (expectedStartSec > 0 && expectedStartSec != facts->startSec)
    throw CommandFailure("PID " + id + " start time changed; refusing to signal reused PID.");
  if (expectedParentPid && *expectedParentPid >= 1 && *expectedParentPid != facts->ppid)
    throw CommandFailure("PID " + id + " parent changed; refusing to signal reparented process.");
  const std::string name = facts->name;
  if (isProtectedProcessName(name)) throw CommandFailure("Refusing to signal shared or host process " + name + ".");
  if (expectedName && !expectedName->empty()) {
    const std::string& want = *expectedName;
    const bool agree = want == name || name.rfind(want, 0) == 0 || want.rfind(name, 0) == 0;
    if (!agree) throw CommandFailure("PID " + id + " changed identity to " + name + "; refusing to signal.");
  }
  const int sig = force ? SIGKILL : SIGTERM;
  if (killProcessGroup && facts->processGroup == pid) ::kill(-pid, sig);
  if (pidfdSendSignal(handle.get(), sig) == 0 || errno == ESRCH) return;
  throw CommandFailure("Could not terminate PID " + id + ": " + std::strerror(errno) + ".");
}

void terminateProcess(int pid, const SurfaceTelemetry& surface, bool force, bool allowRoot) {
  const std::string id = std::to_string(pid);
  if (pid < 2 || pid == ::getpid()) throw CommandFailure("Refusing to signal PID " + id + ".");
  const ProcessNode* node = surface.findNode(pid, allowRoot);
  if (!node) throw CommandFailure("PID " + id + " is not a killable process of this session.");
  if (node->pid <= 1 || node->pid == ::getpid() || isProtectedProcessName(node->name) || node->isInteractiveLoginShell())
    throw CommandFailure("Refusing to signal protected process " + node->name + ".");
  signalVerifiedProcess(node->pid, node->startSec, allowRoot ? std::nullopt : std::optional<int>(node->ppid), node->name,
                        force, false);
}

TerminateResult terminateSurfaceChildren(const SurfaceTelemetry& surface, bool force, bool includeDetachedRoots) {
  TerminateResult result;
  const int self = ::getpid();
  auto walk = [&](auto&& walkRef, const std::vector<ProcessNode>& nodes, int depth) -> void {
    for (const auto& node : nodes) {
      walkRef(walkRef, node.children, depth + 1);
      if (!(depth > 0 || includeDetachedRoots) || node.pid <= 1 || node.pid == self) continue;
      if (isProtectedProcessName(node.name) || node.isInteractiveLoginShell()) continue;
      try {
        terminateProcess(node.pid, surface, force, includeDetachedRoots);
        ++result.killed;
      } catch (const CommandFailure&) {
        ++result.failed;
      }
    }
  };
  walk(walk, surface.processes, 0);
  return result;
}

ReapResult reapIdleHelpers(const SurfaceTelemetry& surface) {
  ReapResult result;
  auto walk = [&](auto&& walkRef, const std::vector<ProcessNode>& nodes, int depth) -> void {
    for (const auto& node : nodes) {
      if (depth > 0 && node.isReapableIdleHelper()) {
        try {
          terminateProcess(node.pid, surface, false, false);
          ++result.reaped;
          result.freedBytes += node.memoryBytes;
        } catch (const CommandFailure&) {
        }
      }
      walkRef(walkRef, node.children, depth + 1);
    }
  };
  walk(walk, surface.processes, 0);
  return result;
}

}  // namespace velinto::command::zuzi
