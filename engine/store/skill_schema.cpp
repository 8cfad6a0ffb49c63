// The skill package tables that live in the store database (versions 7 to 11). The
// skill writer that fills them is a separate engine area; the store creates them so a
// database opened by any engine process has the whole schema.
#include "engine/store/project_keys.hpp"
#include "engine/store/schema_steps.hpp"
#include "engine/store/skill_backfill.hpp"
#include "engine/store/store.hpp"

namespace brisel::store {

using base::sqlite::Database;
using base::sqlite::Sql;

namespace {

constexpr Sql kVersion7 = R"SQL(
CREATE TABLE skill_local_identity (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1), user_id TEXT NOT NULL, device_id TEXT NOT NULL,
  display_name TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL) STRICT;
CREATE TABLE skill_identities (
  issuer TEXT NOT NULL, subject TEXT NOT NULL, user_id TEXT NOT NULL, linked_at TEXT NOT NULL,
  PRIMARY KEY(issuer, subject)) STRICT;
CREATE TABLE skill_projects (
  project_id TEXT PRIMARY KEY, display_name TEXT NOT NULL,
  owner_kind TEXT NOT NULL CHECK(owner_kind IN ('user','team')), owner_id TEXT NOT NULL,
  acl_epoch INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL) STRICT;
CREATE TABLE skill_project_bindings (
  canonical_path TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES skill_projects(project_id),
  bound_at TEXT NOT NULL) STRICT;
CREATE TABLE skill_packages (
  package_id TEXT PRIMARY KEY, scope_kind TEXT NOT NULL CHECK(scope_kind IN ('personal','team','project')),
  scope_id TEXT NOT NULL, slug TEXT NOT NULL, created_at TEXT NOT NULL,
  UNIQUE(scope_kind, scope_id, slug)) STRICT;
CREATE TABLE skill_revisions (
  digest TEXT PRIMARY KEY, package_id TEXT NOT NULL REFERENCES skill_packages(package_id),
  canonical_json TEXT NOT NULL, kind TEXT NOT NULL CHECK(kind IN ('content','tombstone')),
  manifest_digest TEXT, created_at TEXT NOT NULL) STRICT;
CREATE TABLE skill_files (
  manifest_digest TEXT NOT NULL, path TEXT NOT NULL, blob_digest TEXT NOT NULL, bytes INTEGER NOT NULL,
  executable INTEGER NOT NULL, media_type TEXT NOT NULL, PRIMARY KEY(manifest_digest, path)) STRICT;
CREATE TABLE skill_heads (
  package_id TEXT NOT NULL REFERENCES skill_packages(package_id),
  revision_digest TEXT NOT NULL REFERENCES skill_revisions(digest),
  PRIMARY KEY(package_id, revision_digest)) STRICT;
CREATE TABLE skill_events (
  event_id TEXT PRIMARY KEY, package_id TEXT NOT NULL, revision_digest TEXT NOT NULL,
  canonical_envelope TEXT NOT NULL,
  apply_state TEXT NOT NULL CHECK(apply_state IN ('applied','pending_blobs','conflicted','rejected')),
  error_json TEXT, created_at TEXT NOT NULL) STRICT;
CREATE TABLE skill_outbox (
  job_id TEXT PRIMARY KEY, package_id TEXT NOT NULL, revision_digest TEXT NOT NULL, kind TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('queued','running','ready','failed')),
  attempts INTEGER NOT NULL DEFAULT 0, error_json TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL) STRICT;
CREATE TABLE skill_derivatives (
  revision_digest TEXT NOT NULL, generator_digest TEXT NOT NULL, kind TEXT NOT NULL, path TEXT NOT NULL,
  blob_digest TEXT, state TEXT NOT NULL,
  PRIMARY KEY(revision_digest, generator_digest, kind, path)) STRICT;
CREATE TABLE skill_materializations (
  context_digest TEXT NOT NULL, package_id TEXT NOT NULL, revision_digest TEXT NOT NULL,
  path TEXT NOT NULL DEFAULT '', verified_digest TEXT NOT NULL, state TEXT NOT NULL,
  PRIMARY KEY(context_digest, package_id, revision_digest, path)) STRICT;
CREATE TABLE skill_idempotency (
  principal_id TEXT NOT NULL, key TEXT NOT NULL, request_digest TEXT NOT NULL, result_json TEXT NOT NULL,
  PRIMARY KEY(principal_id, key)) STRICT;
CREATE TABLE skill_catalog_meta (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1), generation INTEGER NOT NULL) STRICT;
INSERT INTO skill_catalog_meta (singleton, generation) VALUES (1, 0);
CREATE TABLE skill_migration_map (
  legacy_id TEXT PRIMARY KEY, package_id TEXT NOT NULL, canonical_uri TEXT NOT NULL,
  migrated_at TEXT NOT NULL) STRICT;
CREATE TABLE skill_slot_ledger (
  scope_kind TEXT NOT NULL, scope_id TEXT NOT NULL, slug TEXT NOT NULL, package_id TEXT NOT NULL,
  origin_event_id TEXT NOT NULL, allocated_at TEXT NOT NULL, PRIMARY KEY(scope_kind, scope_id, slug)) STRICT;
CREATE TABLE skill_loads (
  load_id TEXT PRIMARY KEY, context_digest TEXT NOT NULL, package_id TEXT NOT NULL, uri TEXT NOT NULL,
  revision TEXT NOT NULL, manifest_digest TEXT NOT NULL, active INTEGER NOT NULL DEFAULT 1,
  opened_at TEXT NOT NULL) STRICT;
CREATE TABLE skill_feedback (
  feedback_id TEXT PRIMARY KEY, load_id TEXT NOT NULL, revision TEXT NOT NULL, event TEXT NOT NULL,
  tool_name TEXT, tool_call_id TEXT, parent_tool_call_id TEXT, association TEXT, outcome TEXT,
  duration_ms INTEGER, note TEXT, source TEXT NOT NULL, created_at TEXT NOT NULL) STRICT;
CREATE VIRTUAL TABLE skill_search_fts USING fts5(uri, revision, path, kind, text);
INSERT INTO schema_migrations (version, applied_at) VALUES (7, datetime('now'));
)SQL";

constexpr Sql kVersion8 = R"SQL(
CREATE TABLE IF NOT EXISTS skill_revision_metadata (
  revision_digest TEXT PRIMARY KEY REFERENCES skill_revisions(digest), metadata_json TEXT NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS skill_context_handles (
  context_id TEXT PRIMARY KEY, canonical_json TEXT NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS skill_read_receipts (
  receipt_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, device_id TEXT NOT NULL, context_id TEXT,
  package_id TEXT NOT NULL, revision TEXT NOT NULL, uri TEXT NOT NULL, complete INTEGER NOT NULL,
  created_at TEXT NOT NULL) STRICT;
)SQL";

constexpr Sql kVersion9 = R"SQL(
CREATE TABLE skill_project_bindings_v9 (
  canonical_path TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES skill_projects(project_id),
  bound_at TEXT NOT NULL) STRICT;
INSERT INTO skill_project_bindings_v9 (canonical_path, project_id, bound_at)
  SELECT canonical_path, project_id, bound_at FROM skill_project_bindings;
DROP TABLE skill_project_bindings;
ALTER TABLE skill_project_bindings_v9 RENAME TO skill_project_bindings;
INSERT INTO schema_migrations (version, applied_at) VALUES (9, datetime('now'));
)SQL";

constexpr Sql kSharingTables = R"SQL(
CREATE TABLE IF NOT EXISTS skill_shared_binding (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1), local_user_id TEXT NOT NULL, issuer TEXT NOT NULL,
  surface TEXT NOT NULL, canonical_user TEXT NOT NULL, device_jkt TEXT NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS skill_shared_authority (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1), keys_json TEXT NOT NULL, snapshot TEXT NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS skill_shared_grants (scope TEXT PRIMARY KEY, token TEXT NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS skill_sharing_policies (id TEXT PRIMARY KEY, policy_json TEXT NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS skill_publications (
  target_revision TEXT PRIMARY KEY, source_package_id TEXT NOT NULL, source_revision TEXT NOT NULL) STRICT;
)SQL";

constexpr Sql kVersion10Tail = R"SQL(
CREATE INDEX IF NOT EXISTS skill_loads_session ON skill_loads(session_binding, session_handle, active);
CREATE TABLE IF NOT EXISTS skill_peer_availability (
  revision_digest TEXT NOT NULL REFERENCES skill_revisions(digest), peer_id TEXT NOT NULL,
  peer_target TEXT NOT NULL, PRIMARY KEY(revision_digest, peer_id)) STRICT;
INSERT INTO schema_migrations (version, applied_at) VALUES (10, datetime('now'));
)SQL";

constexpr Sql kVersion11 = R"SQL(
CREATE TABLE IF NOT EXISTS skill_project_repositories (
  common_dir TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES skill_projects(project_id),
  registered_at TEXT NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS skill_project_legacy_ids (
  legacy_key TEXT NOT NULL, project_id TEXT NOT NULL REFERENCES skill_projects(project_id),
  PRIMARY KEY(legacy_key, project_id)) STRICT;
CREATE TABLE IF NOT EXISTS skill_project_provenance (
  project_id TEXT NOT NULL REFERENCES skill_projects(project_id), canonical_path TEXT NOT NULL,
  source TEXT NOT NULL, PRIMARY KEY(project_id, canonical_path, source)) STRICT;
)SQL";

constexpr Sql kCuratorUsage = R"SQL(
CREATE TABLE IF NOT EXISTS skill_curator_usage (
  package_id TEXT PRIMARY KEY, uri TEXT NOT NULL, slug TEXT NOT NULL, scope_kind TEXT NOT NULL,
  scope_id TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'active' CHECK(state IN ('active','stale','archived')),
  pinned INTEGER NOT NULL DEFAULT 0, created_by TEXT NOT NULL DEFAULT 'user',
  use_count INTEGER NOT NULL DEFAULT 0, view_count INTEGER NOT NULL DEFAULT 0,
  patch_count INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, first_seen_at TEXT,
  last_used_at TEXT, last_viewed_at TEXT, last_patched_at TEXT, absorbed_into TEXT,
  updated_at TEXT NOT NULL) STRICT;
CREATE INDEX IF NOT EXISTS skill_curator_usage_scope ON skill_curator_usage(scope_kind, scope_id, slug);
)SQL";

Error skill_db_error(std::string_view prefix, const Error& e) {
  return database_error("DB_ERROR: " + std::string(prefix) + e.message);
}

// The version-10 columns of skill_loads, added only when missing.
Result<void> ensure_load_columns(Database& db) {
  auto st = db.prepare("SELECT name FROM pragma_table_info('skill_loads')");
  if (!st) return st.error();
  bool has[5] = {};
  static constexpr const char* kNames[5] = {"session_handle", "state", "caller_binding", "session_binding",
                                            "policy_json"};
  while (true) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    auto name = st->column_text(0);
    for (int i = 0; i < 5; ++i)
      if (name == kNames[i]) has[i] = true;
  }
  if (!has[0])
    if (auto r = db.exec_script("ALTER TABLE skill_loads ADD COLUMN session_handle TEXT NOT NULL DEFAULT ''"); !r)
      return r;
  if (!has[1])
    if (auto r = db.exec_script("ALTER TABLE skill_loads ADD COLUMN state TEXT NOT NULL DEFAULT 'active'"); !r)
      return r;
  if (!has[2])
    if (auto r = db.exec_script("ALTER TABLE skill_loads ADD COLUMN caller_binding TEXT NOT NULL DEFAULT ''"); !r)
      return r;
  if (!has[3])
    if (auto r = db.exec_script("ALTER TABLE skill_loads ADD COLUMN session_binding TEXT NOT NULL DEFAULT ''"); !r)
      return r;
  if (!has[4])
    if (auto r = db.exec_script("ALTER TABLE skill_loads ADD COLUMN policy_json TEXT NOT NULL DEFAULT ''"); !r)
      return r;
  return {};
}

// A skill error as the store reports it: "Database error: <CODE>: <message>".
Error store_error(const SkillError& e) {
  return database_error(std::string(skill_error_code_name(e.code)) + ": " + e.message);
}

SkillError skill_db_failure(std::string_view prefix, const Error& e) {
  return SkillError::make(SkillErrorCode::DB_ERROR, std::string(prefix) + e.message);
}

// BEGIN IMMEDIATE, body, COMMIT; any failure rolls back. Database failures of the
// transaction itself carry `prefix`; the body's errors are returned as they are.
std::optional<SkillError> skill_transaction(Database& db, std::string_view prefix,
                                            const std::function<std::optional<SkillError>()>& body) {
  if (auto r = db.exec_script("BEGIN IMMEDIATE"); !r) return skill_db_failure(prefix, r.error());
  auto failed = body();
  if (!failed)
    if (auto r = db.exec_script("COMMIT"); !r) failed = skill_db_failure(prefix, r.error());
  if (failed) (void)db.exec_script("ROLLBACK");
  return failed;
}

std::variant<int64_t, SkillError> version_of(Database& db, std::string_view prefix) {
  auto st = db.prepare("SELECT COALESCE(MAX(version),0) FROM schema_migrations");
  if (!st) return skill_db_failure(prefix, st.error());
  auto row = st->step();
  if (!row) return skill_db_failure(prefix, row.error());
  return *row ? st->column_int64(0) : 0;
}

constexpr std::string_view kReadSidePrefix = "read-side migration failed: ";
constexpr std::string_view kDatabasePrefix = "database error: ";

// Version 8: the read-side tables and one metadata and search row per stored content
// revision. The version is read again under the write lock, so a second opener that
// waited for the first finds the step done instead of failing on its tables.
std::optional<SkillError> migrate_read_side(Database& db, std::optional<int64_t> version_read) {
  if (!version_read) {
    auto v = version_of(db, kReadSidePrefix);
    if (auto* e = std::get_if<SkillError>(&v)) return *e;
    version_read = std::get<int64_t>(v);
  }
  if (*version_read >= 8) return std::nullopt;
  std::string file;
  {
    auto st = db.prepare("SELECT file FROM pragma_database_list WHERE name='main'");
    if (!st) return skill_db_failure(kReadSidePrefix, st.error());
    auto row = st->step();
    if (!row) return skill_db_failure(kReadSidePrefix, row.error());
    if (*row) file = st->column_text(0);
  }
  return skill_transaction(db, kReadSidePrefix, [&]() -> std::optional<SkillError> {
    auto again = version_of(db, kReadSidePrefix);
    if (auto* e = std::get_if<SkillError>(&again)) return *e;
    if (std::get<int64_t>(again) >= 8) return std::nullopt;
    if (auto r = db.exec_script(kVersion8); !r) return skill_db_failure(kReadSidePrefix, r.error());
    if (auto e = index_stored_revisions(db, file)) return e;
    if (auto r = db.exec_script("INSERT INTO schema_migrations (version, applied_at) VALUES (8, datetime('now'));"); !r)
      return skill_db_failure(kReadSidePrefix, r.error());
    return std::nullopt;
  });
}

// Version 10: the binding columns of skill loads, the session bindings of older loads,
// and the peer availability table.
std::optional<SkillError> migrate_load_bindings(Database& db) {
  return skill_transaction(db, kDatabasePrefix, [&]() -> std::optional<SkillError> {
    if (auto c = ensure_load_columns(db); !c) return skill_db_failure(kDatabasePrefix, c.error());
    if (auto e = backfill_session_bindings(db)) return e;
    if (auto r = db.exec_script(kVersion10Tail); !r) return skill_db_failure(kDatabasePrefix, r.error());
    return std::nullopt;
  });
}

// Version 11: the project repository tables, filled with the legacy project keys and the
// provable paths of migrated projects. Git runs first, outside the write lock; under the
// lock the rows are read again (git answers are reused), so what is written matches the
// data at commit time.
std::optional<SkillError> migrate_project_repositories(Database& db) {
  auto v = version_of(db, kDatabasePrefix);
  if (auto* e = std::get_if<SkillError>(&v)) return *e;
  if (std::get<int64_t>(v) > 10) return std::nullopt;
  PathFacts facts;
  if (auto early = plan_project_identities(db, facts); std::holds_alternative<SkillError>(early))
    return std::get<SkillError>(early);
  return skill_transaction(db, kDatabasePrefix, [&]() -> std::optional<SkillError> {
    auto again = version_of(db, kDatabasePrefix);
    if (auto* e = std::get_if<SkillError>(&again)) return *e;
    if (std::get<int64_t>(again) > 10) return std::nullopt;
    if (auto r = db.exec_script(kVersion11); !r) return skill_db_failure(kDatabasePrefix, r.error());
    auto rows = plan_project_identities(db, facts);
    if (auto* e = std::get_if<SkillError>(&rows)) return *e;
    if (auto e = write_project_identities(db, std::get<ProjectIdentityRows>(rows))) return e;
    if (auto r = db.exec_script("INSERT INTO schema_migrations (version, applied_at) VALUES (11, datetime('now'));");
        !r)
      return skill_db_failure(kDatabasePrefix, r.error());
    return std::nullopt;
  });
}

}  // namespace

Result<void> migrate_skill_read_side(Database& db, std::optional<int64_t> version_read) {
  if (auto e = migrate_read_side(db, version_read)) return store_error(*e);
  return {};
}

Result<void> create_skill_sharing_tables(Database& db) { return db.exec_script(kSharingTables); }

Result<void> migrate_skills(Database& db) {
  auto v = read_schema_version(db);
  if (!v) return skill_db_error("migration read failed: ", v.error());
  const int64_t version = *v;
  if (version < 7)
    if (auto r = in_transaction(db, true, [&] { return db.exec_script(kVersion7); }); !r)
      return skill_db_error("skill migration failed: ", r.error());
  if (auto e = migrate_read_side(db, std::nullopt)) return store_error(*e);
  if (version < 9)
    if (auto r = in_transaction(db, true, [&] { return db.exec_script(kVersion9); }); !r)
      return skill_db_error("project binding migration failed: ", r.error());
  if (auto r = create_skill_sharing_tables(db); !r) return skill_db_error("database error: ", r.error());
  if (version < 10)
    if (auto e = migrate_load_bindings(db)) return store_error(*e);
  if (auto e = migrate_project_repositories(db)) return store_error(*e);
  if (auto r = db.exec_script(kCuratorUsage); !r) return skill_db_error("database error: ", r.error());
  return {};
}

}  // namespace brisel::store
