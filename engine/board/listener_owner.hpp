// Ownership of the work board's listening socket ("board.sock"): one process at a time
// owns it, and a socket left by a crashed owner is taken over only after proving that the
// owner is gone and that nothing listens on it.
//
//   auto custody = board::open_custody_lock(dir);
//   auto owned = board::ListenerOwner::bind(dir, *custody);   // or the failed check's text
//   accept_loop(owned->listener.get());                         // the lock stays held
//
// The procedure blocks its thread (file system calls, one process-lister run per previous
// owner). Nothing is undone on failure: a record written as "prepared" stays and is
// handled by the next acquisition. Releasing the listener lock is the caller's business
// (drop the OwnedListener).
#pragma once

#include "engine/board/owner_record.hpp"
#include "engine/board/private_files.hpp"

#include <filesystem>

namespace brisel::board {

struct OwnedListener {
  UniqueFd listener;       // bound and listening Unix stream socket
  LockFile listener_lock;  // "listener.lock", held exclusively
  Owner record;            // as published, phase "bound"
  std::filesystem::path socket_path;
  std::filesystem::path record_path;
};

class ListenerOwner {
 public:
  // `board_dir` must be absolute; `custody` is its held "custody.lock".
  static base::Result<OwnedListener> bind(const std::filesystem::path& board_dir, const LockFile& custody);
};

}  // namespace brisel::board
