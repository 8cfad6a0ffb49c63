#include "engine/board/maintenance_custody.hpp"

#include "base/digest.hpp"
#include "engine/board/board_database.hpp"
#include "engine/board/transport_failures.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <vector>

namespace brisel::board {

namespace {

using base::sqlite::Database;
using records::Value;

Failure owner_changed(std::string message) {
  return new_board_operation_failure("snapshot_compaction", "maintenance_owner_changed", "integrity",
                                     std::move(message));
}

// BLAKE3 over the sorted (kind, id, digest) rows of every waiting snapshot and outbox
// entry, each text preceded by its byte length as a little-endian u64.
base::Result<std::string> retained_identity_digest(Database& db) {
  std::vector<std::array<std::string, 3>> rows;
  {
    auto st = db.prepare("SELECT id,digest FROM snapshots WHERE published=0");
    if (!st) return store_error(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return store_error(row.error());
      if (!*row) break;
      rows.push_back({"snapshot", st->column_text(0), st->column_text(1)});
    }
  }
  {
    auto st = db.prepare("SELECT o.sequence,d.digest FROM outbox o JOIN outbox_digests d ON d.sequence=o.sequence");
    if (!st) return store_error(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return store_error(row.error());
      if (!*row) break;
      rows.push_back({"outbox", st->column_text(0), st->column_text(1)});
    }
  }
  std::sort(rows.begin(), rows.end());
  base::digest::Blake3 hasher;
  for (const auto& row : rows) {
    for (const std::string& text : row) {
      std::array<std::uint8_t, 8> length{};
      std::uint64_t n = text.size();
      for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
      hasher.update(std::span<const std::uint8_t>(length));
      hasher.update(text);
    }
  }
  return "blake3:" + base::digest::to_hex(hasher.finish());
}

}  // namespace

base::Result<void> maintenance_admission_gate(const BoardStore& store) {
  if (!store.maintenance_operation) return {};
  Failure f = new_board_operation_failure(
      "snapshot_admission", "snapshot_maintenance_busy", "transport",
      "Snapshot custody deferred while maintenance owns ingress; retry the same snapshot after maintenance ends");
  Value details = Value::object();
  details.set("admitted", false);
  details.set("ingressFenced", true);
  details.set("operationId", *store.maintenance_operation);
  f.details = std::move(details);
  return board_failure(failure_to_json_string(f));
}

base::Result<void> require_maintenance_owner(const BoardStore& store, std::string_view operation_id) {
  if (store.maintenance_operation && *store.maintenance_operation == operation_id) return {};
  return board_failure(failure_to_json_string(owner_changed("Maintenance lacks its admitted custody owner")));
}

base::Result<RetainedCounts> retained_counts(BoardStore& store) {
  RetainedCounts counts;
  auto st = store.db.prepare(
      "SELECT (SELECT count(*) FROM outbox),(SELECT count(*) FROM snapshots WHERE published=0)");
  if (!st) return store_error(st.error());
  auto row = st->step();
  if (!row) return store_error(row.error());
  counts.outbox = static_cast<std::uint64_t>(st->column_int64(0));
  counts.unpublished = static_cast<std::uint64_t>(st->column_int64(1));
  return counts;
}

base::Result<Value> begin_maintenance_drain(BoardStore& store, std::string operation_id) {
  if (auto r = maintenance_admission_gate(store); !r) return r.error();
  Database& db = store.db;
  auto tx = db.begin();
  if (!tx) return store_error(tx.error());
  auto digest = retained_identity_digest(db);
  if (!digest) return digest.error();
  auto counts = retained_counts(store);
  if (!counts) return counts.error();
  Value watermark = Value::object();
  watermark.set("identityDigest", *digest);
  watermark.set("identityEncoding", "sorted kind,id,digest; u64le byte lengths + UTF8");
  watermark.set("outbox", Value(counts->outbox));
  watermark.set("unpublished", Value(counts->unpublished));
  if (auto r = db.exec("INSERT INTO snapshot_maintenance(singleton,operation_id,state,error,phase,watermark) "
                       "VALUES(1,?,'running',NULL,'draining',?) ON CONFLICT(singleton) DO UPDATE SET "
                       "operation_id=excluded.operation_id,state='running',error=NULL,phase='draining',"
                       "watermark=excluded.watermark",
                       operation_id, records::to_text(watermark));
      !r)
    return store_error(r.error());
  if (counts->outbox != 0 || counts->unpublished != 0) {
    if (auto r = db.exec("UPDATE board_root_state SET delivery='enabled' WHERE singleton=1"); !r)
      return store_error(r.error());
  }
  if (auto r = tx->commit(); !r) return store_error(r.error());
  store.maintenance_operation = std::move(operation_id);
  store.ingress_fenced = false;
  return watermark;
}

base::Result<bool> suspend_drained_ingress(BoardStore& store, std::string_view operation_id) {
  if (auto r = require_maintenance_owner(store, operation_id); !r) return r.error();
  auto counts = retained_counts(store);
  if (!counts) return counts.error();
  if (counts->outbox != 0 || counts->unpublished != 0) return false;
  Database& db = store.db;
  auto tx = db.begin();
  if (!tx) return store_error(tx.error());
  if (auto r = db.exec("UPDATE snapshot_maintenance SET phase='suspended' WHERE operation_id=? AND state='running' "
                       "AND phase='draining'",
                       operation_id);
      !r)
    return store_error(r.error());
  if (db.changes() != 1)
    return board_failure(failure_to_json_string(owner_changed("Drain transition lost durable ownership")));
  if (auto r = db.exec("UPDATE board_root_state SET delivery='suspended' WHERE singleton=1"); !r)
    return store_error(r.error());
  if (auto r = tx->commit(); !r) return store_error(r.error());
  store.ingress_fenced = true;
  return true;
}

base::Result<void> finish_maintenance(BoardStore& store, std::string_view operation_id,
                                      const std::optional<std::string>& error_text) {
  if (auto r = require_maintenance_owner(store, operation_id); !r) return r;
  Database& db = store.db;
  auto tx = db.begin();
  if (!tx) return store_error(tx.error());
  if (error_text) {
    if (auto r = record_transport_failure(db, "snapshot_compaction", *error_text); !r) return r.error();
  }
  if (auto r = db.exec("UPDATE snapshot_maintenance SET state=?,error=?,phase='terminal' WHERE operation_id=? AND "
                       "state='running'",
                       error_text ? "failed" : "completed", error_text, operation_id);
      !r)
    return store_error(r.error());
  if (db.changes() != 1)
    return board_failure(
        failure_to_json_string(owner_changed("Durable maintenance owner changed before terminal write")));
  if (auto r = tx->commit(); !r) return store_error(r.error());
  store.maintenance_operation.reset();
  store.ingress_fenced = false;
  return {};
}

base::Result<void> recover_interrupted_maintenance(BoardStore& store) {
  Database& db = store.db;
  std::optional<std::string> operation;
  {
    auto st = db.prepare("SELECT operation_id FROM snapshot_maintenance WHERE state='running'");
    if (!st) return store_error(st.error());
    auto row = st->step();
    if (!row) return store_error(row.error());
    if (*row) operation = st->column_text(0);
  }
  if (!operation) return {};
  const std::string failure = failure_to_json_string(maintenance_interrupted_before_completion_failure());
  auto tx = db.begin();
  if (!tx) return store_error(tx.error());
  if (auto r = record_transport_failure(db, "snapshot_compaction", failure); !r) return r.error();
  if (auto r = db.exec("UPDATE snapshot_maintenance SET state='failed',phase='interrupted',error=? WHERE "
                       "operation_id=? AND state='running'",
                       failure, *operation);
      !r)
    return store_error(r.error());
  if (auto r = db.exec("UPDATE board_root_state SET delivery='suspended' WHERE singleton=1"); !r)
    return store_error(r.error());
  if (auto r = tx->commit(); !r) return store_error(r.error());
  return {};
}

}  // namespace brisel::board
