#include "engine/board/private_files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace brisel::board {

namespace fs = std::filesystem;

FileIdentity identity_of(const struct ::stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Error board_failure(std::string_view text) { return base::Error{"BOARD_FAILURE", std::string(text)}; }

base::Error system_failure(const fs::path& path, int err) {
  return board_failure(path.string() + ": " + std::strerror(err));
}

namespace {

constexpr mode_t kPermissionBits = 0777;  // set-id and sticky bits are not compared

bool private_status(const struct ::stat& st, bool directory) {
  if (st.st_uid != ::geteuid()) return false;
  if (directory) return S_ISDIR(st.st_mode) && (st.st_mode & kPermissionBits) == 0700;
  return S_ISREG(st.st_mode) && (st.st_mode & kPermissionBits) == 0600;
}

base::Result<void> fsync_fd(int fd, const fs::path& path) {
  if (::fsync(fd) != 0) return system_failure(path, errno);
  return {};
}

// The first half of taking a lock: create the file exclusively, flushing it and its folder when
// it is new; an existing file is used as it is (its checks follow).
base::Result<void> create_lock_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return system_failure(path, errno);
  }
  UniqueFd created(fd);
  if (::fchmod(fd, 0600) != 0) return system_failure(path, errno);  // whatever the umask
  if (auto r = fsync_fd(fd, path); !r) return r;
  return sync_directory(path.parent_path());
}

}  // namespace

base::Result<void> check_private_path(const fs::path& path, bool directory) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return system_failure(path, errno);
  if (!private_status(st, directory)) return board_failure("Private path owner/type/mode mismatch: " + path.string());
  return {};
}

base::Result<void> ensure_private_directory(const fs::path& dir) {
  if (!dir.has_parent_path() || dir.parent_path() == dir) return board_failure("Directory parent absent");
  struct ::stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return check_private_path(dir, true);
  if (errno != ENOENT) return system_failure(dir, errno);
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return system_failure(built, errno);
  }
  if (::chmod(dir.c_str(), 0700) != 0) return system_failure(dir, errno);
  if (auto r = sync_directory(dir.parent_path()); !r) return r;
  return check_private_path(dir, true);
}

namespace {
// Opens read-only without following a link and without blocking (a FIFO planted at the
// path cannot hang the open); the open file must be a regular file owned by us, and with
// `check_mode` also of mode 0600.
base::Result<UniqueFd> open_owned_file(const fs::path& path, bool check_mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return system_failure(path, errno);
  UniqueFd file(fd);
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return system_failure(path, errno);
  bool owned = st.st_uid == ::geteuid() && S_ISREG(st.st_mode);
  if (!owned || (check_mode && !private_status(st, false))) return board_failure("Opened private file changed identity");
  return file;
}
}  // namespace

base::Result<UniqueFd> open_private_file(const fs::path& path) { return open_owned_file(path, true); }

base::Result<void> sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return system_failure(dir, errno);
  UniqueFd d(fd);
  return fsync_fd(fd, dir);
}

base::Result<LockFile> acquire_exclusive_path_lock(const fs::path& path) {
  if (!path.has_parent_path()) return board_failure("Lock parent absent");
  if (auto r = create_lock_file(path); !r) return r.error();
  // The mode is checked below with the link count, so a widened lock file is reported
  // as such rather than as a changed file.
  auto file = open_owned_file(path, false);
  if (!file) return file.error();
  struct ::stat st {};
  if (::fstat(file->get(), &st) != 0) return system_failure(path, errno);
  if ((st.st_mode & kPermissionBits) != 0600 || st.st_nlink != 1) return board_failure("Lock mode/link count differs");
  if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0)
    return board_failure("Board exclusive lock " + path.string() + ": " + std::strerror(errno));
  LockFile lock{path, std::move(*file), identity_of(st)};
  if (auto r = verify_lock_path(lock); !r) return r.error();
  return lock;
}

base::Result<void> verify_lock_path(const LockFile& lock) {
  struct ::stat held {};
  struct ::stat named {};
  if (::fstat(lock.fd.get(), &held) != 0) return system_failure(lock.path, errno);
  if (::lstat(lock.path.c_str(), &named) != 0) {
    if (errno == ENOENT) return board_failure("Exclusive lock path identity changed");
    return system_failure(lock.path, errno);
  }
  bool same = identity_of(held) == identity_of(named) && identity_of(held) == lock.identity &&
              private_status(held, false) && private_status(named, false) && held.st_nlink == 1 &&
              named.st_nlink == 1;
  if (!same) return board_failure("Exclusive lock path identity changed");
  return {};
}

base::Result<LockFile> open_custody_lock(const fs::path& board_dir) {
  if (auto r = ensure_private_directory(board_dir); !r) return r.error();
  return acquire_exclusive_path_lock(board_dir / "custody.lock");
}

base::Result<void> verify_custody_lock_directory(const LockFile& custody, const fs::path& board_dir) {
  if (custody.path.lexically_normal() != (board_dir / "custody.lock").lexically_normal())
    return board_failure("Custody lock directory differs");
  return verify_lock_path(custody);
}

}  // namespace brisel::board
