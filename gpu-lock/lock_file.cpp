#include "gpu-lock/lock_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace gpu_lock {
namespace {

std::string owner_refusal(uid_t owner) {
  return "the file belongs to another user (uid " + std::to_string(owner) +
         "); remove it or choose another path with --lock or " + kLockPathVariable;
}

// After a failed open, explain a link or another user's file better than errno can
// (protected /tmp answers EACCES for other users' files, O_NOFOLLOW answers ELOOP).
std::string explain_open_failure(const std::string& path, int error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return "the path is a symbolic link, which is never followed for a lock file";
    if (st.st_uid != ::geteuid()) return owner_refusal(st.st_uid);
  }
  return std::strerror(error);
}

}  // namespace

LockPath resolve_lock_path(std::string_view option_value) {
  if (!option_value.empty()) return {std::string(option_value), false};
  const char* env = std::getenv(kLockPathVariable);
  if (env != nullptr && env[0] != '\0') return {env, false};
  return {kDefaultLockPath, true};
}

void ensure_compatibility_link(const char* link_path, const char* target) {
  struct stat st {};
  if (::lstat(link_path, &st) == 0 || errno != ENOENT) return;
  (void)::symlink(target, link_path);
}

OpenedLockFile open_lock_file(const std::string& path, LockOpen mode) {
  OpenedLockFile result;
  // O_NONBLOCK: a FIFO planted at the path must not hang the open; it is refused below.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (mode == LockOpen::create ? (O_RDWR | O_CREAT) : O_RDONLY);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    result.error = errno;
    result.error_text = result.error == ENOENT ? std::strerror(ENOENT) : explain_open_failure(path, result.error);
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result.error = errno;
    result.error_text = std::strerror(result.error);
    ::close(fd);
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.error = EINVAL;
    result.error_text = "the path is not a regular file";
    ::close(fd);
    return result;
  }
  if (st.st_uid != ::geteuid()) {
    result.error = EPERM;
    result.error_text = owner_refusal(st.st_uid);
    ::close(fd);
    return result;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  result.fd = fd;
  return result;
}

}  // namespace gpu_lock
