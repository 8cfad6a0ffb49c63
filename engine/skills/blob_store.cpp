#include "engine/skills/blob_store.hpp"

#include "base/uuid.hpp"
#include "engine/store/skill_backfill.hpp"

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
  const fs::path& file = std::get<fs::path>(path);
  auto read = store::read_blob_file_verified(file, digest);
  if (auto* bytes = std::get_if<std::string>(&read)) return std::move(*bytes);
  const auto& failure = std::get<store::BlobReadFailure>(read);
  switch (failure.kind) {
    case store::BlobReadFailure::Kind::missing:
      return SkillError::make(SkillErrorCode::BLOBS_PENDING, "blob " + std::string(digest) + " is not present locally");
    case store::BlobReadFailure::Kind::unreadable:
      return SkillError::make(SkillErrorCode::IO_ERROR,
                              "blob read failed: " + file.string() + ": " + failure.error.message());
    case store::BlobReadFailure::Kind::altered:
      break;
  }
  return SkillError::make(SkillErrorCode::MATERIALIZATION_TAMPERED,
                          "blob " + std::string(digest) + " failed digest verification");
}

SkillResult<Digest> SkillBlobStore::stage(std::string_view bytes) const {
  Digest digest = Digest::from_raw(bytes);
  auto target = blob_path(digest.text());
  if (auto* e = std::get_if<SkillError>(&target)) return *e;
  const fs::path& path = std::get<fs::path>(target);

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    auto existing = store::read_blob_file_verified(path, digest.text());
    if (std::holds_alternative<std::string>(existing)) return digest;
    const auto& failure = std::get<store::BlobReadFailure>(existing);
    if (failure.kind != store::BlobReadFailure::Kind::altered)
      return io_error(path.string() + ": " + failure.error.message());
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
