#include "engine/board/snapshot_receipts.hpp"

#include "engine/board/board_directory.hpp"
#include "engine/board/private_files.hpp"
#include "engine/board/protocol.hpp"
#include "engine/board/transport_failures.hpp"
#include "engine/records/member_forms.hpp"

#include <algorithm>

namespace brisel::board {

namespace {

using base::sqlite::Database;

base::Result<void> parse_uuid_text(std::string_view text) {
  auto parsed = records::parse_uuid(text);
  if (auto* message = std::get_if<std::string>(&parsed)) return board_failure(*message);
  return {};
}

bool canonical_decimal(std::string_view text) { return parse_canonical_u64(text).ok(); }

// One SELECT EXISTS(...) of a fixed query.
base::Result<bool> exists(Database& db, base::sqlite::Sql sql) {
  auto st = db.prepare(sql);
  if (!st) return store_error(st.error());
  auto row = st->step();
  if (!row) return store_error(row.error());
  return *row && st->column_int64(0) != 0;
}

bool valid_combination(std::string_view disposition, bool has_sequence, std::optional<std::int64_t> ack) {
  if (disposition == "allocated") return has_sequence && ack == 0;
  if (disposition == "cloud_acknowledged") return has_sequence && ack == 1;
  if (disposition == "pending" || disposition == "logical_noop" || disposition == "allocation_noop" ||
      disposition == "legacy_terminal_custody")
    return !has_sequence && !ack;
  return false;
}

}  // namespace

base::Result<void> validate_snapshot_receipt(const SnapshotReceipt& r) {
  if (auto u = parse_uuid_text(r.id); !u) return u;
  if (r.session_id.size() > 6 && r.session_id.rfind("daemon:", 0) == 0) {
    if ((r.session_id != "daemon:collector" && r.session_id != "daemon:collector-failure") ||
        r.branch_token != "daemon:collection")
      return board_failure("Snapshot daemon identity invalid");
  } else if (r.session_id.rfind("daemon:", 0) == 0) {
    return board_failure("Snapshot daemon identity invalid");
  } else {
    if (auto v = validate_session_header_id(r.session_id); !v) return v;
    if (auto u = parse_uuid_text(r.branch_token); !u) return u;
  }
  if (!canonical_decimal(r.revision)) return board_failure("Noncanonical uint64 decimal");
  if (r.digest.rfind("blake3:", 0) != 0) return board_failure("Snapshot receipt B3 prefix invalid");
  const bool hex = r.digest.size() == 71 && std::all_of(r.digest.begin() + 7, r.digest.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex || r.bytes_length < 1 || r.bytes_length > 1048576 || r.created_at <= 0)
    return board_failure("Snapshot receipt digest/length/timestamp invalid");
  return {};
}

base::Result<void> insert_snapshot_receipt(Database& db, const SnapshotReceipt& r, std::string_view disposition) {
  if (auto v = validate_snapshot_receipt(r); !v) return v;
  if (auto e = db.exec("INSERT INTO snapshot_receipts VALUES(?,?,?,?,?,?,?,?,NULL,NULL)", r.id, r.digest, r.session_id,
                       r.branch_token, r.revision, r.bytes_length, r.created_at, disposition);
      !e)
    return store_error(e.error());
  return {};
}

base::Result<void> sweep_retired_snapshots(Database& db) {
  if (auto e = db.exec(
          "DELETE FROM readiness_snapshots WHERE snapshot_id NOT IN (SELECT id FROM snapshots WHERE published=0) "
          "AND snapshot_id NOT IN (SELECT m.snapshot_id FROM publication_members m JOIN outbox o ON "
          "o.sequence=m.sequence) AND snapshot_id NOT IN (SELECT snapshot_id FROM connection_readiness)");
      !e)
    return store_error(e.error());
  if (auto e = db.exec(
          "DELETE FROM snapshots WHERE id IN (SELECT snapshot_id FROM snapshot_retirement) AND published=1 "
          "AND id NOT IN (SELECT m.snapshot_id FROM publication_members m JOIN outbox o ON o.sequence=m.sequence) "
          "AND id NOT IN (SELECT snapshot_id FROM connection_readiness) "
          "AND id NOT IN (SELECT snapshot_id FROM readiness_snapshots) "
          "AND EXISTS(SELECT 1 FROM snapshot_receipts r WHERE r.id=snapshots.id AND r.digest=snapshots.digest AND "
          "r.session_id=snapshots.session_id AND r.branch_token=snapshots.branch_token AND "
          "r.revision=snapshots.revision AND r.created_at=snapshots.created_at AND "
          "r.bytes_length=length(CAST(snapshots.body AS BLOB)) AND r.disposition IN "
          "('logical_noop','allocation_noop','cloud_acknowledged','legacy_terminal_custody'))");
      !e)
    return store_error(e.error());
  if (auto e = db.exec("DELETE FROM snapshot_retirement WHERE snapshot_id NOT IN (SELECT id FROM snapshots)"); !e)
    return store_error(e.error());
  if (auto e = db.exec("DELETE FROM publication_members WHERE sequence NOT IN (SELECT sequence FROM outbox) AND "
                       "snapshot_id NOT IN (SELECT id FROM snapshots)");
      !e)
    return store_error(e.error());
  return {};
}

base::Result<void> verify_snapshot_receipts(Database& db) {
  {
    auto st = db.prepare(
        "SELECT id,digest,session_id,branch_token,revision,bytes_length,created_at,disposition,"
        "publication_sequence,acknowledged FROM snapshot_receipts");
    if (!st) return store_error(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return store_error(row.error());
      if (!*row) break;
      SnapshotReceipt r{st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3),
                        st->column_text(4), st->column_int64(5), st->column_int64(6)};
      if (auto v = validate_snapshot_receipt(r); !v) return v;
      auto sequence = st->column_optional_text(8);
      if (sequence && !canonical_decimal(*sequence)) return board_failure("Noncanonical uint64 decimal");
      if (!valid_combination(st->column_text(7), sequence.has_value(), st->column_optional_int64(9)))
        return board_failure("Snapshot receipt disposition/ACK invariant invalid");
    }
  }
  auto diverged = exists(db,
                         "SELECT EXISTS(SELECT 1 FROM snapshots s JOIN snapshot_receipts r ON r.id=s.id WHERE "
                         "r.digest!=s.digest OR r.session_id!=s.session_id OR r.branch_token!=s.branch_token OR "
                         "r.revision!=s.revision OR r.bytes_length!=length(CAST(s.body AS BLOB)) OR "
                         "r.created_at!=s.created_at)");
  if (!diverged) return diverged.error();
  if (*diverged) return board_failure("Snapshot full-body/receipt identity divergence");
  auto broken = exists(
      db,
      "SELECT EXISTS(SELECT 1 FROM snapshot_receipts r WHERE "
      "(r.disposition IN ('pending','allocated') AND NOT EXISTS(SELECT 1 FROM snapshots s WHERE s.id=r.id)) OR "
      "(r.disposition='pending' AND NOT EXISTS(SELECT 1 FROM snapshots s WHERE s.id=r.id AND s.published=0)) OR "
      "(r.disposition='allocated' AND NOT EXISTS(SELECT 1 FROM publication_members m JOIN outbox o ON "
      "o.sequence=m.sequence WHERE m.snapshot_id=r.id AND m.sequence=r.publication_sequence))) OR "
      "EXISTS(SELECT 1 FROM publication_members m JOIN snapshot_receipts r ON r.id=m.snapshot_id WHERE "
      "r.publication_sequence IS NOT m.sequence OR r.disposition NOT IN ('allocated','cloud_acknowledged'))");
  if (!broken) return broken.error();
  if (*broken) return board_failure("Snapshot receipt live-reference invariants invalid");
  return {};
}

}  // namespace brisel::board
