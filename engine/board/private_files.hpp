// Private files of the board directory: a 0700 folder owned by us, 0600 single-link files,
// and exclusive lock files whose lock lasts as long as their descriptor stays open.
//
//   auto custody = board::open_custody_lock(dir);             // "custody.lock", locked
//   if (auto r = board::verify_custody_lock_directory(*custody, dir); !r) fail(r.error());
//   auto lock = board::acquire_exclusive_path_lock(dir / "listener.lock");
//
// Locks are flock() locks: they belong to one open file, so a second acquisition of a held
// lock fails, also from the process that holds it, and closing the descriptor releases it.
// Every call blocks on the file system; none waits for another process's lock.
#pragma once

#include "base/result.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace brisel::board {

// A (device, inode) pair from a file's status.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
FileIdentity identity_of(const struct ::stat& st);

// An owned descriptor, closed at destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Gives up ownership without closing: the caller now owns the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A held exclusive lock file.
struct LockFile {
  std::filesystem::path path;
  UniqueFd fd;
  FileIdentity identity;
};

// The error of every board file check: code "BOARD_FAILURE", the text as message.
base::Error board_failure(std::string_view text);
// path + ": " + the system's text for errno value `err`.
base::Error system_failure(const std::filesystem::path& path, int err);

// Checks the path (not following a link): a directory of mode 0700 or a regular file of
// mode 0600, owned by the effective user. "Private path owner/type/mode mismatch: <path>".
base::Result<void> check_private_path(const std::filesystem::path& path, bool directory);

// Creates the folder (and missing ancestors) with mode 0700 when absent, flushes its
// parent, then checks it. An existing folder with other modes is refused, not repaired.
base::Result<void> ensure_private_directory(const std::filesystem::path& dir);

// Opens the file read-only without following a link and without blocking (a FIFO planted
// at the path cannot hang the open), then checks the open file: a regular file of mode
// 0600 owned by us, else "Opened private file changed identity".
base::Result<UniqueFd> open_private_file(const std::filesystem::path& path);

// Flushes the directory's entries to stable storage.
base::Result<void> sync_directory(const std::filesystem::path& dir);

// Creates the lock file (0600) when absent, opens it (a regular file owned by us, else
// "Opened private file changed identity") and takes its exclusive lock without waiting.
// Errors: "Lock parent absent", "Lock mode/link count differs" (not 0600, or two links),
// "Board exclusive lock <path>: <error>" when someone holds it (this process included),
// "Exclusive lock path identity changed" when the path now names another file.
base::Result<LockFile> acquire_exclusive_path_lock(const std::filesystem::path& path);

// The path still names the locked file, private and with one link; else
// "Exclusive lock path identity changed". Compares identities and never locks again.
base::Result<void> verify_lock_path(const LockFile& lock);

// The board directory made private, then "custody.lock" in it locked.
base::Result<LockFile> open_custody_lock(const std::filesystem::path& board_dir);

// The held custody lock is "custody.lock" of `board_dir` ("Custody lock directory
// differs") and its path still names the locked file (verify_lock_path).
base::Result<void> verify_custody_lock_directory(const LockFile& custody, const std::filesystem::path& board_dir);

}  // namespace brisel::board
