// Snapshot receipts: the immutable identity of every snapshot handed to the board, with a
// disposition that follows it through publication; the sweep that deletes snapshot bodies
// whose custody has ended; and the consistency check over all receipts.
//
//   if (auto r = board::insert_snapshot_receipt(db, receipt, "pending"); !r) fail(r.error());
//   board::sweep_retired_snapshots(db);          // receipts stay, bodies go
//   board::verify_snapshot_receipts(db);         // the invariants of every row
//
// Every call runs on the thread that holds the board database. Errors are texts.
#pragma once

#include "base/result.hpp"
#include "base/sqlite.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace brisel::board {

struct SnapshotReceipt {
  std::string id;
  std::string digest;
  std::string session_id;
  std::string branch_token;
  std::string revision;
  std::int64_t bytes_length = 0;
  std::int64_t created_at = 0;
};

base::Result<void> validate_snapshot_receipt(const SnapshotReceipt& receipt);
base::Result<void> insert_snapshot_receipt(base::sqlite::Database& db, const SnapshotReceipt& receipt,
                                           std::string_view disposition);
base::Result<void> sweep_retired_snapshots(base::sqlite::Database& db);
base::Result<void> verify_snapshot_receipts(base::sqlite::Database& db);

}  // namespace brisel::board
