#include "engine/board/root_state.hpp"

#include "engine/board/private_files.hpp"
#include "engine/board/transport_failures.hpp"
#include "engine/records/codec.hpp"

namespace brisel::board {

namespace {

using base::sqlite::Database;
using records::Value;

base::Result<void> plain(const base::Result<void>& r) {
  if (!r) return board_failure(r.error().message);
  return {};
}

// The seed's failure: the newest cloud connector failure of a connector left "failed".
base::Result<std::pair<std::optional<std::int64_t>, std::optional<std::string>>> seed_failure(Database& db) {
  auto st = db.prepare(
      "SELECT id,operation,error FROM transport_failures WHERE operation='cloud_connector' "
      "ORDER BY occurred_at DESC,id DESC LIMIT 1");
  if (!st) return board_failure(st.error().message);
  auto row = st->step();
  if (!row) return board_failure(row.error().message);
  if (!*row) return std::pair<std::optional<std::int64_t>, std::optional<std::string>>{};
  const std::int64_t id = st->column_int64(0);
  const std::string operation = st->column_text(1);
  const std::string error = st->column_text(2);
  Failure f = error.find("Error: E session_invalid:") != std::string::npos
                  ? session_invalid_failure(operation)
                  : parse_cli_failure_or_untyped(operation, error);
  Value details = Value::object();
  details.set("originalFailureId", Value(id));
  details.set("originalError", error);
  details.set("authority", "unverified; migration grants none");
  f.details = std::move(details);
  return std::pair<std::optional<std::int64_t>, std::optional<std::string>>{id, failure_to_json_string(f)};
}

}  // namespace

base::Result<void> migrate_root_state(Database& db) {
  auto tx = db.begin();
  if (!tx) return board_failure(tx.error().message);
  if (auto r = plain(db.exec(
          "CREATE TABLE IF NOT EXISTS connection_readiness(session_id TEXT PRIMARY KEY,connection_id TEXT NOT NULL,"
          "snapshot_id TEXT NOT NULL,sequence TEXT,acknowledged INTEGER NOT NULL DEFAULT 0) STRICT"));
      !r)
    return r;
  if (auto r = plain(db.exec(
          "CREATE INDEX IF NOT EXISTS connection_readiness_snapshot ON connection_readiness(snapshot_id)"));
      !r)
    return r;
  if (auto r = plain(db.exec("CREATE TABLE IF NOT EXISTS readiness_snapshots(snapshot_id TEXT PRIMARY KEY) STRICT"));
      !r)
    return r;
  if (auto r = plain(db.exec(
          "CREATE TABLE IF NOT EXISTS board_root_state(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
          "adoption TEXT NOT NULL CHECK(adoption IN ('uninitialized','adopted','invalid')),"
          "delivery TEXT NOT NULL CHECK(delivery IN ('enabled','suspended')),"
          "root_failure_id INTEGER REFERENCES transport_failures(id),current_failure TEXT) STRICT"));
      !r)
    return r;
  {
    auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM board_root_state)");
    if (!st) return board_failure(st.error().message);
    auto row = st->step();
    if (!row) return board_failure(row.error().message);
    if (*row && st->column_int64(0) != 0) {
      st->reset();
      if (auto r = tx->commit(); !r) return board_failure(r.error().message);
      return {};
    }
  }
  std::string state;
  std::optional<std::string> body, digest;
  {
    auto st = db.prepare("SELECT state,handoff_body,handoff_digest FROM connector_state");
    if (!st) return board_failure(st.error().message);
    auto row = st->step();
    if (!row) return board_failure(row.error().message);
    if (!*row) return board_failure("Connector state row absent");
    state = st->column_text(0);
    body = st->column_optional_text(1);
    digest = st->column_optional_text(2);
  }
  const std::string adoption = body && digest                          ? "adopted"
                               : !body && !digest && state == "fenced" ? "uninitialized"
                                                                       : "invalid";
  const std::string delivery = state == "active" || state == "failed" ? "enabled" : "suspended";
  std::optional<std::int64_t> failure_id;
  std::optional<std::string> failure;
  if (state == "failed") {
    auto seeded = seed_failure(db);
    if (!seeded) return seeded.error();
    failure_id = seeded->first;
    failure = seeded->second;
  }
  if (auto r = plain(db.exec("INSERT INTO board_root_state VALUES(1,?,?,?,?)", adoption, delivery, failure_id,
                             failure));
      !r)
    return r;
  if (auto r = tx->commit(); !r) return board_failure(r.error().message);
  return {};
}

base::Result<BoardRootStatus> load_root_status(Database& db) {
  BoardRootStatus status;
  std::optional<std::string> current_failure;
  {
    auto st = db.prepare("SELECT adoption,delivery,current_failure FROM board_root_state");
    if (!st) return board_failure(st.error().message);
    auto row = st->step();
    if (!row) return board_failure(row.error().message);
    if (!*row) return board_failure("Board root state row absent");
    status.custodyState = st->column_text(0);
    status.deliveryState = st->column_text(1);
    current_failure = st->column_optional_text(2);
  }
  {
    auto st = db.prepare(
        "SELECT operation_id,state,error,phase,watermark FROM snapshot_maintenance WHERE singleton=1");
    if (!st) return store_error(st.error());
    auto row = st->step();
    if (!row) return store_error(row.error());
    if (*row) {
      const std::string stored_state = st->column_text(1);
      const std::optional<std::string> error = st->column_optional_text(2);
      const std::string phase = st->column_text(3);
      const std::optional<std::string> watermark = st->column_optional_text(4);
      std::optional<Failure> failure;
      std::string shown_state = stored_state;
      if (stored_state == "running") {
        failure = maintenance_interrupted_before_terminal_failure();
        shown_state = "failed";
      } else if (error) {
        failure = parse_cli_failure_or_untyped("snapshot_compaction", maintenance_error_to_failure_json(*error));
      }
      Value m = Value::object();
      m.set("operationId", st->column_text(0));
      m.set("state", shown_state);
      m.set("phase", phase);
      m.set("watermark", watermark ? Value(*watermark) : Value());
      m.set("ingressFenced", false);
      m.set("interrupted", stored_state == "running" || phase == "interrupted");
      m.set("error", failure ? failure_to_json(*failure) : Value());
      status.maintenance = std::move(m);
    }
  }
  if (current_failure) {
    auto decoded = records::decode_text<Failure>(*current_failure);
    if (!decoded) return board_failure(decoded.error().message);
    status.error = std::move(*decoded);
    status.authorizationState = "blocked";
  }
  return status;
}

std::optional<std::string> check_delivery_authority(const BoardRootStatus& status, std::uint64_t current_version,
                                                    std::uint64_t request_version) {
  if (current_version == request_version && status.deliveryState == "enabled" && status.custodyState == "adopted")
    return std::nullopt;
  return board_operation_failure_json("cloud_authority", "delivery_policy_changed", "authorization",
                                      "Current delivery owner policy changed; old authority fenced");
}

base::Result<void> record_root_failure_row(Database& db, std::string_view operation, std::string_view error_text,
                                           std::string_view failure_json) {
  auto tx = db.begin();
  if (!tx) return board_failure(tx.error().message);
  auto id = record_transport_failure(db, operation, error_text);
  if (!id) return id.error();
  if (auto r = db.exec("UPDATE board_root_state SET current_failure=?,root_failure_id=coalesce(root_failure_id,?) "
                       "WHERE singleton=1",
                       failure_json, *id);
      !r)
    return board_failure(r.error().message);
  if (auto r = db.exec("UPDATE connector_state SET last_error=? WHERE singleton=1", error_text); !r)
    return board_failure(r.error().message);
  if (auto r = tx->commit(); !r) return board_failure(r.error().message);
  return {};
}

}  // namespace brisel::board
