#include "app/command/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/command/agent_environment.hpp"
#include "app/command/search_paths.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

extern char** environ;

namespace velinto::command {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(25);
constexpr auto kKillGrace = std::chrono::seconds(2);

// Programs of the maker that read the shared cloud session from their environment.
constexpr const char* kCloudTokenPrograms[] = {"brisel", "briseld", "velinto-rt", "pi", "kestrum-account"};

// Variables that reach the child from the app when the given environment lacks them.
constexpr const char* kInheritedNetworkVariables[] = {
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "SSL_CERT_FILE", "REQUESTS_CA_BUNDLE",
    "CURL_CA_BUNDLE", "http_proxy", "https_proxy", "all_proxy", "no_proxy"};

[[noreturn]] void throwErrno(const std::string& what, int error) {
  throw std::system_error(error, std::generic_category(), what);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

fs::path temporaryRoot() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp == '/') return fs::path(tmp);
  return fs::path("/tmp");
}

Fd openFile(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throwErrno("Could not open " + path.string(), errno);
  return Fd(fd);
}

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno("Could not write " + path.string(), errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads at most `limit` bytes from the start of a file.
std::string readPrefix(const fs::path& path, std::size_t limit) {
  Fd fd = openFile(path, O_RDONLY);
  std::string out;
  std::array<char, 65536> buffer{};
  while (out.size() < limit) {
    std::size_t want = std::min(buffer.size(), limit - out.size());
    ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno("Could not read " + path.string(), errno);
    if (n == 0) break;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

std::string trimmedText(std::string_view text) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = text.size();
  while (b < e && space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && space(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

void removeOutputDirectory(const std::string& name, const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) base::log::warn("Could not remove " + name + " output at " + dir.string() + ": " + ec.message());
}

// A folder kept for the user to inspect must not keep the child's standard input: it
// may hold a key or a prompt.
void keepFailureOutput(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / "stdin", ec);
}

bool usesCloudToken(const std::string& name) {
  for (const char* program : kCloudTokenPrograms)
    if (name == program) return true;
  return false;
}

Environment childEnvironment(const std::string& name, const RunOptions& options) {
  Environment env;
  if (options.environment) {
    env = *options.environment;
  } else {
    bool token = options.cloudToken == CloudToken::include ||
                 (options.cloudToken == CloudToken::automatic && usesCloudToken(name));
    env = agentEnvironment(options.agentDir, {.briselBind = options.briselBind,
                                              .quenchetDir = options.quenchetDir,
                                              .includeCloudToken = token});
  }
  if (!env.count("PATH")) env["PATH"] = joinedSearchPath();
  for (const char* variable : kInheritedNetworkVariables) {
    if (env.count(variable)) continue;
    if (const char* value = std::getenv(variable)) env[variable] = value;
  }
  return env;
}

struct SpawnRequest {
  const fs::path& executable;
  const std::vector<std::string>& arguments;
  const std::optional<fs::path>& workingDirectory;
  const Environment& environment;
  int stdinFd;  // -1: the null device
  int stdoutFd;
  int stderrFd;
  const fs::path& outputDirectory;
};

// Starts the child as the leader of a new process group with default signals, an empty
// mask and only descriptors 0, 1 and 2.
pid_t spawnInProcessGroup(const SpawnRequest& r) {
  const std::string name = r.executable.filename().string();
  auto fail = [&](int error) -> pid_t {
    throw CommandFailure("Could not start " + name + ": " + std::strerror(error) +
                         ". Output: " + r.outputDirectory.string());
  };

  std::vector<std::string> argvText;
  argvText.push_back(r.executable.string());
  argvText.insert(argvText.end(), r.arguments.begin(), r.arguments.end());
  std::vector<std::string> envText;
  for (const auto& [key, value] : r.environment) envText.push_back(key + "=" + value);
  for (const auto& text : argvText)
    if (text.find('\0') != std::string::npos) return fail(EINVAL);
  for (const auto& text : envText)
    if (text.find('\0') != std::string::npos) return fail(EINVAL);
  std::vector<char*> argv, envp;
  for (auto& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawnattr_init(&attr)) return fail(rc);
  if (int rc = posix_spawn_file_actions_init(&actions)) {
    posix_spawnattr_destroy(&attr);
    return fail(rc);
  }
  struct Cleanup {
    posix_spawnattr_t* attr;
    posix_spawn_file_actions_t* actions;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(actions);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&attr, &actions};

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  int rc = posix_spawnattr_setpgroup(&attr, 0);
  if (!rc) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (!rc) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (!rc) {
    rc = r.stdinFd < 0 ? posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)
                       : posix_spawn_file_actions_adddup2(&actions, r.stdinFd, 0);
  }
  if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, r.stdoutFd, 1);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, r.stderrFd, 2);
  // Only 0, 1 and 2 reach the child, whatever other threads opened without O_CLOEXEC.
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!rc && r.workingDirectory) rc = posix_spawn_file_actions_addchdir_np(&actions, r.workingDirectory->c_str());
  if (rc) return fail(rc);

  pid_t pid = 0;
  rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  if (rc) return fail(rc);
  return pid;
}

// SIGTERM to the group, up to two seconds for the leader to exit, SIGKILL to the group
// (which also ends descendants that outlived the leader), then reap the leader.
void killSequence(pid_t pid) {
  ::kill(-pid, SIGTERM);
  const auto deadline = Clock::now() + kKillGrace;
  while (Clock::now() < deadline) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid) break;
    if (rc < 0 && errno != EINTR) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string run(const fs::path& executable, const std::vector<std::string>& arguments, const RunOptions& options) {
  const std::string name = executable.filename().string();
  const fs::path dir = temporaryRoot() / ("velinto-" + base::Uuid::v4().str_upper());
  if (::mkdir(dir.c_str(), 0700) != 0) throwErrno("Could not create " + dir.string(), errno);
  const std::string where = ". Output: " + dir.string();

  // Every failure before the child ends passes through here.
  auto failBeforeEnd = [&](bool retain) {
    if (retain) keepFailureOutput(dir);
    else removeOutputDirectory(name, dir);
  };

  Fd out, err, in;
  try {
    { Fd create = openFile(dir / "stdout", O_WRONLY | O_CREAT | O_EXCL); }
    { Fd create = openFile(dir / "stderr", O_WRONLY | O_CREAT | O_EXCL); }
    out = openFile(dir / "stdout", O_WRONLY);
    err = openFile(dir / "stderr", O_WRONLY);
    if (options.stdinData) {
      {
        Fd file = openFile(dir / "stdin", O_WRONLY | O_CREAT | O_EXCL);
        writeAll(file.get(), *options.stdinData, dir / "stdin");
      }
      in = openFile(dir / "stdin", O_RDONLY);
    }
  } catch (...) {
    failBeforeEnd(options.retainFailureOutput);
    throw;
  }

  pid_t pid = 0;
  try {
    Environment env = childEnvironment(name, options);
    if (options.cancel.cancelled()) throw CommandCancelled();
    pid = spawnInProcessGroup({executable, arguments, options.workingDirectory, env, in.get(), out.get(), err.get(), dir});
  } catch (...) {
    failBeforeEnd(options.retainFailureOutput);
    throw;
  }

  // Wait loop: poll, never block, until the child ends, the time is up or the caller
  // cancels.
  const auto start = Clock::now();
  const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, options.timeout)));
  int status = 0;
  for (;;) {
    pid_t rc = ::waitpid(pid, &status, WNOHANG);
    if (rc == pid) break;
    if (rc < 0 && errno != EINTR) {
      const std::string text = std::strerror(errno);
      killSequence(pid);
      failBeforeEnd(options.retainFailureOutput);
      throw CommandFailure("Could not wait for " + name + ": " + text + where);
    }
    if (options.cancel.cancelled()) {
      killSequence(pid);
      removeOutputDirectory(name, dir);
      throw CommandCancelled();
    }
    if (start + limit <= Clock::now()) {
      killSequence(pid);
      failBeforeEnd(options.retainFailureOutput);
      throw CommandFailure(name + " timed out" + where);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  in.close();
  out.close();
  err.close();

  const std::int64_t cap = std::max(options.maxOutputBytes, kMinimumOutputCap);
  // A cap too large for cap + 1 is read as "everything that fits".
  const std::size_t readLimit = cap >= static_cast<std::int64_t>(SIZE_MAX / 2) ? SIZE_MAX / 2 : static_cast<std::size_t>(cap) + 1;
  std::string stdoutRead, stderrRead;
  try {
    stdoutRead = readPrefix(dir / "stdout", readLimit);
    stderrRead = readPrefix(dir / "stderr", kStderrCap + 1);
  } catch (...) {
    failBeforeEnd(options.retainFailureOutput);
    throw;
  }
  const bool stderrComplete = stderrRead.size() <= kStderrCap;
  if (!stderrComplete) stderrRead.resize(kStderrCap);
  const bool stdoutComplete = stdoutRead.size() <= static_cast<std::size_t>(cap);

  const bool signalled = (status & 0x7f) != 0;
  const std::int32_t code = signalled ? (status & 0x7f) : ((status >> 8) & 0xff);
  if (signalled || !options.acceptedStatuses.count(code)) {
    const std::string& source = stderrRead.empty() ? stdoutRead : stderrRead;
    const std::string detail = trimmedText(base::utf8::lossy(std::string_view(source).substr(0, 4096)));
    const std::string message = name + (signalled ? " terminated by signal " : " exited with status ") +
                                std::to_string(code) + ": " + detail + where;
    if (!stdoutComplete) stdoutRead.resize(static_cast<std::size_t>(cap));
    failBeforeEnd(options.retainFailureOutput);
    throw CommandExitFailure(message, dir, code, !signalled, std::move(stdoutRead), std::move(stderrRead),
                             stdoutComplete, stderrComplete);
  }
  if (!stdoutComplete) {
    if (!options.allowTruncation) {
      failBeforeEnd(options.retainFailureOutput);
      throw CommandFailure(name + " output exceeded " + std::to_string(cap) + " bytes" + where);
    }
    stdoutRead.resize(static_cast<std::size_t>(cap));
  }
  removeOutputDirectory(name, dir);
  return stdoutRead;
}

std::optional<std::string> shortCommandOutput(const std::string& path, const std::vector<std::string>& arguments) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) return std::nullopt;

  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  writeEnd.close();

  bool exited = false;
  auto running = [&] {
    if (exited) return false;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    return !exited;
  };
  auto finish = [&](std::optional<std::string> answer) {
    if (running()) ::kill(pid, SIGKILL);
    if (!exited) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return answer;
  };

  const auto start = Clock::now();
  std::string collected;
  char buffer[4096];
  while (Clock::now() - start < std::chrono::milliseconds(750)) {
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      if (collected.size() + static_cast<size_t>(n) > 65536) return finish(std::nullopt);
      collected.append(buffer, static_cast<size_t>(n));
      continue;
    }
    bool end = n == 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return finish(std::nullopt);
      if (running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      end = true;
    }
    if (end) {
      if (!base::utf8::is_valid(collected)) return finish(std::nullopt);
      return finish(std::move(collected));
    }
  }
  return finish(std::nullopt);
}

}  // namespace velinto::command
