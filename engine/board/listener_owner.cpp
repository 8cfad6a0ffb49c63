#include "engine/board/listener_owner.hpp"

#include "base/uuid.hpp"
#include "engine/board/owner_probes.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace brisel::board {

namespace fs = std::filesystem;
using records::board::Identity;
using records::board::OwnerPhase;

namespace {

Identity to_record(const FileIdentity& id) { return Identity{id.device, id.inode}; }

// What an earlier owner left behind, gathered before anything is removed.
struct PriorState {
  std::optional<FileIdentity> socket;            // a socket present at the path
  std::optional<Owner> record;                   // a verified listener.owner.json
  std::optional<std::string> legacy_migration;   // bytes of an older record to migrate
};

base::Result<std::optional<Owner>> read_current_record(const fs::path& record_path, const fs::path& socket_path,
                                                       const FileIdentity& lock) {
  struct ::stat st {};
  if (::lstat(record_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Owner>();
    return system_failure(record_path, errno);
  }
  auto owner = verify_board_socket_ownership(record_path, socket_path, lock);
  if (!owner) return owner.error();
  return std::optional<Owner>(std::move(*owner));
}

// An older engine kept its owner inside the lock file; that owner must be gone too.
base::Result<void> check_legacy_owner(const LockFile& lock, PriorState& prior) {
  auto bytes = read_whole_file(lock.fd.get(), lock.path);
  if (!bytes) return bytes.error();
  if (bytes->empty()) {
    if (prior.socket) prior.legacy_migration = std::string();
    return {};
  }
  auto legacy = parse_legacy_owner(*bytes);
  if (!legacy) return legacy.error();
  if (auto r = probe_prior_owner(legacy->pid, legacy->processStart); !r) return r;
  prior.legacy_migration = std::move(*bytes);
  return {};
}

base::Result<void> check_recorded_owner(const Owner& record, const PriorState& prior) {
  if (auto r = probe_prior_owner(record.pid, record.processStart); !r) return r;
  if (prior.socket && record.socket && record.socket->inode != prior.socket->inode)
    return board_failure("Retained socket differs from published owner");
  return {};
}

// Every identity is checked again right before the stale socket is removed, so a file
// swapped in meanwhile is refused rather than deleted.
base::Result<void> remove_stale_socket(const fs::path& board_dir, const LockFile& custody, const LockFile& lock,
                                       const fs::path& socket_path, const fs::path& record_path,
                                       const PriorState& prior) {
  if (auto r = probe_socket_liveness(socket_path); !r) return r;
  if (prior.legacy_migration) {
    if (auto r = publish_legacy_evidence(board_dir, *prior.legacy_migration, lock.identity, prior.socket); !r) return r;
  }
  if (auto r = verify_custody_lock_directory(custody, board_dir); !r) return r;
  if (auto r = verify_lock_path(lock); !r) return r;
  if (prior.record) {
    auto again = verify_board_socket_ownership(record_path, socket_path, lock.identity);
    if (!again) return again.error();
    if (*again != *prior.record) return board_failure("Prior socket owner changed before cleanup");
  }
  if (auto r = probe_socket_liveness(socket_path); !r) return r;
  auto now = inspect_existing_socket(socket_path);
  if (!now || *now != prior.socket) return board_failure("Board socket changed identity before cleanup");
  if (::unlink(socket_path.c_str()) != 0) return system_failure(socket_path, errno);
  return sync_directory(board_dir);
}

base::Result<UniqueFd> bind_listener(const fs::path& socket_path) {
  // Checked before bind: the kernel would take up to 107 bytes and leave a socket that
  // no later owner could probe or remove.
  if (auto r = check_socket_path(socket_path); !r) return r.error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_failure(socket_path, errno);
  UniqueFd listener(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return system_failure(socket_path, errno);
  if (::listen(fd, SOMAXCONN) != 0) return system_failure(socket_path, errno);
  if (::chmod(socket_path.c_str(), 0600) != 0) return system_failure(socket_path, errno);
  return listener;
}

}  // namespace

base::Result<OwnedListener> ListenerOwner::bind(const fs::path& board_dir, const LockFile& custody) {
  // Checked first so that a relative path never creates folders under the working directory.
  if (!board_dir.is_absolute()) return board_failure("Board directory must be absolute");
  if (auto r = ensure_private_directory(board_dir); !r) return r.error();
  if (auto r = verify_custody_lock_directory(custody, board_dir); !r) return r.error();
  auto lock = acquire_exclusive_path_lock(board_dir / "listener.lock");
  if (!lock) return lock.error();

  const fs::path socket_path = board_dir / "board.sock";
  const fs::path record_path = board_dir / "listener.owner.json";
  PriorState prior;
  auto socket = inspect_existing_socket(socket_path);
  if (!socket) return socket.error();
  prior.socket = *socket;
  auto record = read_current_record(record_path, socket_path, lock->identity);
  if (!record) return record.error();
  prior.record = std::move(*record);

  if (prior.record) {
    if (auto r = check_recorded_owner(*prior.record, prior); !r) return r.error();
  } else if (auto r = check_legacy_owner(*lock, prior); !r) {
    return r.error();
  }

  if (prior.socket) {
    if (auto r = remove_stale_socket(board_dir, custody, *lock, socket_path, record_path, prior); !r) return r.error();
  } else if (prior.legacy_migration) {
    if (auto r = publish_legacy_evidence(board_dir, *prior.legacy_migration, lock->identity, std::nullopt); !r)
      return r.error();
  }

  auto start = read_process_start_time(static_cast<std::uint32_t>(::getpid()));
  if (!start) return start.error();
  Owner owner;
  owner.schemaVersion = 3;
  owner.generation = base::Uuid::v4();
  owner.pid = static_cast<std::uint32_t>(::getpid());
  owner.processStart = std::move(*start);
  owner.uid = ::geteuid();
  owner.socketPath.path = socket_path.native();
  owner.listenerLock = to_record(lock->identity);
  owner.phase = OwnerPhase::prepared;
  owner.socket = std::nullopt;
  if (auto r = publish_owner_record(board_dir, owner); !r) return r.error();

  auto listener = bind_listener(socket_path);
  if (!listener) return listener.error();
  auto bound = inspect_existing_socket(socket_path);
  if (!bound) return bound.error();
  if (!*bound) return board_failure("Bound socket disappeared");
  owner.phase = OwnerPhase::bound;
  owner.socket = to_record(**bound);
  if (auto r = publish_owner_record(board_dir, owner); !r) return r.error();

  return OwnedListener{std::move(*listener), std::move(*lock), std::move(owner), socket_path, record_path};
}

}  // namespace brisel::board
