#include "engine/board/board_database.hpp"

#include "engine/board/maintenance_custody.hpp"
#include "engine/board/transport_failures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brisel::board {

namespace {

namespace fs = std::filesystem;
using base::sqlite::Database;
using base::sqlite::Sql;

constexpr std::string_view kDatabaseName = "board.sqlite";

// Runs one statement; a failure is the store failure text (busy or integrity).
base::Result<void> exec_store(Database& db, Sql sql) {
  if (auto r = db.exec(sql); !r) return store_error(r.error());
  return {};
}
// Runs one statement; a failure is SQLite's own text.
base::Result<void> exec_plain(Database& db, Sql sql) {
  if (auto r = db.exec(sql); !r) return board_failure(r.error().message);
  return {};
}

// Creates the file exclusively (0600), flushes it and its directory.
base::Result<void> create_database_file(const fs::path& dir, const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return system_failure(path, errno);
  UniqueFd file(fd);
  if (::fchmod(fd, 0600) != 0) return system_failure(path, errno);
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return system_failure(path, errno);
  file.reset();
  return sync_directory(dir);
}

base::Result<bool> schema_has(Database& db, Sql sql) {
  auto st = db.prepare(sql);
  if (!st) return st.error();
  auto row = st->step();
  if (!row) return row.error();
  return *row && st->column_int64(0) != 0;
}

Failure custody_open_failure(std::string message) {
  return new_board_operation_failure("custody_open", "custody_integrity", "integrity", std::move(message));
}

base::Result<void> apply_base_batch(Database& db) {
  // The pragmas first, in their order, then every base table.
  if (auto r = exec_store(db, "PRAGMA synchronous=FULL"); !r) return r;
  if (auto r = exec_store(db, "PRAGMA foreign_keys=ON"); !r) return r;
  if (auto r = exec_store(db, "PRAGMA trusted_schema=OFF"); !r) return r;
  {
    auto st = db.prepare("PRAGMA journal_size_limit=8388608");
    if (!st) return store_error(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return store_error(row.error());
      if (!*row) break;
    }
  }
  if (auto r = exec_store(db,
                          "CREATE TABLE IF NOT EXISTS board_identity(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
                          "owner_id TEXT NOT NULL,board_id TEXT NOT NULL,device_id TEXT NOT NULL) STRICT");
      !r)
    return r;
  if (auto r = exec_store(db,
                          "CREATE TABLE IF NOT EXISTS sessions(session_id TEXT PRIMARY KEY,hello TEXT NOT NULL,"
                          "registration TEXT NOT NULL,epoch TEXT NOT NULL,consumer_cursor TEXT NOT NULL,"
                          "connected INTEGER NOT NULL CHECK(connected IN (0,1))) STRICT");
      !r)
    return r;
  if (auto r = exec_store(db,
                          "CREATE TABLE IF NOT EXISTS snapshots(id TEXT PRIMARY KEY,session_id TEXT NOT NULL,"
                          "branch_token TEXT NOT NULL,revision TEXT NOT NULL,body TEXT NOT NULL,digest TEXT NOT NULL,"
                          "created_at INTEGER NOT NULL,published INTEGER NOT NULL DEFAULT 0) STRICT");
      !r)
    return r;
  if (auto r = exec_store(db,
                          "CREATE TABLE IF NOT EXISTS command_state(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
                          "received_cursor TEXT NOT NULL,cloud_ack TEXT NOT NULL) STRICT");
      !r)
    return r;
  if (auto r = exec_store(db, "INSERT OR IGNORE INTO command_state VALUES(1,'0','0')"); !r) return r;
  if (auto r = exec_store(db,
                          "CREATE TABLE IF NOT EXISTS inbox(cursor TEXT PRIMARY KEY,command_id TEXT NOT NULL UNIQUE,"
                          "session_id TEXT NOT NULL,body TEXT NOT NULL,digest TEXT NOT NULL,"
                          "received_at INTEGER NOT NULL) STRICT");
      !r)
    return r;
  if (auto r = exec_store(db,
                          "CREATE TABLE IF NOT EXISTS connector_state(singleton INTEGER PRIMARY KEY "
                          "CHECK(singleton=1),state TEXT NOT NULL,handoff_body TEXT,handoff_digest TEXT,"
                          "last_error TEXT) STRICT");
      !r)
    return r;
  if (auto r = exec_store(db, "INSERT OR IGNORE INTO connector_state VALUES(1,'fenced',NULL,NULL,NULL)"); !r)
    return r;
  if (auto r = exec_store(db,
                          "CREATE TABLE IF NOT EXISTS transport_failures(id INTEGER PRIMARY KEY,"
                          "occurred_at INTEGER NOT NULL,operation TEXT NOT NULL,error TEXT NOT NULL) STRICT");
      !r)
    return r;
  if (auto r = exec_store(db,
                          "CREATE INDEX IF NOT EXISTS snapshots_pending ON snapshots(published) WHERE published=0");
      !r)
    return r;
  if (auto r = exec_store(
          db, "CREATE INDEX IF NOT EXISTS snapshots_pending_digest ON snapshots(digest) WHERE published=0");
      !r)
    return r;
  return exec_store(db, "UPDATE sessions SET connected=0");
}

base::Result<bool> has_column(Database& db, Sql sql) { return schema_has(db, sql); }

}  // namespace

base::Result<bool> board_table_exists(Database& db, std::string_view name) {
  auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name=?)");
  if (!st) return st.error();
  if (auto r = st->bind_all(name); !r) return r.error();
  auto row = st->step();
  if (!row) return row.error();
  return *row && st->column_int64(0) != 0;
}

base::Result<void> migrate_snapshot_receipt_schema(Database& db) {
  if (auto r = exec_store(db,
                          "CREATE TABLE IF NOT EXISTS snapshot_receipts(id TEXT PRIMARY KEY,digest TEXT NOT NULL,"
                          "session_id TEXT NOT NULL,branch_token TEXT NOT NULL,revision TEXT NOT NULL,"
                          "bytes_length INTEGER NOT NULL CHECK(bytes_length BETWEEN 1 AND 1048576),"
                          "created_at INTEGER NOT NULL,disposition TEXT NOT NULL CHECK(disposition IN "
                          "('pending','allocated','logical_noop','allocation_noop','cloud_acknowledged',"
                          "'legacy_terminal_custody')),publication_sequence TEXT,"
                          "acknowledged INTEGER CHECK(acknowledged IN (0,1))) STRICT");
      !r)
    return r;
  if (auto r = exec_store(db,
                          "CREATE TRIGGER IF NOT EXISTS snapshot_receipt_identity_immutable BEFORE UPDATE OF "
                          "id,digest,session_id,branch_token,revision,bytes_length,created_at ON snapshot_receipts "
                          "BEGIN SELECT RAISE(ABORT,'Snapshot receipt identity is immutable'); END");
      !r)
    return r;
  if (auto r = exec_store(db,
                          "CREATE TRIGGER IF NOT EXISTS snapshot_receipt_no_delete BEFORE DELETE ON snapshot_receipts "
                          "BEGIN SELECT RAISE(ABORT,'Snapshot receipt identity must be retained'); END");
      !r)
    return r;
  if (auto r = exec_store(db,
                          "CREATE TABLE IF NOT EXISTS snapshot_retirement(snapshot_id TEXT PRIMARY KEY "
                          "REFERENCES snapshot_receipts(id)) STRICT");
      !r)
    return r;
  if (auto r = exec_store(db,
                          "CREATE TABLE IF NOT EXISTS snapshot_maintenance(singleton INTEGER PRIMARY KEY "
                          "CHECK(singleton=1),operation_id TEXT NOT NULL,state TEXT NOT NULL CHECK(state IN "
                          "('running','completed','failed')),error TEXT) STRICT");
      !r)
    return r;
  if (auto r = exec_store(db,
                          "CREATE TABLE IF NOT EXISTS publication_members(sequence TEXT NOT NULL,"
                          "snapshot_id TEXT NOT NULL REFERENCES snapshot_receipts(id),"
                          "PRIMARY KEY(sequence,snapshot_id)) STRICT");
      !r)
    return r;
  if (auto r = exec_store(
          db, "CREATE INDEX IF NOT EXISTS publication_member_snapshot ON publication_members(snapshot_id)");
      !r)
    return r;
  // Rows written before the phase and watermark columns existed read "admitted" and NULL.
  auto phase = has_column(db, "SELECT EXISTS(SELECT 1 FROM pragma_table_info('snapshot_maintenance') "
                              "WHERE name='phase')");
  if (!phase) return store_error(phase.error());
  if (!*phase) {
    if (auto r = exec_store(db, "ALTER TABLE snapshot_maintenance ADD COLUMN phase TEXT NOT NULL DEFAULT 'admitted'");
        !r)
      return r;
  }
  auto watermark = has_column(db, "SELECT EXISTS(SELECT 1 FROM pragma_table_info('snapshot_maintenance') "
                                  "WHERE name='watermark')");
  if (!watermark) return store_error(watermark.error());
  if (!*watermark) return exec_store(db, "ALTER TABLE snapshot_maintenance ADD COLUMN watermark TEXT");
  return {};
}

base::Result<void> migrate_transport_failure_keys(Database& db) {
  auto keyed = has_column(db, "SELECT EXISTS(SELECT 1 FROM pragma_table_info('transport_failures') "
                              "WHERE name='failure_key')");
  if (!keyed) return store_error(keyed.error());
  if (*keyed) return {};
  auto root = board_table_exists(db, "board_root_state");
  if (!root) return store_error(root.error());
  auto tx = db.begin();
  if (!tx) return store_error(tx.error());
  if (auto r = exec_store(db, "ALTER TABLE transport_failures ADD COLUMN failure_key TEXT"); !r) return r;
  if (auto r = exec_store(db, "ALTER TABLE transport_failures ADD COLUMN first_at INTEGER"); !r) return r;
  if (auto r = exec_store(db, "ALTER TABLE transport_failures ADD COLUMN count INTEGER NOT NULL DEFAULT 1"); !r)
    return r;
  // The key: a JSON error's "code" (text as text, other values as JSON), else the first
  // 80 characters.
  if (auto r = exec_store(db,
                          "UPDATE transport_failures SET failure_key=CASE WHEN NOT json_valid(error) THEN "
                          "substr(error,1,80) WHEN json_type(error)!='object' THEN substr(error,1,80) "
                          "WHEN coalesce(json_type(error,'$.code'),'null')='null' THEN substr(error,1,80) "
                          "WHEN json_type(error,'$.code')='text' THEN error->>'$.code' ELSE error->'$.code' END");
      !r)
    return r;
  if (auto r = exec_store(db,
                          "UPDATE transport_failures AS t SET first_at=g.first,occurred_at=g.last,count=g.n FROM "
                          "(SELECT operation,failure_key,min(occurred_at) AS first,max(occurred_at) AS last,"
                          "count(*) AS n FROM transport_failures GROUP BY operation,failure_key) AS g "
                          "WHERE t.operation=g.operation AND t.failure_key=g.failure_key");
      !r)
    return r;
  // The kept row of each group: the root's failure row when it is in the group, else the
  // newest row. Both statements are fixed texts; only the choice between them varies.
  if (*root) {
    if (auto r = exec_store(db,
                            "DELETE FROM transport_failures AS t WHERE id != coalesce((SELECT k.id FROM "
                            "transport_failures k WHERE k.operation=t.operation AND k.failure_key=t.failure_key "
                            "AND k.id IN (SELECT root_failure_id FROM board_root_state WHERE root_failure_id IS NOT "
                            "NULL)),(SELECT max(m.id) FROM transport_failures m WHERE m.operation=t.operation AND "
                            "m.failure_key=t.failure_key))");
        !r)
      return r;
  } else {
    if (auto r = exec_store(db,
                            "DELETE FROM transport_failures AS t WHERE id != (SELECT max(m.id) FROM "
                            "transport_failures m WHERE m.operation=t.operation AND m.failure_key=t.failure_key)");
        !r)
      return r;
  }
  if (auto r = exec_store(db,
                          "CREATE UNIQUE INDEX IF NOT EXISTS transport_failures_key ON "
                          "transport_failures(operation,failure_key)");
      !r)
    return r;
  if (auto r = tx->commit(); !r) return store_error(r.error());
  return {};
}

base::Result<Database> open_board_database(const fs::path& board_dir) {
  if (auto r = ensure_private_directory(board_dir); !r) return r.error();
  const fs::path path = board_dir / kDatabaseName;
  struct ::stat st {};
  bool existed = ::lstat(path.c_str(), &st) == 0;
  if (!existed) {
    if (auto r = create_database_file(board_dir, path); !r) return r.error();
  }
  if (auto r = check_private_path(path, false); !r) return r.error();
  base::sqlite::OpenOptions options;
  options.wal = false;  // switched below, where the answer is checked
  options.busy_timeout = std::chrono::milliseconds(5000);
  auto db = Database::open(path, options);
  if (!db) return board_failure(db.error().message);
  if (existed) {
    auto has_schema = schema_has(*db, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name='connector_state')");
    if (!has_schema) return store_error(has_schema.error());
    if (!*has_schema) return board_failure("Existing board database lacks custody schema; no empty replacement permitted");
  }
  {
    auto wal = db->prepare("PRAGMA journal_mode=WAL");
    if (!wal) return store_error(wal.error());
    auto row = wal->step();
    if (!row) return store_error(row.error());
    std::string answer = *row ? wal->column_text(0) : std::string();
    if (answer != "wal")
      return board_failure(failure_to_json_string(custody_open_failure("WAL admission returned " + answer)));
  }
  if (auto r = apply_base_batch(*db); !r) return r.error();
  if (auto r = migrate_snapshot_receipt_schema(*db); !r) return r.error();
  if (auto r = migrate_transport_failure_keys(*db); !r) return r.error();
  {
    auto check = db->prepare("PRAGMA integrity_check");
    if (!check) return store_error(check.error());
    auto row = check->step();
    if (!row) return store_error(row.error());
    std::string answer = *row ? check->column_text(0) : std::string();
    if (answer != "ok")
      return board_failure(failure_to_json_string(custody_open_failure("Board SQLite integrity: " + answer)));
  }
  return std::move(*db);
}

base::Result<void> create_board_command_schema(Database& db) {
  if (auto r = exec_plain(db,
                          "CREATE TABLE IF NOT EXISTS command_views(command_id TEXT PRIMARY KEY,view TEXT NOT NULL,"
                          "payload_digest TEXT NOT NULL) STRICT");
      !r)
    return r;
  if (auto r = exec_plain(db,
                          "CREATE TABLE IF NOT EXISTS receipt_history(digest TEXT PRIMARY KEY,command_id TEXT NOT "
                          "NULL,receipt_type TEXT NOT NULL,body TEXT NOT NULL,created_at INTEGER NOT NULL,"
                          "cloud_ack INTEGER NOT NULL DEFAULT 0) STRICT");
      !r)
    return r;
  if (auto r = exec_plain(db,
                          "CREATE TABLE IF NOT EXISTS terminal_results(command_id TEXT PRIMARY KEY,"
                          "digest TEXT NOT NULL,body TEXT NOT NULL) STRICT");
      !r)
    return r;
  if (auto r = exec_plain(db,
                          "CREATE TABLE IF NOT EXISTS retired_claims(digest TEXT PRIMARY KEY REFERENCES "
                          "receipt_history(digest),recovery_digest TEXT NOT NULL) STRICT");
      !r)
    return r;
  if (auto r = exec_plain(db,
                          "CREATE TABLE IF NOT EXISTS claim_sources(claim_id TEXT PRIMARY KEY,session_id TEXT NOT "
                          "NULL,lease_id TEXT,hello TEXT NOT NULL) STRICT");
      !r)
    return r;
  return exec_plain(db,
                    "CREATE TABLE IF NOT EXISTS claim_rejections(digest TEXT PRIMARY KEY REFERENCES "
                    "receipt_history(digest),error TEXT NOT NULL) STRICT");
}

base::Result<void> create_board_publication_schema(Database& db) {
  if (auto r = exec_plain(db,
                          "CREATE TABLE IF NOT EXISTS publisher_state(singleton INTEGER PRIMARY KEY "
                          "CHECK(singleton=1),device_id TEXT NOT NULL,board_id TEXT NOT NULL,next_sequence TEXT NOT "
                          "NULL,last_ack TEXT NOT NULL,key_version TEXT NOT NULL,protocol_version INTEGER NOT NULL,"
                          "last_publish_at INTEGER) STRICT");
      !r)
    return r;
  if (auto r = exec_plain(db,
                          "CREATE TABLE IF NOT EXISTS sources(session_id TEXT PRIMARY KEY,generation TEXT NOT NULL,"
                          "content_hash TEXT NOT NULL,projection_json TEXT NOT NULL,custody_status TEXT NOT NULL) "
                          "STRICT");
      !r)
    return r;
  if (auto r = exec_plain(db,
                          "CREATE TABLE IF NOT EXISTS inventory(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
                          "json TEXT NOT NULL,observed_at INTEGER NOT NULL) STRICT");
      !r)
    return r;
  if (auto r = exec_plain(db,
                          "CREATE TABLE IF NOT EXISTS materialization(name TEXT PRIMARY KEY,json TEXT NOT NULL) STRICT");
      !r)
    return r;
  if (auto r = exec_plain(db,
                          "CREATE TABLE IF NOT EXISTS outbox(sequence TEXT PRIMARY KEY,publication_id TEXT NOT NULL "
                          "UNIQUE,body TEXT NOT NULL,body_hash TEXT NOT NULL,created_at INTEGER NOT NULL,"
                          "last_attempt_at INTEGER,last_error TEXT) STRICT");
      !r)
    return r;
  if (auto r = exec_plain(db,
                          "CREATE TABLE IF NOT EXISTS outbox_digests(sequence TEXT PRIMARY KEY REFERENCES "
                          "outbox(sequence) ON DELETE CASCADE,digest TEXT NOT NULL) STRICT");
      !r)
    return r;
  return exec_plain(db,
                    "CREATE TABLE IF NOT EXISTS acknowledged_sources(session_id TEXT PRIMARY KEY,"
                    "identity_json TEXT NOT NULL) STRICT");
}

base::Result<void> create_source_identity_handoffs(Database& db) {
  return exec_store(db,
                    "CREATE TABLE IF NOT EXISTS source_identity_handoffs(digest TEXT PRIMARY KEY,session_id TEXT NOT "
                    "NULL,prior_hello TEXT NOT NULL,next_hello TEXT NOT NULL,receipt TEXT NOT NULL,"
                    "created_at INTEGER NOT NULL) STRICT");
}

base::Result<BoardStore> open_board_store(const fs::path& board_dir) {
  if (!board_dir.is_absolute()) return board_failure("Board directory must be absolute");
  if (auto r = ensure_private_directory(board_dir); !r) return r.error();
  auto custody = open_custody_lock(board_dir);
  if (!custody) return custody.error();
  auto db = open_board_database(board_dir);
  if (!db) return db.error();
  if (auto r = create_board_command_schema(*db); !r) return r.error();
  if (auto r = create_board_publication_schema(*db); !r) return r.error();
  if (auto r = migrate_root_state(*db); !r) return r.error();
  BoardStore store{std::move(*db), std::move(*custody), {}, std::nullopt, false};
  if (auto r = recover_interrupted_maintenance(store); !r) return r.error();
  auto status = load_root_status(store.db);
  if (!status) return status.error();
  store.loaded_status = std::move(*status);
  return store;
}

}  // namespace brisel::board
