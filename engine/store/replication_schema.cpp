// Memory replication tables (version 13): per-scope floors and queues, per-peer cursors
// and the state of every replicated entity. Existing global and project memories are
// registered as entities so later edits keep their identity.
#include "engine/store/replication.hpp"
#include "engine/store/schema_steps.hpp"
#include "engine/store/store.hpp"

#include <limits>

namespace brisel::store {

using base::sqlite::Database;

namespace {
constexpr base::sqlite::Sql kTables = R"SQL(
CREATE TABLE IF NOT EXISTS memory_replication_scopes (
  scope TEXT PRIMARY KEY, replication_floor INTEGER NOT NULL CHECK(replication_floor>=0));
CREATE TABLE IF NOT EXISTS memory_replication_events (
  scope TEXT NOT NULL, event_row INTEGER NOT NULL REFERENCES events(id), PRIMARY KEY(scope, event_row));
CREATE TABLE IF NOT EXISTS memory_replication_cursors (
  peer TEXT NOT NULL, scope TEXT NOT NULL, cursor INTEGER NOT NULL CHECK(cursor>=0), PRIMARY KEY(peer, scope));
CREATE TABLE IF NOT EXISTS memory_replication_state (
  entity TEXT PRIMARY KEY, uri TEXT NOT NULL, content TEXT, timestamp INTEGER NOT NULL,
  event_id TEXT NOT NULL, deleted INTEGER NOT NULL, source_scope TEXT);
CREATE INDEX IF NOT EXISTS memory_replication_entity_content ON memory_replication_state(uri, content, deleted);
CREATE TABLE IF NOT EXISTS memory_replication_local_events (event_row INTEGER PRIMARY KEY REFERENCES events(id));
)SQL";
}  // namespace

int64_t seconds_to_micros_saturating(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (seconds > kMax / 1000000) return kMax;
  if (seconds < kMin / 1000000) return kMin;
  return seconds * 1000000;
}

Result<void> migrate_memory_replication(Database& db) {
  auto v = read_schema_version(db);
  if (!v) return v.error();
  if (*v >= 13) return {};
  return in_transaction(db, true, [&]() -> Result<void> {
    auto again = read_schema_version(db);
    if (!again) return again.error();
    if (*again >= 13) return {};
    if (auto r = db.exec_script(kTables); !r) return r;
    auto rows = db.prepare(
        "SELECT 'brisel://memory/'||topic,content,updated_at FROM global_memories UNION ALL "
        "SELECT 'brisel://project/'||repo,content,updated_at FROM project_memories");
    if (!rows) return rows.error();
    auto insert = db.prepare("INSERT INTO memory_replication_state VALUES(?1,?2,?3,?4,'',0,NULL)");
    if (!insert) return insert.error();
    while (true) {
      auto row = rows->step();
      if (!row) return row.error();
      if (!*row) break;
      std::string uri = rows->column_text(0), content = rows->column_text(1);
      insert->reset(true);
      if (auto r = insert->bind_all(entity_digest(uri, content), uri, content,
                                    seconds_to_micros_saturating(rows->column_int64(2)));
          !r)
        return r;
      if (auto r = insert->run(); !r) return r;
    }
    return db.exec_script("INSERT INTO schema_migrations VALUES(13, datetime('now'));");
  });
}

}  // namespace brisel::store
