#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {
namespace {

namespace fs = std::filesystem;

Error io_error(const fs::path& path, const std::string& what, int err = errno) {
  return Error{"io_error", what + " " + path.string() + ": " + std::strerror(err) + "."};
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { if (fd >= 0) ::close(fd); }
};

Result<void> write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(path, "Could not write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string random_suffix() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    std::memset(bytes, 0, sizeof bytes);  // O_EXCL still keeps the temporary ours
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

Result<void> sync_folder(const fs::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return io_error(dir, "Could not open folder");
  if (::fsync(fd.fd) != 0 && errno != EINVAL) return io_error(dir, "Could not sync folder");
  return {};
}

Error open_error(const fs::path& path, const std::string& what) {
  if (errno == ELOOP) return Error{"unsafe_path", path.string() + " is a symbolic link; refusing to follow it."};
  if (errno == ENOENT) return Error{"not_found", path.string() + " does not exist."};
  return io_error(path, what);
}

}  // namespace

Result<void> write_file_atomic(const fs::path& path, std::string_view content, mode_t mode) {
  if (path.filename().empty()) return Error{"invalid_argument", "No file name in " + path.string() + "."};
  fs::path dir = path.parent_path();
  fs::path temp = dir / ("." + path.filename().string() + ".tmp-" + random_suffix());
  int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (raw < 0) return open_error(temp, "Could not create");
  {
    Fd fd(raw);
    auto written = write_all(fd.fd, content, temp);
    // Rename only after fsync: a crash leaves the old file or the new one, never half.
    if (written && ::fsync(fd.fd) != 0) written = io_error(temp, "Could not sync");
    if (!written) {
      ::unlink(temp.c_str());
      return written;
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto e = io_error(path, "Could not replace");
    ::unlink(temp.c_str());
    return e;
  }
  return sync_folder(dir);
}

Result<void> create_private_dir(const fs::path& dir) {
  if (dir.empty()) return Error{"invalid_argument", "No folder was given."};
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return io_error(dir, "Could not inspect");
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      struct stat pst;
      if (::stat(parent.c_str(), &pst) != 0) {
        if (auto r = create_private_dir(parent); !r) return r;
      }
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return io_error(dir, "Could not create folder");
    if (::lstat(dir.c_str(), &st) != 0) return io_error(dir, "Could not inspect");
  }
  if (S_ISLNK(st.st_mode)) return Error{"unsafe_path", dir.string() + " is a symbolic link, not a private folder."};
  if (!S_ISDIR(st.st_mode)) return Error{"unsafe_path", dir.string() + " exists and is not a folder."};
  if (st.st_uid != ::geteuid())
    return Error{"unsafe_path", dir.string() + " belongs to another user; refusing to keep private files there."};
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return io_error(dir, "Could not make private the folder");
  return {};
}

Result<void> write_private_file(const fs::path& path, std::string_view content) {
  fs::path dir = path.parent_path();
  struct stat st;
  if (!dir.empty() && ::stat(dir.c_str(), &st) != 0)
    if (auto r = create_private_dir(dir); !r) return r;
  return write_file_atomic(path, content, 0600);
}

Result<std::string> read_private_file(const fs::path& path, size_t max_bytes) {
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return open_error(path, "Could not open");
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return io_error(path, "Could not inspect");
  if (!S_ISREG(st.st_mode)) return Error{"unsafe_path", path.string() + " is not a regular file."};
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return Error{"too_large", path.string() + " is larger than " + std::to_string(max_bytes) + " bytes."};
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(path, "Could not read");
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return Error{"too_large", path.string() + " is larger than " + std::to_string(max_bytes) + " bytes."};
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

Result<void> append_line_locked(const fs::path& path, std::string_view line) {
  if (line.find('\n') != std::string_view::npos)
    return Error{"invalid_argument", "A journal line must not contain a line break."};
  int raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (raw < 0) return open_error(path, "Could not open");
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return io_error(path, "Could not inspect");
  if (!S_ISREG(st.st_mode)) return Error{"unsafe_path", path.string() + " is not a regular file."};
  ::fcntl(fd.fd, F_SETFL, ::fcntl(fd.fd, F_GETFL) & ~O_NONBLOCK);
  int rc;
  do rc = ::flock(fd.fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return io_error(path, "Could not lock");
  std::string record(line);
  record += '\n';
  auto written = write_all(fd.fd, record, path);
  if (written && ::fdatasync(fd.fd) != 0) written = io_error(path, "Could not sync");
  ::flock(fd.fd, LOCK_UN);
  return written;
}

}  // namespace base
