// Child processes: start a program with posix_spawn, talk to it through pipes, read its
// output while it runs, signal it or its whole process group, and wait with a deadline.
//
//   base::process::Options o{.argv = {"git", "status", "--short"}, .cwd = repo};
//   auto r = base::process::run(o, std::chrono::seconds(10));
//   if (r && r->status.success()) use(r->out);
//
// Promises:
//  - The program is looked up on the PATH of the child's environment when argv[0] has
//    no slash; a missing program is an error from spawn(), not an exit code 127.
//  - The child gets only fds 0, 1 and 2; every other descriptor is closed in it. Our own
//    pipe ends are close-on-exec, so other children never inherit them.
//  - The child starts with default signal dispositions and an empty signal mask.
//  - With `new_process_group` (the default) the child leads its own process group, so
//    kill_group() reaches everything it started that did not move to another group.
//    Such a child is not in the terminal's foreground group: Ctrl-C reaches only us
//    (forward it with kill_group), and a read from the terminal stops the child.
//  - A Child that still runs when destroyed is killed (SIGKILL to its group, or to it
//    alone without a group) and reaped, so no zombie or orphan job is left behind.
//
// Error codes: "invalid_argument" (empty argv, a NUL byte in an argument, a bad variable
// name), "not_found" (program or cwd missing),
// "spawn_failed", "io_error", "timeout" (deadline passed; the child still runs),
// "cancelled" (the token was cancelled; the child still runs).
// A Child is used from one thread at a time.
#pragma once

#include "base/cancel.hpp"
#include "base/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::process {

enum class Stdio {
  inherit,    // share the parent's descriptor
  pipe,       // a pipe to the parent (stdin: write_stdin; stdout/stderr: read_output)
  null,       // /dev/null
  to_stdout,  // stderr only: into the same destination as stdout
};

// Every member has an initializer, so designated initializers may name any subset.
struct Options {
  std::vector<std::string> argv{};             // argv[0] is the program
  std::optional<std::filesystem::path> cwd{};  // working directory of the child
  bool inherit_env = true;                     // start from our environment, or from empty
  std::map<std::string, std::string> env_set{};  // added or replaced
  std::vector<std::string> env_unset{};        // removed
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  bool new_process_group = true;
};

struct ExitStatus {
  int code = 0;    // exit code when the child exited normally
  int signal = 0;  // the signal that ended it, or 0

  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
  // The shell's convention: the exit code, or 128 + signal.
  int shell_code() const { return signal ? 128 + signal : code; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

enum class Stream { out, err };

// Called with each piece of output as it arrives; pieces are not split at lines.
using OutputHandler = std::function<void(Stream, std::string_view)>;

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The child's process group id, or 0 when it shares ours.
  pid_t process_group() const { return group_ ? pid_ : 0; }

  // Writes all of `data` to the child's stdin (blocking). Error "io_error" when the
  // child closed its end or stdin is not a pipe.
  Result<void> write_stdin(std::string_view data);
  void close_stdin();
  // Hands `data` to communicate(), which writes it to stdin as the child accepts it and
  // then closes stdin: feeding and reading in one loop cannot deadlock on full pipes.
  void feed_stdin(std::string data);

  // Reads whatever output arrives within `timeout` (0: only what is ready now) and hands
  // it to `on_output`. Returns false once both output pipes reached end of file.
  Result<bool> read_output(std::chrono::milliseconds timeout, const OutputHandler& on_output);
  bool output_open() const { return out_fd_ >= 0 || err_fd_ >= 0; }

  // Signals the child alone; a no-op after it has been reaped.
  Result<void> kill(int signal);
  // Signals the child's process group (or the child alone when it has none). Works after
  // the leader was reaped while other members of the group still run.
  Result<void> kill_group(int signal);

  // The exit status when the child has ended (reaping it), otherwise nullopt.
  std::optional<ExitStatus> try_wait();
  // Waits for the child to end, up to `timeout`. Does not read output: a child blocked
  // on a full pipe never ends, so use communicate() when output is piped.
  Result<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  Result<ExitStatus> wait();

  // Reads output as it arrives, handing it to `on_output`, until the child has ended and
  // its pipes are drained, `timeout` passes ("timeout") or `cancel` fires ("cancelled").
  // After the child ends, output still held open by a process it left behind is read
  // until that process goes quiet for `linger`.
  Result<ExitStatus> communicate(const OutputHandler& on_output,
                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                 const CancelToken* cancel = nullptr,
                                 std::chrono::milliseconds linger = std::chrono::milliseconds(100));

  // SIGTERM to the group, then SIGKILL after `grace` if the child has not ended; reaps it.
  ExitStatus terminate(std::chrono::milliseconds grace = std::chrono::seconds(2));

  // Raw descriptors for an event loop; -1 when not a pipe or closed. Still owned here.
  int stdin_fd() const { return in_fd_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }

 private:
  friend Result<Child> spawn(const Options&);
  Child() = default;
  void close_all();
  void release();
  bool reap(int options);
  void feed_some_stdin();

  pid_t pid_ = -1;
  bool group_ = false;
  int pidfd_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string stdin_feed_;
  size_t stdin_fed_ = 0;
  bool feeding_ = false;
  std::optional<ExitStatus> status_;
};

Result<Child> spawn(const Options& options);

struct Output {
  ExitStatus status;
  std::string out;  // stdout (and stderr when stderr_mode is to_stdout)
  std::string err;
};

// Starts the program, feeds it `input` (when stdin_mode is pipe), collects its output and
// waits for it. On "timeout" or "cancelled" the child's group is killed before returning.
Result<Output> run(const Options& options,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                   std::string_view input = {}, const CancelToken* cancel = nullptr);

// Finds `program` on `path_list` (colon-separated) as an executable regular file.
std::optional<std::filesystem::path> find_program(std::string_view program, std::string_view path_list);

}  // namespace base::process
