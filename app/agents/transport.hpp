// Starting an agent process and holding its three pipes. The launcher checks the
// executable, starts it in its own process group with a clean environment, and returns a
// transport; the transport stops the process in escalating steps without blocking.
//
//   ACPTransportLauncher::HostEnvironmentScope scope({{"RUST_LOG", "debug"}});
//   auto transport = ACPTransportLauncher::launch("/usr/bin/agent", {"--stdio"}, "/work");
//   transport->stdinHandle()->writeAll("{...}\n");
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velinto::agents {

// One end of a pipe. Reading ends are shared with the reader threads, which keep them
// open until they finish; the writing end is closed by the transport.
class PipeEnd {
 public:
  explicit PipeEnd(int fd) : fd_(fd) {}
  ~PipeEnd();
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  int fd() const { return fd_; }
  // Writes every byte, or throws HarnessSecurityError::socketFailed with `closedMessage`
  // when the end is closed, and with the system's reason when the write fails.
  void writeAll(std::string_view bytes, const std::string& closedMessage);
  // Closes the end; a write in progress gives up within a fraction of a second.
  void close();
  bool isClosed() const { return closing_.load(); }

 private:
  std::mutex writeMutex_;
  std::atomic<bool> closing_{false};
  int fd_;
};

class ChildProcess;

class ACPLaunchedTransport {
 public:
  // A transport over pipes the caller made, with no child process (as the sandbox runner
  // path has); tests and stand-ins use it. Takes ownership of the three descriptors.
  static std::shared_ptr<ACPLaunchedTransport> fromPipes(int stdinWriteFd, int stdoutReadFd,
                                                         int stderrReadFd,
                                                         bool usedExternalRunner = true);
  ~ACPLaunchedTransport();  // terminates gracefully

  const std::shared_ptr<PipeEnd>& stdinHandle() const { return stdin_; }
  const std::shared_ptr<PipeEnd>& stdoutHandle() const { return stdout_; }
  const std::shared_ptr<PipeEnd>& stderrHandle() const { return stderr_; }
  bool usedExternalRunner() const { return usedExternalRunner_; }

  // The direct child's pid; absent on the runner path.
  std::optional<pid_t> pid() const;
  bool isRunning() const;
  // Live processes below the direct child; absent without a running direct child.
  std::optional<int64_t> descendantCount() const;
  // Closes the agent's input, sends SIGTERM, and 1.5 s later escalates on a background
  // thread (SIGTERM to the group, then SIGKILL). Only the first call acts.
  void terminateGracefully();

 private:
  friend class ACPTransportLauncher;
  ACPLaunchedTransport(std::shared_ptr<PipeEnd> in, std::shared_ptr<PipeEnd> out,
                       std::shared_ptr<PipeEnd> err, bool usedExternalRunner,
                       std::shared_ptr<ChildProcess> process);

  std::shared_ptr<PipeEnd> stdin_;
  std::shared_ptr<PipeEnd> stdout_;
  std::shared_ptr<PipeEnd> stderr_;
  bool usedExternalRunner_;
  std::shared_ptr<ChildProcess> process_;
  std::mutex lock_;
  bool terminated_ = false;
};

// Starts an agent process: ACPTransportLauncher::launch, unless a test passes another
// (pipes with a scripted peer behind them, say) to a client's factory.
using TransportLauncher = std::function<std::shared_ptr<ACPLaunchedTransport>(
    const std::string& executablePath, const std::vector<std::string>& arguments,
    const std::string& cwd)>;

class ACPTransportLauncher {
 public:
  // Checks the executable (HarnessSecurityPolicy) and starts it with the arguments in cwd
  // (the home folder when cwd is empty or not a folder). The environment is the sanitized
  // one plus NO_PROXY and RUST_LOG defaults plus the bound host environment. Throws
  // HarnessSecurityError or CommandFailure; returns once the process runs.
  static std::shared_ptr<ACPLaunchedTransport> launch(const std::string& executablePath,
                                                      const std::vector<std::string>& arguments,
                                                      const std::string& cwd);

  // Extra environment for launches made on this thread while the scope lives (the
  // surface's control-endpoint variables, an agent's config folder). Scopes nest.
  class HostEnvironmentScope {
   public:
    explicit HostEnvironmentScope(std::map<std::string, std::string> environment);
    ~HostEnvironmentScope();
    HostEnvironmentScope(const HostEnvironmentScope&) = delete;
    HostEnvironmentScope& operator=(const HostEnvironmentScope&) = delete;

   private:
    std::map<std::string, std::string> previous_;
  };
  static const std::map<std::string, std::string>& hostEnvironment();

  // The environment a direct launch would give the agent, for the given home.
  static std::map<std::string, std::string> childEnvironment(const std::string& home);
  // The home folder launches use (see the sandbox runner: never sandboxed here).
  static std::string homePath();
};

}  // namespace velinto::agents
