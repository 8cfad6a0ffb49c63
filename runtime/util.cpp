#include "runtime/util.hpp"

#include "base/digest.hpp"
#include "base/process.hpp"
#include "base/proc.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <locale.h>

#include <cerrno>
#include <cwctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace velinto_rt {

int fsync_retry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

Status write_all_fd(int fd, std::string_view bytes) {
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
  fsync_retry(fd);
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
  if (auto s = write_all_fd(fd, bytes); !s) return fail(s.error());
  if (fsync_retry(fd) != 0) return fail(io_error(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(io_error(errno));
  ::close(fd);
  sync_parent_dir(target);
  return {};
}

Status write_json_file_atomic(const fs::path& target, const json::value& value) {
  return write_file_atomic(target, compact(value) + "\n");
}

namespace {

// Reads the rest of the open descriptor and closes it.
Result<std::string> read_and_close(int fd) {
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

}  // namespace

Result<std::string> read_text_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_error(errno);
  return read_and_close(fd);
}

Result<std::string> read_regular_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return io_error(errno, path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return rt_error("io", path.string() + " is not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return read_and_close(fd);
}

Result<std::optional<json::value>> read_json_value_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<json::value>{};
    return io_error(errno);
  }
  auto text = read_and_close(fd);
  if (!text) return text.error();
  auto v = parse_json_text(*text);
  if (!v) return v.error();
  return std::optional<json::value>(std::move(*v));
}

std::string format_iso_timestamp_ms(std::int64_t ms) {
  return base::time::iso8601_ms(base::time::from_epoch_ms(ms));
}

std::int64_t now_unix_millis() { return std::max<std::int64_t>(0, base::time::now_epoch_ms()); }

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

std::string unicode_lower(std::string_view text) {
  std::string out(text);
  auto ascii_lower = [&] {
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  // Keys and slugs are ASCII: they never pay for loading the locale (several ms).
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii || !base::utf8::is_valid(text)) return ascii_lower();  // not UTF-8: ASCII letters only
  // The C.UTF-8 locale carries the Unicode case tables whatever the process locale is.
  static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = *base::utf8::decode(text, i);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (unicode) {
      cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), unicode));
    }
    base::utf8::append(out, cp);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return base::digest::to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string random_hex_id() { return base::Uuid::v4().str(); }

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
  return base::digest::to_hex(base::digest::sha256_bytes(data));
}

// ---- child processes ----------------------------------------------------------------

Result<CommandResult> run_command_with_timeout(const CommandSpec& cmd,
                                               const std::optional<std::string>& input,
                                               std::chrono::nanoseconds limit) {
  base::process::Options options;
  options.argv.push_back(cmd.program);
  options.argv.insert(options.argv.end(), cmd.args.begin(), cmd.args.end());
  if (cmd.cwd) options.cwd = *cmd.cwd;
  if (cmd.env) {
    options.inherit_env = false;
    for (const auto& entry : *cmd.env) {
      auto eq = entry.find('=');
      if (eq != std::string::npos) options.env_set.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  options.stdin_mode = input ? base::process::Stdio::pipe : base::process::Stdio::null;
  // The child stays in our process group, so a Ctrl-C at the terminal reaches it too.
  options.new_process_group = false;

  auto run = base::process::run(options, std::chrono::ceil<std::chrono::milliseconds>(limit),
                                input.value_or(std::string()));
  if (!run) {
    const auto& e = run.error();
    if (e.code == "timeout") {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      return rt_error("timeout", "timed out after " + std::to_string(secs) + "s");
    }
    // A program or folder that is not there reads as the shell's "command not found".
    if (e.code == "not_found") return CommandResult{127 << 8, "", ""};
    return rt_error("io", e.message);
  }
  // The raw wait status, as waitpid() reports it.
  int status = run->status.signal ? run->status.signal : (run->status.code & 0xff) << 8;
  return CommandResult{status, std::move(run->out), std::move(run->err)};
}

pid_t harness_process_pid() {
  pid_t candidate = ::getppid();
  for (int step = 0; step < 3; ++step) {
    auto facts = base::proc::read_stat(candidate);
    if (!facts) return candidate;
    static const char* shells[] = {"sh", "zsh", "env", "bash", "dash", "fish"};
    bool is_shell = false;
    for (const char* s : shells)
      if (facts->command == s) is_shell = true;
    if (is_shell && facts->parent_pid >= 2) {
      candidate = facts->parent_pid;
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
