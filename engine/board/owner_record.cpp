#include "engine/board/owner_record.hpp"

#include "base/uuid.hpp"
#include "engine/board/owner_probes.hpp"

#include <boost/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace brisel::board {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kEvidenceName = "listener.legacy-failure.json";
constexpr std::string_view kEmptyRecordError =
    "Socket ownership record unresolved: EOF while parsing a value at line 1 column 0";

base::Result<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_failure(path, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates the file exclusively with mode 0600, writes the bytes and flushes them.
base::Result<UniqueFd> write_new_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return system_failure(path, errno);
  UniqueFd file(fd);
  if (::fchmod(fd, 0600) != 0) return system_failure(path, errno);
  if (auto r = write_all(fd, bytes, path); !r) return r.error();
  if (::fsync(fd) != 0) return system_failure(path, errno);
  return file;
}

json::object identity_json(const FileIdentity& id) { return json::object{{"device", id.device}, {"inode", id.inode}}; }

std::string evidence_text(std::string_view original, const FileIdentity& lock, const std::optional<FileIdentity>& socket) {
  json::array bytes;
  for (char c : original) bytes.emplace_back(static_cast<unsigned char>(c));
  json::object o;
  o["schemaVersion"] = 1;
  o["cause"] = original.empty() ? "LegacyEmptyOwnerRecord" : "LegacyOwnerMigration";
  o["originalBytes"] = std::move(bytes);
  o["originalError"] = original.empty() ? json::value(kEmptyRecordError) : json::value(nullptr);
  o["listenerLock"] = identity_json(lock);
  o["socket"] = socket ? json::value(identity_json(*socket)) : json::value(nullptr);
  return json::serialize(o);
}

// An evidence file from an interrupted attempt completes this one when it records the
// same original bytes under the same lock.
base::Result<void> accept_existing_evidence(const fs::path& path, std::string_view wanted_text) {
  auto fd = open_private_file(path);
  if (!fd) return fd.error();
  auto text = read_whole_file(fd->get(), path);
  if (!text) return text.error();
  boost::system::error_code ec;
  json::value found = json::parse(*text, ec);
  if (ec || !found.is_object()) {
    return board_failure("Legacy evidence invalid: " + (ec ? ec.message() : std::string("not an object")));
  }
  json::value wanted = json::parse(wanted_text);
  for (std::string_view key : {"schemaVersion", "cause", "originalBytes", "listenerLock"}) {
    const json::value* a = found.as_object().if_contains(key);
    if (a == nullptr || *a != wanted.as_object().at(key))
      return board_failure("Legacy evidence differs from interrupted record");
  }
  return {};
}

base::Error evidence_failure(const base::Error& e) {
  return board_failure("Legacy evidence publication failed: " + e.message);
}

}  // namespace

base::Result<std::string> read_whole_file(int fd, const fs::path& path) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return system_failure(path, errno);
  UniqueFd copy(dup);
  std::string out;
  char buf[8192];
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(dup, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_failure(path, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

base::Result<Owner> verify_board_socket_ownership(const fs::path& record_path, const fs::path& socket_path,
                                                  const FileIdentity& listener_lock) {
  auto fd = open_private_file(record_path);
  if (!fd) return fd.error();
  struct ::stat st {};
  if (::fstat(fd->get(), &st) != 0) return system_failure(record_path, errno);
  if ((st.st_mode & 0777) != 0600 || st.st_nlink != 1) return board_failure("Owner mode/link count differs");
  auto text = read_whole_file(fd->get(), record_path);
  if (!text) return text.error();
  auto owner = records::decode_text<Owner>(*text);
  if (!owner) return board_failure("Socket ownership record unresolved: " + owner.error().message);
  if (auto r = validate_owner_pid_start(owner->pid, owner->processStart); !r) return r.error();
  const std::string& path = owner->socketPath.path;
  bool fits = owner->schemaVersion == 3 && !owner->generation.is_nil() && owner->uid == ::geteuid() &&
              path == socket_path.native() && !path.empty() && path.front() == '/' &&
              owner->listenerLock.inode == listener_lock.inode &&
              owner->socket.has_value() == (owner->phase == records::board::OwnerPhase::bound);
  if (!fits) return board_failure("Board socket ownership schema/identity mismatch");
  return owner;
}

base::Result<FileIdentity> publish_owner_record(const fs::path& board_dir, const Owner& owner) {
  auto text = records::board::encode_owner_text(owner);
  if (!text) return board_failure(text.error().message);
  fs::path tmp = board_dir / ("listener.owner." + owner.generation.str() + ".tmp");
  auto file = write_new_file(tmp, *text);
  if (!file) return file.error();
  struct ::stat st {};
  if (::fstat(file->get(), &st) != 0) return system_failure(tmp, errno);
  fs::path record = board_dir / "listener.owner.json";
  if (::rename(tmp.c_str(), record.c_str()) != 0) return system_failure(record, errno);
  if (auto r = sync_directory(board_dir); !r) return r.error();
  return identity_of(st);
}

base::Result<LegacyOwner> parse_legacy_owner(std::string_view bytes) {
  auto legacy = records::decode_text<LegacyOwner>(bytes);
  if (legacy && legacy->schemaVersion == 2) return legacy;
  if (legacy || records::decode_text<Owner>(bytes)) return board_failure("Board socket ownership schema mismatch");
  return board_failure("Socket ownership record unresolved: " + legacy.error().message);
}

base::Result<void> publish_legacy_evidence(const fs::path& board_dir, std::string_view original_bytes,
                                           const FileIdentity& listener_lock,
                                           const std::optional<FileIdentity>& socket) {
  std::string text = evidence_text(original_bytes, listener_lock, socket);
  fs::path evidence = board_dir / kEvidenceName;
  fs::path tmp = board_dir / ("listener.failure." + base::Uuid::v4().str() + ".tmp");
  if (auto file = write_new_file(tmp, text); !file) return evidence_failure(file.error());
  int linked = ::link(tmp.c_str(), evidence.c_str());  // a link never replaces a file
  int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (link_errno != EEXIST) return evidence_failure(system_failure(evidence, link_errno));
    if (auto r = accept_existing_evidence(evidence, text); !r) return r;
  }
  if (auto r = sync_directory(board_dir); !r) return evidence_failure(r.error());
  if (linked == 0) {
    std::string cause = original_bytes.empty() ? "LegacyEmptyOwnerRecord" : "LegacyOwnerMigration";
    std::fprintf(stderr, "[briseld] %s: original metadata preserved at %s\n", cause.c_str(), evidence.c_str());
  }
  return {};
}

}  // namespace brisel::board
