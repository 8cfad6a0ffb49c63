#include "file_status.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace velinto::native {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

FileStatus statusOf(const struct stat& st) {
  FileStatus s;
  s.dev = static_cast<std::int64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::int64_t>(st.st_size);
  s.regular = S_ISREG(st.st_mode);
  s.version = FileVersion{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  return s;
}

std::optional<FileStatus> fileStatus(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return statusOf(st);
}

int openNoFollow(const std::filesystem::path& file, int flags) {
  return ::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

std::string fileName(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  if (name.empty()) name = file.parent_path().filename().string();
  return name;
}

}  // namespace velinto::native
