// Writing a whole text to an open file descriptor, resuming after interrupted writes.
#pragma once

#include "engine/store/store.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace brisel::store {

// Writes all of `text` to `fd`; on failure closes `fd` and names `path` in the error.
inline Result<void> write_all(int fd, std::string_view text, const std::filesystem::path& path) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return filesystem_error(path.string() + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace brisel::store
