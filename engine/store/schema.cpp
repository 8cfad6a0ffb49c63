// Preparing a store connection: connection settings, then the numbered schema steps
// 1 to 16. Each step runs in its own transaction and records its version in the same
// transaction, so a failed step leaves the version below it and the next open resumes.
#include "engine/store/schema_steps.hpp"
#include "engine/store/store.hpp"

namespace brisel::store {

using base::sqlite::Database;
using base::sqlite::Sql;

namespace {

constexpr Sql kVersion1 = R"SQL(
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT UNIQUE NOT NULL,
  uri TEXT NOT NULL,
  action TEXT NOT NULL,
  payload TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  origin_device TEXT NOT NULL,
  signature TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS idx_events_uri ON events(uri);
CREATE INDEX IF NOT EXISTS idx_events_timestamp ON events(timestamp);
CREATE TABLE IF NOT EXISTS user_memories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  content TEXT NOT NULL,
  tags TEXT NOT NULL DEFAULT '[]',
  updated_at INTEGER NOT NULL,
  UNIQUE(user_id, content));
CREATE INDEX IF NOT EXISTS idx_user_memories_user ON user_memories(user_id);
CREATE TABLE IF NOT EXISTS project_memories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo TEXT NOT NULL,
  content TEXT NOT NULL,
  tags TEXT NOT NULL DEFAULT '[]',
  updated_at INTEGER NOT NULL,
  UNIQUE(repo, content));
CREATE INDEX IF NOT EXISTS idx_project_memories_repo ON project_memories(repo);
CREATE TABLE IF NOT EXISTS skills (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT UNIQUE NOT NULL,
  description TEXT NOT NULL,
  required_capabilities TEXT NOT NULL DEFAULT '[]',
  procedure_steps TEXT NOT NULL DEFAULT '[]',
  updated_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS idx_skills_name ON skills(name);
CREATE TABLE IF NOT EXISTS vault_notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  category TEXT NOT NULL,
  slug TEXT NOT NULL,
  title TEXT NOT NULL,
  content_md TEXT NOT NULL,
  frontmatter_json TEXT NOT NULL DEFAULT '{}',
  updated_at INTEGER NOT NULL,
  UNIQUE(category, slug));
CREATE INDEX IF NOT EXISTS idx_vault_notes_cat_slug ON vault_notes(category, slug);
CREATE TABLE IF NOT EXISTS team_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  channel TEXT NOT NULL,
  sender TEXT NOT NULL,
  content TEXT NOT NULL,
  timestamp INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS idx_team_messages_channel ON team_messages(channel);
CREATE INDEX IF NOT EXISTS idx_team_messages_timestamp ON team_messages(timestamp);
INSERT INTO schema_migrations (version, applied_at) VALUES (1, datetime('now'));
)SQL";

constexpr Sql kVersion2 = R"SQL(
CREATE TABLE IF NOT EXISTS global_memories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  topic TEXT NOT NULL DEFAULT 'global',
  content TEXT NOT NULL,
  tags TEXT NOT NULL DEFAULT '[]',
  updated_at INTEGER NOT NULL,
  UNIQUE(topic, content));
CREATE INDEX IF NOT EXISTS idx_global_memories_topic ON global_memories(topic);
CREATE TABLE IF NOT EXISTS import_ledger (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_kind TEXT NOT NULL,
  source_path TEXT NOT NULL,
  content_hash TEXT UNIQUE NOT NULL,
  target_uri TEXT NOT NULL,
  imported_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS idx_import_ledger_hash ON import_ledger(content_hash);
CREATE TABLE IF NOT EXISTS session_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  session_file TEXT NOT NULL,
  project TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  turn_index INTEGER NOT NULL,
  timestamp INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS idx_session_messages_search ON session_messages(project, role, timestamp);
CREATE INDEX IF NOT EXISTS idx_session_messages_session ON session_messages(session_id);
ALTER TABLE skills ADD COLUMN scope TEXT NOT NULL DEFAULT 'global';
ALTER TABLE skills ADD COLUMN project TEXT NOT NULL DEFAULT '';
ALTER TABLE skills ADD COLUMN when_to_use TEXT NOT NULL DEFAULT '';
ALTER TABLE skills ADD COLUMN pitfalls TEXT NOT NULL DEFAULT '[]';
ALTER TABLE skills ADD COLUMN verification_steps TEXT NOT NULL DEFAULT '[]';
INSERT INTO schema_migrations (version, applied_at) VALUES (2, datetime('now'));
)SQL";

constexpr Sql kVersion4 = R"SQL(
CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(uri UNINDEXED, content, tags, tokenize='porter unicode61');
INSERT INTO memories_fts(uri, content, tags) SELECT 'brisel://user/' || user_id, content, tags FROM user_memories;
INSERT INTO memories_fts(uri, content, tags) SELECT 'brisel://project/' || repo, content, tags FROM project_memories;
INSERT INTO memories_fts(uri, content, tags) SELECT 'brisel://memory/' || topic, content, tags FROM global_memories;
CREATE TRIGGER IF NOT EXISTS user_memories_ai AFTER INSERT ON user_memories BEGIN
  INSERT INTO memories_fts(uri, content, tags) VALUES ('brisel://user/' || new.user_id, new.content, new.tags);
END;
CREATE TRIGGER IF NOT EXISTS project_memories_ai AFTER INSERT ON project_memories BEGIN
  INSERT INTO memories_fts(uri, content, tags) VALUES ('brisel://project/' || new.repo, new.content, new.tags);
END;
CREATE TRIGGER IF NOT EXISTS global_memories_ai AFTER INSERT ON global_memories BEGIN
  INSERT INTO memories_fts(uri, content, tags) VALUES ('brisel://memory/' || new.topic, new.content, new.tags);
END;
CREATE TRIGGER IF NOT EXISTS user_memories_ad AFTER DELETE ON user_memories BEGIN
  DELETE FROM memories_fts WHERE uri = 'brisel://user/' || old.user_id AND content = old.content;
END;
CREATE TRIGGER IF NOT EXISTS project_memories_ad AFTER DELETE ON project_memories BEGIN
  DELETE FROM memories_fts WHERE uri = 'brisel://project/' || old.repo AND content = old.content;
END;
CREATE TRIGGER IF NOT EXISTS global_memories_ad AFTER DELETE ON global_memories BEGIN
  DELETE FROM memories_fts WHERE uri = 'brisel://memory/' || old.topic AND content = old.content;
END;
INSERT INTO schema_migrations (version, applied_at) VALUES (4, datetime('now'));
)SQL";

// The triggers check that their update touched the singleton row, so a missing row
// fails the events write instead of letting the total drift.
constexpr Sql kVersion5 = R"SQL(
CREATE TABLE event_totals (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  total INTEGER NOT NULL CHECK(total>=0)) STRICT;
INSERT INTO event_totals (singleton, total) SELECT 1, count(*) FROM events;
CREATE TRIGGER events_total_insert AFTER INSERT ON events BEGIN
  UPDATE event_totals SET total = total + 1 WHERE singleton = 1;
  SELECT RAISE(ABORT, 'Event total missing') WHERE changes() <> 1;
END;
CREATE TRIGGER events_total_delete AFTER DELETE ON events BEGIN
  UPDATE event_totals SET total = total - 1 WHERE singleton = 1;
  SELECT RAISE(ABORT, 'Event total missing') WHERE changes() <> 1;
END;
INSERT INTO schema_migrations (version, applied_at) VALUES (5, datetime('now'));
)SQL";

constexpr Sql kVersion6 = R"SQL(
DROP TABLE IF EXISTS failures;
DELETE FROM events WHERE uri LIKE 'brisel://failures/%';
DELETE FROM import_ledger WHERE target_uri LIKE 'brisel://failures/%';
INSERT INTO schema_migrations (version, applied_at) VALUES (6, datetime('now'));
)SQL";

constexpr Sql kVersion12 = R"SQL(
DELETE FROM memories_fts;
INSERT INTO memories_fts(uri, content, tags)
  SELECT 'brisel://user/' || user_id, content, tags FROM user_memories
  UNION ALL SELECT 'brisel://project/' || repo, content, tags FROM project_memories
  UNION ALL SELECT 'brisel://memory/' || topic, content, tags FROM global_memories;
CREATE TRIGGER user_memories_au AFTER UPDATE ON user_memories BEGIN
  DELETE FROM memories_fts WHERE uri = 'brisel://user/' || old.user_id AND content = old.content;
  INSERT INTO memories_fts(uri, content, tags) VALUES ('brisel://user/' || new.user_id, new.content, new.tags);
END;
CREATE TRIGGER project_memories_au AFTER UPDATE ON project_memories BEGIN
  DELETE FROM memories_fts WHERE uri = 'brisel://project/' || old.repo AND content = old.content;
  INSERT INTO memories_fts(uri, content, tags) VALUES ('brisel://project/' || new.repo, new.content, new.tags);
END;
CREATE TRIGGER global_memories_au AFTER UPDATE ON global_memories BEGIN
  DELETE FROM memories_fts WHERE uri = 'brisel://memory/' || old.topic AND content = old.content;
  INSERT INTO memories_fts(uri, content, tags) VALUES ('brisel://memory/' || new.topic, new.content, new.tags);
END;
INSERT INTO schema_migrations (version, applied_at) VALUES (12, datetime('now'));
)SQL";

constexpr Sql kSleepTables = R"SQL(
CREATE TABLE IF NOT EXISTS memory_sleep_buckets (
  bucket TEXT PRIMARY KEY, last_write INTEGER NOT NULL, failed_until INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS memory_sleep_device (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1), device TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS memory_sleep_owned (
  uri TEXT NOT NULL, row_id INTEGER NOT NULL, device TEXT NOT NULL, last_event INTEGER NOT NULL,
  PRIMARY KEY(uri, row_id));
CREATE TABLE IF NOT EXISTS memory_sleep_dirty (
  bucket TEXT NOT NULL, uri TEXT NOT NULL, row_id INTEGER NOT NULL, event_row INTEGER NOT NULL,
  PRIMARY KEY(uri, row_id));
CREATE INDEX IF NOT EXISTS memory_sleep_dirty_bucket ON memory_sleep_dirty(bucket, event_row);
CREATE TABLE IF NOT EXISTS memory_consolidation_applied (
  digest TEXT PRIMARY KEY, archive_path TEXT NOT NULL, applied_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS skill_sleep_buckets (
  bucket TEXT PRIMARY KEY, last_write INTEGER NOT NULL, failed_until INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS skill_sleep_dirty (
  bucket TEXT NOT NULL, package_id TEXT NOT NULL, revision_digest TEXT NOT NULL, updated_at INTEGER NOT NULL,
  PRIMARY KEY(bucket, package_id));
CREATE TABLE IF NOT EXISTS skill_sleep_reviewed (
  pair_digest TEXT PRIMARY KEY, left_uri TEXT NOT NULL, left_revision TEXT NOT NULL, right_uri TEXT NOT NULL,
  right_revision TEXT NOT NULL, relation TEXT NOT NULL, decision_json TEXT NOT NULL, reviewed_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS skill_sleep_contract_state (
  bucket TEXT PRIMARY KEY, contract_digest TEXT NOT NULL, updated_at INTEGER NOT NULL);
)SQL";

constexpr Sql kEventAuthors = R"SQL(
CREATE TABLE IF NOT EXISTS memory_event_authors (
  event_id TEXT NOT NULL, scope TEXT NOT NULL, author TEXT NOT NULL, author_user TEXT NOT NULL,
  author_device TEXT NOT NULL, PRIMARY KEY(event_id, scope));
)SQL";

constexpr Sql kPeerSessionTables = R"SQL(
CREATE TABLE IF NOT EXISTS peer_session_registry (
  session_id TEXT PRIMARY KEY, session_json TEXT NOT NULL, cwd TEXT, pid INTEGER, started_at TEXT) STRICT;
CREATE TABLE IF NOT EXISTS peer_session_outbox (
  from_device_id TEXT NOT NULL, id TEXT NOT NULL, from_session_id TEXT NOT NULL, target_device_id TEXT NOT NULL,
  target_session_id TEXT NOT NULL, request_id TEXT, envelope TEXT NOT NULL, digest TEXT NOT NULL,
  semantic TEXT NOT NULL, receipt TEXT NOT NULL, remote_acked INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(from_device_id, id)) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS peer_session_request ON peer_session_outbox(
  from_device_id, from_session_id, target_device_id, target_session_id, request_id) WHERE request_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS peer_session_send_pending ON peer_session_outbox(target_device_id, remote_acked);
CREATE TABLE IF NOT EXISTS peer_session_inbox (
  from_device_id TEXT NOT NULL, id TEXT NOT NULL, target_device_id TEXT NOT NULL, target_session_id TEXT NOT NULL,
  envelope TEXT NOT NULL, digest TEXT NOT NULL, receipt TEXT NOT NULL, receipt_seq INTEGER NOT NULL DEFAULT 0,
  receipt_acked_seq INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(from_device_id, id)) STRICT;
CREATE INDEX IF NOT EXISTS peer_session_receive ON peer_session_inbox(target_device_id, target_session_id);
CREATE TABLE IF NOT EXISTS peer_session_directory (
  device_id TEXT PRIMARY KEY, peer_json TEXT NOT NULL, sessions_json TEXT NOT NULL, observed_at INTEGER NOT NULL) STRICT;
)SQL";

constexpr Sql kMeshColleagues = R"SQL(
CREATE TABLE IF NOT EXISTS mesh_colleagues (
  email TEXT PRIMARY KEY, state TEXT NOT NULL CHECK(state IN ('allowed','denied')), updated_at INTEGER NOT NULL);
)SQL";

constexpr Sql kVersion16 = R"SQL(
ALTER TABLE team_messages ADD COLUMN scope TEXT NOT NULL DEFAULT '';
DROP INDEX IF EXISTS idx_team_messages_channel;
CREATE INDEX IF NOT EXISTS idx_team_messages_scope_channel ON team_messages(scope, channel, timestamp);
UPDATE team_messages SET scope = 'kestrum';
INSERT INTO schema_migrations (version, applied_at) VALUES (16, datetime('now'));
)SQL";

// The legacy built-in team identifier and its replacement, the team name "kestrum".
constexpr const char* kLegacyTeamScope = "team:team_5e0c7a31-2d44-4b9e-8f16-a7c3b2e90d58";
constexpr const char* kTeamScope = "team:kestrum";
constexpr const char* kLegacyTeamId = "team_5e0c7a31-2d44-4b9e-8f16-a7c3b2e90d58";
constexpr const char* kTeamId = "kestrum";
constexpr const char* kLegacyTeamPath = "/team/team_5e0c7a31-2d44-4b9e-8f16-a7c3b2e90d58/";
constexpr const char* kTeamPath = "/team/kestrum/";

Result<void> with_db_error(Result<void> r) {
  if (!r && r.error().code != error_code::kDatabase) return database_error(r.error());
  return r;
}

// Version 15: the legacy team identifier becomes the team name wherever it appears.
Result<void> migrate_team_scope_name(Database& db) {
  auto v = read_schema_version(db);
  if (!v) return v.error();
  if (*v >= 15) return {};
  return in_transaction(db, true, [&]() -> Result<void> {
    auto again = read_schema_version(db);
    if (!again) return again.error();
    if (*again >= 15) return {};
    auto exists = [&](const char* table) { return table_exists(db, table); };
    const std::string old_scope = kLegacyTeamScope, new_scope = kTeamScope;
    if (auto e = exists("memory_replication_scopes"); !e) return e.error();
    else if (*e) {
      if (auto r = db.exec("INSERT INTO memory_replication_scopes(scope, replication_floor) "
                           "SELECT ?2, replication_floor FROM memory_replication_scopes WHERE scope = ?1 "
                           "ON CONFLICT(scope) DO UPDATE SET replication_floor = "
                           "MIN(replication_floor, excluded.replication_floor)",
                           old_scope, new_scope);
          !r)
        return r;
      if (auto r = db.exec("DELETE FROM memory_replication_scopes WHERE scope = ?1", old_scope); !r) return r;
    }
    if (auto e = exists("memory_replication_events"); !e) return e.error();
    else if (*e) {
      if (auto r = db.exec("INSERT OR IGNORE INTO memory_replication_events(scope, event_row) "
                           "SELECT ?2, event_row FROM memory_replication_events WHERE scope = ?1",
                           old_scope, new_scope);
          !r)
        return r;
      if (auto r = db.exec("DELETE FROM memory_replication_events WHERE scope = ?1", old_scope); !r) return r;
    }
    if (auto e = exists("memory_replication_cursors"); !e) return e.error();
    else if (*e) {
      if (auto r = db.exec("INSERT INTO memory_replication_cursors(peer, scope, cursor) "
                           "SELECT peer, ?2, cursor FROM memory_replication_cursors WHERE scope = ?1 "
                           "ON CONFLICT(peer, scope) DO UPDATE SET cursor = MAX(cursor, excluded.cursor)",
                           old_scope, new_scope);
          !r)
        return r;
      if (auto r = db.exec("DELETE FROM memory_replication_cursors WHERE scope = ?1", old_scope); !r) return r;
    }
    if (auto e = exists("memory_replication_state"); !e) return e.error();
    else if (*e) {
      if (auto r = db.exec("UPDATE memory_replication_state SET source_scope = ?2 WHERE source_scope = ?1",
                           old_scope, new_scope);
          !r)
        return r;
    }
    const std::string old_id = kLegacyTeamId, new_id = kTeamId;
    const std::string old_path = kLegacyTeamPath, new_path = kTeamPath;
    if (auto e = exists("skill_projects"); !e) return e.error();
    else if (*e) {
      if (auto r = db.exec("UPDATE skill_projects SET owner_id = ?2 WHERE owner_kind = 'team' AND owner_id = ?1",
                           old_id, new_id);
          !r)
        return r;
    }
    if (auto e = exists("skill_loads"); !e) return e.error();
    else if (*e) {
      if (auto r = db.exec("UPDATE skill_loads SET uri = replace(uri, ?1, ?2)", old_path, new_path); !r) return r;
    }
    if (auto e = exists("skill_read_receipts"); !e) return e.error();
    else if (*e) {
      if (auto r = db.exec("UPDATE skill_read_receipts SET uri = replace(uri, ?1, ?2)", old_path, new_path); !r)
        return r;
    }
    if (auto e = exists("skill_curator_usage"); !e) return e.error();
    else if (*e) {
      if (auto r = db.exec("UPDATE skill_curator_usage SET scope_id = ?2, uri = replace(uri, ?3, ?4) "
                           "WHERE scope_kind = 'team' AND scope_id = ?1",
                           old_id, new_id, old_path, new_path);
          !r)
        return r;
    }
    if (auto e = exists("skill_sleep_reviewed"); !e) return e.error();
    else if (*e) {
      if (auto r = db.exec("UPDATE skill_sleep_reviewed SET left_uri = replace(left_uri, ?1, ?2), "
                           "right_uri = replace(right_uri, ?1, ?2)",
                           old_path, new_path);
          !r)
        return r;
    }
    if (auto e = exists("skill_migration_map"); !e) return e.error();
    else if (*e) {
      if (auto r = db.exec("UPDATE skill_migration_map SET canonical_uri = replace(canonical_uri, ?1, ?2)",
                           old_path, new_path);
          !r)
        return r;
    }
    if (auto e = exists("skill_shared_grants"); !e) return e.error();
    else if (*e) {
      if (auto r = db.exec("DELETE FROM skill_shared_grants WHERE scope = ?1", old_scope); !r) return r;
    }
    return db.exec_script(
        "DROP TABLE IF EXISTS skill_shared_label_mappings;"
        "INSERT INTO schema_migrations (version, applied_at) VALUES (15, datetime('now'));");
  });
}

Result<void> add_team_message_scope(Database& db) {
  auto v = read_schema_version(db);
  if (!v) return v.error();
  if (*v >= 16) return {};
  return in_transaction(db, true, [&]() -> Result<void> {
    auto again = read_schema_version(db);
    if (!again) return again.error();
    if (*again >= 16) return {};
    return db.exec_script(kVersion16);
  });
}

Result<bool> fully_prepared(Database& db) {
  auto st = db.prepare(
      "SELECT count(*) = 9 FROM sqlite_schema WHERE type = 'table' AND name IN ("
      "'schema_migrations','memory_sleep_buckets','skill_peer_availability','skill_project_provenance',"
      "'peer_session_registry','peer_session_directory','memory_vectors','memory_event_authors',"
      "'mesh_colleagues')");
  if (!st) return st.error();
  auto row = st->step();
  if (!row) return row.error();
  if (!*row || st->column_int64(0) == 0) return false;
  auto v = read_schema_version(db);
  if (!v) return v.error();
  return *v > 15;
}

Result<void> prepare(Database& db) {
  {
    auto st = db.prepare("SELECT count(*) = 0 FROM sqlite_schema");
    if (!st) return st.error();
    auto row = st->step();
    if (!row) return row.error();
    bool empty = *row && st->column_int64(0) != 0;
    st = db.prepare("SELECT 1");  // finish the read before changing the vacuum mode
    if (empty)
      if (auto r = db.exec_script("PRAGMA auto_vacuum = INCREMENTAL;"); !r) return r;
  }
  if (auto r = db.exec_script(
          "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"
          "PRAGMA busy_timeout = 5000; PRAGMA temp_store = MEMORY;");
      !r)
    return r;

  // An up-to-date store opens without a single write.
  if (auto ready = fully_prepared(db); ready && *ready) return {};

  if (auto r = db.exec_script(
          "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);");
      !r)
    return r;
  auto v = read_schema_version(db);
  if (!v) return v.error();
  const int64_t version = *v;

  if (version < 1)
    if (auto r = in_transaction(db, false, [&] { return db.exec_script(kVersion1); }); !r) return r;
  if (version < 2)
    if (auto r = in_transaction(db, false, [&] { return db.exec_script(kVersion2); }); !r) return r;
  if (version < 3)
    if (auto r = in_transaction(db, false, [&] {
          return db.exec_script("INSERT INTO schema_migrations (version, applied_at) VALUES (3, datetime('now'));");
        });
        !r)
      return r;
  if (version < 4)
    if (auto r = in_transaction(db, false, [&] { return db.exec_script(kVersion4); }); !r) return r;
  if (version < 5)
    if (auto r = in_transaction(db, true, [&] { return db.exec_script(kVersion5); }); !r) return r;
  if (version < 6)
    if (auto r = in_transaction(db, true, [&] { return db.exec_script(kVersion6); }); !r) return r;

  if (auto r = migrate_skills(db); !r) return r;

  if (version < 12)
    if (auto r = in_transaction(db, true, [&]() -> Result<void> {
          auto again = read_schema_version(db);
          if (!again) return again.error();
          if (*again >= 12) return {};
          return db.exec_script(kVersion12);
        });
        !r)
      return r;

  if (auto r = migrate_memory_replication(db); !r) return r;

  if (auto r = db.exec_script(kSleepTables); !r) return r;
  if (auto r = db.exec_script(kEventAuthors); !r) return r;
  if (auto r = db.exec_script(kPeerSessionTables); !r) return r;
  if (auto r = db.exec_script(kMeshColleagues); !r) return r;

  if (auto r = migrate_vectors(db); !r) return r;
  if (auto r = migrate_team_scope_name(db); !r) return r;
  return add_team_message_scope(db);
}

}  // namespace

Result<void> in_transaction(Database& db, bool immediate, const std::function<Result<void>()>& body) {
  auto begin = immediate ? db.exec_script("BEGIN IMMEDIATE") : db.exec_script("BEGIN");
  if (!begin) return begin;
  auto r = body();
  if (r) r = db.exec_script("COMMIT");
  if (!r) (void)db.exec_script("ROLLBACK");
  return r;
}

Result<bool> table_exists(Database& db, std::string_view name) {
  auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?1)");
  if (!st) return database_error(st.error());
  if (auto r = st->bind(1, name); !r) return database_error(r.error());
  auto row = st->step();
  if (!row) return database_error(row.error());
  return *row && st->column_int64(0) != 0;
}

Result<int64_t> read_schema_version(Database& db) {
  auto st = db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  if (!st) return database_error(st.error());
  auto row = st->step();
  if (!row) return database_error(row.error());
  return *row ? st->column_int64(0) : 0;
}

Result<void> run_migrations(Database& db) { return with_db_error(prepare(db)); }

}  // namespace brisel::store
