#include "engine/board/source_identity.hpp"

#include "base/digest.hpp"
#include "engine/board/board_directory.hpp"
#include "engine/board/protocol.hpp"
#include "engine/records/codec.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brisel::board {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The kernel's FS_IOC_GETFSUUID (Linux 6.5), spelled out for older headers.
struct KernelFsUuid {
  std::uint8_t len;
  std::uint8_t uuid[16];
};
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, KernelFsUuid);

// The volume's UUID from the kernel, or a stable name-based id of the device number and
// the file system id when the kernel has none to give (or gives all zeros).
base::Uuid volume_id(int fd, const struct ::stat& st) {
  base::Uuid id;
  KernelFsUuid reply{};
  if (::ioctl(fd, kGetFsUuid, &reply) == 0 && reply.len == 16) {
    std::memcpy(id.bytes.data(), reply.uuid, 16);
    if (!id.is_nil()) return id;
  }
  struct ::statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return base::Uuid{};
  int fsid[2];
  std::memcpy(fsid, &fs.f_fsid, sizeof fsid);
  const std::string name = "velinto-volume:" + std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
                           std::to_string(static_cast<unsigned>(fsid[0])) + ":" +
                           std::to_string(static_cast<unsigned>(fsid[1]));
  auto hash = base::digest::blake3_bytes(name);
  std::memcpy(id.bytes.data(), hash.data(), 16);
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x80);  // version 8: our own name-based form
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

// Reads the first line (at most kMaxSessionHeaderBytes before its newline) and leaves the
// file right after it.
base::Result<std::string> read_header_line(int fd) {
  std::string line;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return board_failure(errno_text(errno));
    }
    if (n == 0) return board_failure("Missing persisted session header newline");
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    std::size_t nl = chunk.find('\n');
    std::size_t take = nl == std::string_view::npos ? chunk.size() : nl;
    if (line.size() + take > kMaxSessionHeaderBytes) return board_failure("Oversized session header");
    line.append(chunk.substr(0, take));
    if (nl != std::string_view::npos) {
      const off_t back = static_cast<off_t>(chunk.size() - nl - 1);
      if (back > 0 && ::lseek(fd, -back, SEEK_CUR) < 0) return board_failure(errno_text(errno));
      return line;
    }
  }
}

bool same_identity(const SourceIdentity& a, const SourceIdentity& b) { return a == b; }

}  // namespace

base::Result<SourceIdentity> read_stable_source_identity(int fd, const struct ::stat& st,
                                                         const std::string& header_digest) {
  struct ::statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_INO, &sx) != 0)
    return board_failure("Stable source filesystem UUID unavailable: " + errno_text(errno));
  const base::Uuid volume = volume_id(fd, st);
  const bool has_birth = (sx.stx_mask & STATX_BTIME) != 0;
  if (volume.is_nil() || !has_birth || sx.stx_btime.tv_sec <= 0 || sx.stx_btime.tv_nsec >= 1000000000u)
    return board_failure("Stable source filesystem UUID/creation time absent");
  SourceIdentity identity;
  identity.filesystemUuid = volume;
  identity.inode = std::to_string(static_cast<std::uint64_t>(st.st_ino));
  identity.birthSeconds = std::to_string(sx.stx_btime.tv_sec);
  identity.birthNanoseconds = std::to_string(sx.stx_btime.tv_nsec);
  identity.headerDigest = header_digest;
  return identity;
}

base::Result<SourceDescriptor> measure_session_source(const std::string& path) {
  if (path.empty() || path.front() != '/') return board_failure("Session source must be absolute");
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // A link at the path is not a journal we own: the same refusal as any other file type.
  if (fd < 0 && errno == ELOOP) return board_failure("Session source owner/type mismatch");
  if (fd < 0) return board_failure(errno_text(errno));
  UniqueFd file(fd);
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return board_failure(errno_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return board_failure("Session source owner/type mismatch");
  auto line = read_header_line(fd);
  if (!line) return line.error();
  auto header = records::parse_value(*line);
  if (!header) return board_failure(header.error().message);
  const records::Value* id = header->is_object() ? header->find("id") : nullptr;
  if (!id || !id->is_string()) return board_failure("Persisted session header ID absent");
  if (auto r = validate_session_header_id(id->as_string()); !r) return r.error();
  const records::Value* type = header->find("type");
  if (!type || !type->is_string() || type->as_string() != "session")
    return board_failure("Persisted header type is not session");
  auto identity = read_stable_source_identity(fd, st, base::digest::blake3(*line));
  if (!identity) return identity.error();
  SourceDescriptor d;
  // The device number is written as the unsigned 64-bit value of its bits.
  d.device = std::to_string(static_cast<std::uint64_t>(st.st_dev));
  d.inode = std::to_string(static_cast<std::uint64_t>(st.st_ino));
  d.header_session_id = id->as_string();
  d.identity = std::move(*identity);
  d.file = std::move(file);
  return d;
}

base::Result<SourceAnchor> compute_journal_anchor(const SourceDescriptor& source, bool exact, std::uint64_t expected) {
  const int fd = source.file.get();
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return board_failure(errno_text(errno));
  const std::uint64_t limit = exact ? expected : static_cast<std::uint64_t>(st.st_size);
  if (limit == 0) return board_failure("Journal anchor empty");
  base::digest::Blake3 hasher;
  std::uint64_t total = 0;   // bytes of complete lines hashed
  std::uint64_t offset = 0;  // bytes read
  std::string pending;       // the line being read
  char buffer[8192];
  while (offset < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - offset));
    ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return board_failure(errno_text(errno));
    }
    if (n == 0) break;
    offset += static_cast<std::uint64_t>(n);
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, nl + 1));
      chunk.remove_prefix(nl + 1);
      if (total > UINT64_MAX - pending.size()) return board_failure("Journal prefix length overflow");
      hasher.update(pending);
      total += pending.size();
      pending.clear();
    }
  }
  if (!pending.empty() && exact) return board_failure("Original journal anchor truncated/incomplete");
  if (total == 0 || (exact && total != expected)) return board_failure("Original journal anchor truncated");
  return SourceAnchor{std::to_string(total), "blake3:" + base::digest::to_hex(hasher.finish())};
}

base::Result<void> check_source_unchanged(const std::string& path, const SourceDescriptor& earlier) {
  auto now = measure_session_source(path);
  if (!now) return now.error();
  if (now->device != earlier.device || now->header_session_id != earlier.header_session_id ||
      !same_identity(now->identity, earlier.identity))
    return board_failure("Session source changed during identity measurement");
  return {};
}

base::Result<AdmittedSource> measure_admitted_source(const records::board::Hello& hello) {
  auto measured = measure_session_source(hello.sourcePath);
  if (!measured) return measured.error();
  if (measured->device != hello.sourceDevice || measured->inode != hello.sourceInode ||
      measured->header_session_id != hello.sessionId ||
      (hello.sourceIdentity && !same_identity(*hello.sourceIdentity, measured->identity)))
    return board_failure("Admitted source differs from measured descriptor");
  auto anchor = compute_journal_anchor(*measured, false, 0);
  if (!anchor) return anchor.error();
  if (auto r = check_source_unchanged(hello.sourcePath, *measured); !r) return r.error();
  return AdmittedSource{measured->identity, std::move(*anchor)};
}

base::Result<void> verify_retained_journal_anchor(const records::board::Hello& hello) {
  if (!hello.sourceAnchor) return {};
  auto measured = measure_session_source(hello.sourcePath);
  if (!measured) return measured.error();
  if (measured->header_session_id != hello.sessionId || measured->inode != hello.sourceInode ||
      !hello.sourceIdentity || !same_identity(*hello.sourceIdentity, measured->identity))
    return board_failure("Original journal anchor source identity differs");
  auto length = parse_canonical_u64(hello.sourceAnchor->length);
  if (!length) return length.error();
  auto anchor = compute_journal_anchor(*measured, true, *length);
  if (!anchor) return anchor.error();
  if (anchor->length != hello.sourceAnchor->length || anchor->digest != hello.sourceAnchor->digest)
    return board_failure("Original journal prefix changed; recovery/registration fenced");
  return check_source_unchanged(hello.sourcePath, *measured);
}

}  // namespace brisel::board
