#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace base::process {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

Error errno_error(const std::string& code, const std::string& what, int err = errno) {
  return Error{code, what + ": " + std::strerror(err) + "."};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus decode(int wstatus) {
  if (WIFSIGNALED(wstatus)) return ExitStatus{0, WTERMSIG(wstatus)};
  return ExitStatus{WEXITSTATUS(wstatus), 0};
}

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() { close_fd(read); close_fd(write); }
};

Result<void> make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error("spawn_failed", "Could not create a pipe");
  p.read = fds[0];
  p.write = fds[1];
  return {};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes to a pipe without letting a closed reader kill us with SIGPIPE: the signal is
// blocked on this thread for the write and swallowed if it was raised.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
      timespec zero{0, 0};
      sigtimedwait(&pipe_only, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// Reads what is ready on `fd`, at most 1 MiB so a child that never stops writing cannot
// keep us from checking deadlines; closes `fd` at end of file. True when it read data.
bool drain(int& fd, Stream stream, const OutputHandler& on_output) {
  char buffer[65536];
  bool got = false;
  for (int reads = 0; fd >= 0 && reads < 16; ++reads) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      got = true;
      if (on_output) on_output(stream, std::string_view(buffer, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    close_fd(fd);  // end of file, or an error that leaves nothing more to read
  }
  return got;
}

std::vector<std::string> build_environment(const Options& o) {
  std::map<std::string, std::string> env;
  if (o.inherit_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& name : o.env_unset) env.erase(name);
  for (const auto& [name, value] : o.env_set) env[name] = value;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view program, std::string_view path_list) {
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string dir(path_list.substr(start, end - start));
    if (dir.empty()) dir = ".";  // an empty entry means the current folder
    std::filesystem::path candidate = std::filesystem::path(dir) / std::string(program);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

Result<Child> spawn(const Options& o) {
  if (o.argv.empty() || o.argv[0].empty())
    return Error{"invalid_argument", "No program was given to start."};
  if (o.stdin_mode == Stdio::to_stdout || o.stdout_mode == Stdio::to_stdout)
    return Error{"invalid_argument", "Only stderr can be sent to stdout."};
  // A NUL would silently cut an argument short; a '=' in a name would set another variable.
  for (const auto& arg : o.argv)
    if (arg.find('\0') != std::string::npos)
      return Error{"invalid_argument", "An argument for \"" + o.argv[0] + "\" contains a NUL byte."};
  for (const auto& [name, value] : o.env_set)
    if (name.empty() || name.find_first_of("=", 0) != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos)
      return Error{"invalid_argument", "\"" + name + "\" is not a valid environment variable."};

  std::vector<std::string> env = build_environment(o);
  std::string program = o.argv[0];
  if (program.find('/') == std::string::npos) {
    std::string path_list = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& entry : env)
      if (entry.rfind("PATH=", 0) == 0) path_list = entry.substr(5);
    auto found = find_program(program, path_list);
    if (!found) return Error{"not_found", "The program \"" + program + "\" was not found on PATH."};
    program = found->string();
  }

  Pipe in, out, err;
  if (o.stdin_mode == Stdio::pipe) if (auto r = make_pipe(in); !r) return r.error();
  if (o.stdout_mode == Stdio::pipe) if (auto r = make_pipe(out); !r) return r.error();
  if (o.stderr_mode == Stdio::pipe) if (auto r = make_pipe(err); !r) return r.error();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto wire = [&](Stdio mode, int child_fd, int pipe_end, int null_flags) {
    switch (mode) {
      case Stdio::pipe: posix_spawn_file_actions_adddup2(&actions, pipe_end, child_fd); break;
      case Stdio::null: posix_spawn_file_actions_addopen(&actions, child_fd, "/dev/null", null_flags, 0); break;
      case Stdio::to_stdout: posix_spawn_file_actions_adddup2(&actions, 1, child_fd); break;
      case Stdio::inherit: break;
    }
  };
  wire(o.stdin_mode, 0, in.read, O_RDONLY);
  wire(o.stdout_mode, 1, out.write, O_WRONLY);
  wire(o.stderr_mode, 2, err.write, O_WRONLY);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&actions, o.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::string where = o.cwd ? " in " + o.cwd->string() : "";
    return errno_error(rc == ENOENT ? "not_found" : "spawn_failed",
                       "Could not start \"" + o.argv[0] + "\"" + where, rc);
  }

  Child child;
  child.pid_ = pid;
  child.group_ = o.new_process_group;
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1 on old kernels: waits then poll waitpid
  std::swap(child.in_fd_, in.write);
  std::swap(child.out_fd_, out.read);
  std::swap(child.err_fd_, err.read);
  for (int fd : {child.in_fd_, child.out_fd_, child.err_fd_})
    if (fd >= 0) set_nonblocking(fd);
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    pidfd_ = std::exchange(other.pidfd_, -1);
    in_fd_ = std::exchange(other.in_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_feed_ = std::move(other.stdin_feed_);
    stdin_fed_ = std::exchange(other.stdin_fed_, 0);
    feeding_ = std::exchange(other.feeding_, false);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ > 0 && !status_) {
    if (group_) ::killpg(pid_, SIGKILL);
    else ::kill(pid_, SIGKILL);
    reap(0);
  }
  close_all();
  pid_ = -1;
}

void Child::close_all() {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pidfd_);
}

bool Child::reap(int options) {
  if (status_) return true;
  int wstatus = 0;
  pid_t r;
  do r = ::waitpid(pid_, &wstatus, options);
  while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decode(wstatus);
    close_fd(pidfd_);
    return true;
  }
  if (r < 0 && errno == ECHILD) {  // reaped elsewhere (e.g. SIGCHLD set to ignore)
    status_ = ExitStatus{0, 0};
    return true;
  }
  return false;
}

Result<void> Child::write_stdin(std::string_view data) {
  if (in_fd_ < 0) return Error{"io_error", "The child's stdin is not open for writing."};
  while (!data.empty()) {
    ssize_t n = write_no_sigpipe(in_fd_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{in_fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return errno_error("io_error", "Could not write to the child's stdin");
  }
  return {};
}

void Child::close_stdin() { close_fd(in_fd_); }

void Child::feed_stdin(std::string data) {
  stdin_feed_ = std::move(data);
  stdin_fed_ = 0;
  feeding_ = true;
}

void Child::feed_some_stdin() {
  while (feeding_ && in_fd_ >= 0 && stdin_fed_ < stdin_feed_.size()) {
    ssize_t n = write_no_sigpipe(in_fd_, stdin_feed_.data() + stdin_fed_, stdin_feed_.size() - stdin_fed_);
    if (n > 0) {
      stdin_fed_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;  // the child stopped reading; what it did not take is dropped
  }
  if (feeding_) {
    feeding_ = false;
    stdin_feed_.clear();
    close_fd(in_fd_);
  }
}

Result<bool> Child::read_output(std::chrono::milliseconds timeout, const OutputHandler& on_output) {
  if (!output_open()) return false;
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  int rc = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 1 << 30)));
  if (rc < 0 && errno != EINTR) return errno_error("io_error", "Could not wait for the child's output");
  drain(out_fd_, Stream::out, on_output);
  drain(err_fd_, Stream::err, on_output);
  return output_open();
}

Result<void> Child::kill(int signal) {
  if (pid_ <= 0 || status_) return {};
  if (::kill(pid_, signal) != 0 && errno != ESRCH) return errno_error("io_error", "Could not signal the child");
  return {};
}

Result<void> Child::kill_group(int signal) {
  if (!group_) return kill(signal);
  if (pid_ <= 0) return {};
  if (::killpg(pid_, signal) != 0 && errno != ESRCH && errno != EPERM)
    return errno_error("io_error", "Could not signal the child's process group");
  return {};
}

std::optional<ExitStatus> Child::try_wait() {
  if (pid_ <= 0) return status_;
  reap(WNOHANG);
  return status_;
}

Result<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!try_wait()) {
    auto now = Clock::now();
    if (now >= deadline) return Error{"timeout", "The child did not end in time."};
    auto left = ceil<milliseconds>(deadline - now);  // rounding down would wake too early
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, milliseconds(5)));
    }
  }
  return *status_;
}

Result<ExitStatus> Child::wait() {
  if (pid_ <= 0) return Error{"invalid_argument", "This child was never started."};
  reap(0);
  return *status_;
}

Result<ExitStatus> Child::communicate(const OutputHandler& on_output, std::optional<milliseconds> timeout,
                                      const CancelToken* cancel, milliseconds linger) {
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  auto last_activity = Clock::now();
  while (true) {
    bool was_running = !status_;
    try_wait();
    if (was_running && status_) last_activity = Clock::now();
    if (status_ && !output_open()) return *status_;
    auto now = Clock::now();
    if (status_ && now - last_activity >= linger) {
      // Whatever still holds our pipes outlived the child; stop listening to it.
      close_fd(out_fd_);
      close_fd(err_fd_);
      return *status_;
    }
    if (cancel && cancel->cancelled()) return Error{"cancelled", "Waiting for the child was cancelled."};
    if (now >= deadline) return Error{"timeout", "The child did not end in time."};

    // Poll in short slices when something other than fds can end the wait.
    auto slice = deadline == Clock::time_point::max() ? milliseconds(1000)
                                                      : duration_cast<milliseconds>(deadline - now) + milliseconds(1);
    if (cancel || pidfd_ < 0) slice = std::min(slice, milliseconds(20));
    if (status_) slice = std::min(slice, duration_cast<milliseconds>(linger - (now - last_activity)) + milliseconds(1));

    feed_some_stdin();
    pollfd fds[4];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (!status_ && pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    if (feeding_ && in_fd_ >= 0) fds[n++] = {in_fd_, POLLOUT, 0};
    int rc = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::max<int64_t>(slice.count(), 0)));
    if (rc < 0 && errno != EINTR) return errno_error("io_error", "Could not wait for the child");
    bool got = drain(out_fd_, Stream::out, on_output);
    got = drain(err_fd_, Stream::err, on_output) || got;
    if (got) last_activity = Clock::now();
  }
}

ExitStatus Child::terminate(milliseconds grace) {
  if (auto s = try_wait()) return *s;
  (void)kill_group(SIGTERM);
  if (auto s = wait_for(grace)) return *s;
  (void)kill_group(SIGKILL);
  return *wait();
}

Result<Output> run(const Options& options, std::optional<milliseconds> timeout, std::string_view input,
                   const CancelToken* cancel) {
  auto child = spawn(options);
  if (!child) return child.error();
  if (options.stdin_mode == Stdio::pipe) child->feed_stdin(std::string(input));
  Output out;
  auto status = child->communicate(
      [&](Stream s, std::string_view data) { (s == Stream::out ? out.out : out.err).append(data); }, timeout, cancel);
  if (!status) {
    (void)child->kill_group(SIGKILL);
    return status.error();
  }
  out.status = *status;
  return out;
}

}  // namespace base::process
