#include "runtime/util.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace velinto_rt {

namespace {

int retry_fsync(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 2147483647u);
    ssize_t n = ::write(fd, bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) return rt_error("io", "failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Status ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    // An existing directory (perhaps reached through a symlink) is checked below.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return rt_error("io", ec.message());
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return io_error(errno);
  if (!S_ISDIR(st.st_mode))
    return rt_error("unsafe_directory", dir.string() + " is not a plain directory");
  if (st.st_uid != ::getuid())
    return rt_error("unsafe_directory", dir.string() + " is owned by another user");
  if ((st.st_mode & 077) != 0) {
    int rc;
    do {
      rc = ::chmod(dir.c_str(), 0700);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return io_error(errno);
  }
  return {};
}

void sync_parent_dir(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return;
  int fd = ::open(parent.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return;
  retry_fsync(fd);
  ::close(fd);
}

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") name = "file";
  fs::path tmp = target.parent_path() /
                 (name + "." + std::to_string(::getpid()) + "." + random_hex_id() + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(errno);
  auto fail = [&](RtError e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto s = write_all(fd, bytes); !s) return fail(s.error());
  if (retry_fsync(fd) != 0) return fail(io_error(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(io_error(errno));
  ::close(fd);
  sync_parent_dir(target);
  return {};
}

Status write_json_file_atomic(const fs::path& target, const json::value& value) {
  return write_file_atomic(target, compact(value) + "\n");
}

Result<std::string> read_text_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_error(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return io_error(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::optional<json::value>> read_json_value_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<json::value>{};
    return io_error(errno);
  }
  ::close(fd);
  auto text = read_text_file(path);
  if (!text) {
    if (text.error().code == "io" && errno == ENOENT) return std::optional<json::value>{};
    return text.error();
  }
  auto v = parse_json_text(*text);
  if (!v) return v.error();
  return std::optional<json::value>(std::move(*v));
}

std::string format_iso_timestamp_ms(std::int64_t ms) {
  auto floor_div = [](std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
  };
  std::int64_t secs = floor_div(ms, 1000);
  std::int64_t milli = ms - secs * 1000;
  std::int64_t days = floor_div(secs, 86400);
  std::int64_t sod = secs - days * 86400;
  // Civil-from-days (eras of 146097 days, years starting on 1 March).
  std::int64_t z = days + 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[192];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(sod / 3600), static_cast<long long>((sod / 60) % 60),
                static_cast<long long>(sod % 60), static_cast<long long>(milli));
  return buf;
}

std::int64_t now_unix_millis() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string rt_now_timestamp() { return format_iso_timestamp_ms(now_unix_millis()); }

void fill_random(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    std::size_t chunk = std::min<std::size_t>(size, 256);
    if (::getentropy(p, chunk) != 0) {
      std::fputs("getentropy failed\n", stderr);
      std::abort();
    }
    p += chunk;
    size -= chunk;
  }
}

std::string hex_lower(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string random_hex_id() {
  unsigned char b[16];
  fill_random(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h = hex_lower(std::string_view(reinterpret_cast<char*>(b), 16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

std::string to_base36(std::uint64_t n) {
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), digits[n % 36]);
    n /= 36;
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex_lower(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

// ---- child processes ----------------------------------------------------------------

Result<CommandResult> run_command_with_timeout(const CommandSpec& cmd,
                                               const std::optional<std::string>& input,
                                               std::chrono::nanoseconds limit) {
  int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
  if (input && ::pipe2(in_pipe, O_CLOEXEC) != 0) return io_error(errno);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return io_error(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return io_error(errno);

  std::vector<std::string> argv_store;
  argv_store.push_back(cmd.program);
  for (const auto& a : cmd.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (cmd.env) {
    env_store = *cmd.env;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = ::fork();
  if (pid < 0) return io_error(errno);
  if (pid == 0) {
    int devnull = input ? -1 : ::open("/dev/null", O_RDONLY);
    ::dup2(input ? in_pipe[0] : devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (cmd.cwd && ::chdir(cmd.cwd->c_str()) != 0) ::_exit(127);
    if (cmd.env) {
      ::execvpe(argv[0], argv.data(), envp.data());
    } else {
      ::execvp(argv[0], argv.data());
    }
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (input) {
    ::close(in_pipe[0]);
    int wfd = in_pipe[1];
    std::thread([wfd, data = *input] {
      std::size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::write(wfd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(wfd);
    }).detach();
  }
  struct Capture {
    std::string text;
  };
  auto reader = [](int fd, std::shared_ptr<Capture> cap) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      cap->text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  };
  auto out_cap = std::make_shared<Capture>();
  auto err_cap = std::make_shared<Capture>();
  std::thread out_thread(reader, out_pipe[0], out_cap);
  std::thread err_thread(reader, err_pipe[0], err_cap);

  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      out_thread.detach();
      err_thread.detach();
      return io_error(errno);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      out_thread.detach();
      err_thread.detach();
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      return rt_error("timeout", "timed out after " + std::to_string(secs) + "s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  out_thread.join();
  err_thread.join();
  return CommandResult{status, std::move(out_cap->text), std::move(err_cap->text)};
}

std::optional<ProcessFacts> process_facts(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // "pid (comm) state ppid ..." where comm may hold spaces and parentheses.
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessFacts f;
  f.command = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // fields[0] = state, [1] = ppid, ... [19] = starttime (field 22 of the line).
  if (fields.size() < 20) return std::nullopt;
  f.state = fields[0].empty() ? '?' : fields[0][0];
  f.ppid = static_cast<pid_t>(std::atol(fields[1].c_str()));
  f.start_ticks = std::strtoull(fields[19].c_str(), nullptr, 10);
  return f;
}

pid_t harness_process_pid() {
  pid_t candidate = ::getppid();
  for (int step = 0; step < 3; ++step) {
    auto facts = process_facts(candidate);
    if (!facts) return candidate;
    static const char* shells[] = {"sh", "zsh", "env", "bash", "dash", "fish"};
    bool is_shell = false;
    for (const char* s : shells)
      if (facts->command == s) is_shell = true;
    if (is_shell && facts->ppid >= 2) {
      candidate = facts->ppid;
      continue;
    }
    return candidate;
  }
  return candidate;
}

int lock_file_exclusive_timeout(const fs::path& path, unsigned seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

std::string current_dir_string() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace velinto_rt
