#include "engine/skills/materialized_files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brisel::skills {

namespace {
namespace fs = std::filesystem;

SkillError tampered(std::string message) {
  return SkillError::make(SkillErrorCode::MATERIALIZATION_TAMPERED, std::move(message));
}
SkillError io(std::string message) { return SkillError::make(SkillErrorCode::IO_ERROR, std::move(message)); }

std::string_view hex_of(std::string_view digest) {
  constexpr std::string_view kPrefix = "blake3:";
  return digest.substr(0, kPrefix.size()) == kPrefix ? digest.substr(kPrefix.size()) : std::string_view();
}

// Closes the descriptor on every path.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

fs::path canonical_or_given(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  return ec ? root : canonical;
}

fs::path materialization_directory(const fs::path& store_root, std::string_view context_digest,
                                   std::string_view package_id, std::string_view manifest_digest) {
  return canonical_or_given(store_root) / "skills" / "materialized" / std::string(hex_of(context_digest)) /
         std::string(package_id) / std::string(hex_of(manifest_digest));
}

SkillResult<std::string> read_file_nofollow(const fs::path& path) {
  const std::string shown = path.string();
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ELOOP) return tampered(shown + " is a symlink");
    if (errno == ENOENT) return io(shown + " does not exist");
    return io("cannot open " + shown + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return io(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return tampered(shown + " is not a regular file");
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io("read " + shown + " failed: " + std::strerror(errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

SkillResult<std::string> read_skill_file_checked(const fs::path& path, std::string_view expected) {
  const std::string shown = path.string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return io("cannot inspect " + shown + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return tampered(shown + " is not a regular file");
  auto bytes = read_file_nofollow(path);
  if (auto* e = std::get_if<SkillError>(&bytes)) return *e;
  if (Digest::from_raw(std::get<std::string>(bytes)).text() != expected)
    return tampered(shown + " failed digest verification (expected " + std::string(expected) + ")");
  return bytes;
}

}  // namespace brisel::skills
