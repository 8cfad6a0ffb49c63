// board.sqlite: the board's durable custody. Opening it makes the board directory
// private, takes "custody.lock", creates or migrates every table, tests integrity, turns a
// maintenance left running by a crashed owner into an interrupted one and loads the live
// root status.
//
//   auto store = board::open_board_store(board::engine_board_directory());
//   if (!store) fail(store.error().message);      // an error text, maybe a failure text
//   use(store->db);                                // one thread at a time
//
// Every call blocks on the file system; run it on a worker that may block.
#pragma once

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "engine/board/private_files.hpp"
#include "engine/board/root_state.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace brisel::board {

struct BoardStore {
  base::sqlite::Database db;
  LockFile custody_lock;
  BoardRootStatus loaded_status;
  // The maintenance operation that owns ingress, and whether ingress is fenced. Kept in
  // memory only: a restart always begins without one.
  std::optional<std::string> maintenance_operation;
  bool ingress_fenced = false;
};

// The whole open, in order; the first failing step's error text.
base::Result<BoardStore> open_board_store(const std::filesystem::path& board_dir);

// The connection with the base schema, the receipt schema, both migrations and the
// integrity check; "Existing board database lacks custody schema; no empty replacement
// permitted" for a file that exists without `connector_state` (left untouched).
base::Result<base::sqlite::Database> open_board_database(const std::filesystem::path& board_dir);

base::Result<void> create_board_command_schema(base::sqlite::Database& db);
base::Result<void> create_board_publication_schema(base::sqlite::Database& db);
base::Result<void> migrate_snapshot_receipt_schema(base::sqlite::Database& db);
base::Result<void> migrate_transport_failure_keys(base::sqlite::Database& db);
base::Result<void> create_source_identity_handoffs(base::sqlite::Database& db);

// SELECT EXISTS(... sqlite_schema WHERE name=?): for tables made on first use.
base::Result<bool> board_table_exists(base::sqlite::Database& db, std::string_view name);

}  // namespace brisel::board
