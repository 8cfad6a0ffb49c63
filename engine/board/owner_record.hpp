// The board listener's ownership record ("listener.owner.json"), read back with every
// check a takeover relies on, published atomically, and the older owner record (kept in
// "listener.lock" by earlier engines) recognised and migrated with its evidence kept.
//
//   auto owner = board::verify_board_socket_ownership(dir / "listener.owner.json", sock, lock_id);
//   board::publish_owner_record(dir, record);               // tmp, fsync, rename, fsync dir
//   board::publish_legacy_evidence(dir, old_bytes, lock_id, socket_id);
#pragma once

#include "engine/board/private_files.hpp"
#include "engine/records/board_records.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brisel::board {

using records::board::LegacyOwner;
using records::board::Owner;

// Reads and checks the record: private file with one link ("Owner mode/link count
// differs"), one Owner object ("Socket ownership record unresolved: <parser message>"),
// a valid pid and start ("Board owner PID/start invalid"), then schema 3, a non-nil
// generation, our uid, the expected socket path, the held lock's inode and a socket
// exactly when bound ("Board socket ownership schema/identity mismatch").
base::Result<Owner> verify_board_socket_ownership(const std::filesystem::path& record_path,
                                                  const std::filesystem::path& socket_path,
                                                  const FileIdentity& listener_lock);

// Writes "listener.owner.<generation>.tmp" (exclusive, 0600), flushes it, renames it over
// "listener.owner.json" and flushes the directory. Returns the published file's identity.
base::Result<FileIdentity> publish_owner_record(const std::filesystem::path& board_dir, const Owner& owner);

// Parses the older owner record held in "listener.lock" (never empty here). Errors:
// "Socket ownership record unresolved: <parser message>" for text that is no older record
// and no current one, "Board socket ownership schema mismatch" for any other record kind.
base::Result<LegacyOwner> parse_legacy_owner(std::string_view bytes);

// Keeps the older owner record's bytes as "listener.legacy-failure.json" (cause
// "LegacyOwnerMigration", or "LegacyEmptyOwnerRecord" for no bytes). An evidence file left
// by an interrupted attempt is accepted only when it matches ("Legacy evidence differs
// from interrupted record"); file failures give "Legacy evidence publication failed: ...".
base::Result<void> publish_legacy_evidence(const std::filesystem::path& board_dir, std::string_view original_bytes,
                                           const FileIdentity& listener_lock,
                                           const std::optional<FileIdentity>& socket);

// The whole content of an open file from offset 0, read through a duplicate of `fd` so
// the caller's descriptor is left as it was.
base::Result<std::string> read_whole_file(int fd, const std::filesystem::path& path);

}  // namespace brisel::board
