#include "engine/skills/blob_store.hpp"

#include "base/uuid.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brisel::skills {

namespace {
namespace fs = std::filesystem;

SkillError io_error(const std::string& what) { return SkillError::make(SkillErrorCode::IO_ERROR, "io error: " + what); }

std::string errno_text(const fs::path& path) { return path.string() + ": " + std::strerror(errno); }

// Creates the folder with its parents and narrows it to the owner.
std::optional<SkillError> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return io_error(dir.string() + ": " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return io_error(dir.string() + ": " + ec.message());
  return std::nullopt;
}

// Reads a whole file; `missing` is set when it does not exist.
std::optional<std::string> read_whole(const fs::path& path, bool& missing, std::string& error) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    error = errno_text(path);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno_text(path);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}
}  // namespace

SkillResult<SkillBlobStore> SkillBlobStore::open(const fs::path& store_root) {
  fs::path dir = store_root / "skills" / "blobs";
  if (auto e = make_private_dir(dir)) return *e;
  return SkillBlobStore(std::move(dir));
}

SkillResult<fs::path> SkillBlobStore::blob_path(std::string_view digest) const {
  if (digest.size() != 71 || digest.substr(0, 7) != "blake3:")
    return SkillError::make(SkillErrorCode::DIGEST_MISMATCH, "malformed blob digest");
  const std::string hex(digest.substr(7));
  return dir_ / hex.substr(0, 2) / hex;
}

SkillResult<std::string> SkillBlobStore::read(std::string_view digest) const {
  auto path = blob_path(digest);
  if (auto* e = std::get_if<SkillError>(&path)) return *e;
  bool missing = false;
  std::string error;
  auto bytes = read_whole(std::get<fs::path>(path), missing, error);
  if (!bytes && missing)
    return SkillError::make(SkillErrorCode::BLOBS_PENDING, "blob " + std::string(digest) + " is not present locally");
  if (!bytes) return SkillError::make(SkillErrorCode::IO_ERROR, "blob read failed: " + error);
  if (Digest::from_raw(*bytes).text() != digest)
    return SkillError::make(SkillErrorCode::MATERIALIZATION_TAMPERED,
                            "blob " + std::string(digest) + " failed digest verification");
  return std::move(*bytes);
}

SkillResult<Digest> SkillBlobStore::stage(std::string_view bytes) const {
  Digest digest = Digest::from_raw(bytes);
  auto target = blob_path(digest.text());
  if (auto* e = std::get_if<SkillError>(&target)) return *e;
  const fs::path& path = std::get<fs::path>(target);

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    bool missing = false;
    std::string error;
    auto existing = read_whole(path, missing, error);
    if (!existing) return io_error(error);
    if (Digest::from_raw(*existing) == digest) return digest;
    return SkillError::make(SkillErrorCode::IO_ERROR, "existing blob bytes do not match their digest; refusing to reuse");
  }

  if (auto e = make_private_dir(path.parent_path())) return *e;
  const fs::path tmp = path.parent_path() / ("tmp." + base::Uuid::v4().str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return io_error(errno_text(tmp));
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = io_error(errno_text(tmp));
      ::close(fd);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto e = io_error(errno_text(tmp));
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return io_error(errno_text(tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return io_error(errno_text(path));
  return digest;
}

}  // namespace brisel::skills
