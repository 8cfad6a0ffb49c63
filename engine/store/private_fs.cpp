#include "engine/store/private_fs.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brisel::store {

namespace {
base::Error fs_error(const std::filesystem::path& path, int err) {
  return base::Error{"FILESYSTEM", "Filesystem error: " + path.string() + ": " + std::strerror(err)};
}

base::Result<void> owner_only(const std::filesystem::path& path, bool may_be_missing) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && may_be_missing) return {};
    return fs_error(path, errno);
  }
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0) return fs_error(path, errno);
  return {};
}
}  // namespace

base::Result<void> private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return fs_error(built, errno);
  }
  return {};
}

base::Result<void> create_file(const std::filesystem::path& file, std::string_view bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fs_error(file, errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fs_error(file, err);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

base::Result<void> restrict_private(const std::filesystem::path& file) {
  for (const auto& p : {file, std::filesystem::path(file.string() + "-wal"), std::filesystem::path(file.string() + "-shm")})
    if (auto r = owner_only(p, true); !r) return r;
  return {};
}

base::Result<void> private_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EEXIST) return fs_error(file, errno);
  return restrict_private(file);
}

std::variant<std::string, std::error_code> read_whole_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return std::error_code(saved, std::generic_category());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace brisel::store
