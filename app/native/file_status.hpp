// POSIX file calls the session store shares: opening without following a final symbolic
// link, status snapshots, and a descriptor that closes itself.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "session_index.hpp"

namespace velinto::native {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes what it held and takes `fd`.
  void reset(int fd);

 private:
  int fd_;
};

struct FileStatus {
  std::int64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  bool regular = false;
  FileVersion version;
  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

FileStatus statusOf(const struct stat& st);
// Status of an open file; nothing when fstat fails.
std::optional<FileStatus> fileStatus(int fd);
// Opens read-only without following a symbolic link at the last component.
int openNoFollow(const std::filesystem::path& file, int flags);
// The last path component, as messages name a journal.
std::string fileName(const std::filesystem::path& file);

}  // namespace velinto::native
