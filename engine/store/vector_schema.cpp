// Vector index tables (version 14): memory vectors keyed by content hash, topics and
// their members, the dream's review log and skill vectors. The same step adds delete
// triggers that drop a memory's sleep marks and topic membership with the memory.
#include "engine/store/schema_steps.hpp"
#include "engine/store/store.hpp"

namespace brisel::store {

namespace {
constexpr base::sqlite::Sql kVersion14 = R"SQL(
DELETE FROM memory_sleep_owned WHERE
  (uri LIKE 'brisel://project/%' AND NOT EXISTS (SELECT 1 FROM project_memories m
     WHERE m.id = memory_sleep_owned.row_id AND 'brisel://project/' || m.repo = memory_sleep_owned.uri))
  OR (uri LIKE 'brisel://user/%' AND NOT EXISTS (SELECT 1 FROM user_memories m
     WHERE m.id = memory_sleep_owned.row_id AND 'brisel://user/' || m.user_id = memory_sleep_owned.uri))
  OR (uri LIKE 'brisel://memory/%' AND NOT EXISTS (SELECT 1 FROM global_memories m
     WHERE m.id = memory_sleep_owned.row_id AND 'brisel://memory/' || m.topic = memory_sleep_owned.uri));
DELETE FROM memory_sleep_dirty WHERE
  (uri LIKE 'brisel://project/%' AND NOT EXISTS (SELECT 1 FROM project_memories m
     WHERE m.id = memory_sleep_dirty.row_id AND 'brisel://project/' || m.repo = memory_sleep_dirty.uri))
  OR (uri LIKE 'brisel://user/%' AND NOT EXISTS (SELECT 1 FROM user_memories m
     WHERE m.id = memory_sleep_dirty.row_id AND 'brisel://user/' || m.user_id = memory_sleep_dirty.uri))
  OR (uri LIKE 'brisel://memory/%' AND NOT EXISTS (SELECT 1 FROM global_memories m
     WHERE m.id = memory_sleep_dirty.row_id AND 'brisel://memory/' || m.topic = memory_sleep_dirty.uri));
CREATE TRIGGER IF NOT EXISTS user_memories_sleep_ad AFTER DELETE ON user_memories BEGIN
  DELETE FROM memory_sleep_owned WHERE uri = 'brisel://user/' || old.user_id AND row_id = old.id;
  DELETE FROM memory_sleep_dirty WHERE uri = 'brisel://user/' || old.user_id AND row_id = old.id;
  DELETE FROM memory_topic_members WHERE bucket = 'user/' || old.user_id AND row_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS project_memories_sleep_ad AFTER DELETE ON project_memories BEGIN
  DELETE FROM memory_sleep_owned WHERE uri = 'brisel://project/' || old.repo AND row_id = old.id;
  DELETE FROM memory_sleep_dirty WHERE uri = 'brisel://project/' || old.repo AND row_id = old.id;
  DELETE FROM memory_topic_members WHERE bucket = 'project/' || old.repo AND row_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS global_memories_sleep_ad AFTER DELETE ON global_memories BEGIN
  DELETE FROM memory_sleep_owned WHERE uri = 'brisel://memory/' || old.topic AND row_id = old.id;
  DELETE FROM memory_sleep_dirty WHERE uri = 'brisel://memory/' || old.topic AND row_id = old.id;
  DELETE FROM memory_topic_members WHERE bucket = 'global' AND row_id = old.id;
END;
CREATE TABLE IF NOT EXISTS memory_vectors (
  space_id TEXT NOT NULL, content_sha256 TEXT NOT NULL, dim INTEGER NOT NULL, vec_f16 BLOB NOT NULL,
  updated_at INTEGER NOT NULL, PRIMARY KEY (space_id, content_sha256));
CREATE TABLE IF NOT EXISTS memory_topics (
  bucket TEXT NOT NULL, space_id TEXT NOT NULL, topic_id INTEGER NOT NULL, centroid_f16 BLOB NOT NULL,
  member_count INTEGER NOT NULL, member_hash TEXT NOT NULL, medoid_id INTEGER NOT NULL, headline TEXT NOT NULL,
  algorithm TEXT NOT NULL, updated_at INTEGER NOT NULL, PRIMARY KEY (bucket, space_id, topic_id));
CREATE TABLE IF NOT EXISTS memory_topic_members (
  bucket TEXT NOT NULL, space_id TEXT NOT NULL, row_id INTEGER NOT NULL, topic_id INTEGER NOT NULL,
  similarity REAL NOT NULL, PRIMARY KEY (bucket, space_id, row_id));
CREATE TABLE IF NOT EXISTS memory_dream_reviewed (
  pair_digest TEXT PRIMARY KEY, space_id TEXT NOT NULL, left_uri TEXT NOT NULL, left_hash TEXT NOT NULL,
  right_uri TEXT NOT NULL, right_hash TEXT NOT NULL, relation TEXT NOT NULL, reviewed_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS skill_vectors (
  revision_digest TEXT NOT NULL, path TEXT NOT NULL, level INTEGER NOT NULL, space_id TEXT NOT NULL,
  dim INTEGER NOT NULL, vec_f16 BLOB NOT NULL, updated_at INTEGER NOT NULL,
  PRIMARY KEY (revision_digest, path, level, space_id));
INSERT INTO schema_migrations (version, applied_at) VALUES (14, datetime('now'));
)SQL";
}  // namespace

Result<void> migrate_vectors(base::sqlite::Database& db) {
  auto v = read_schema_version(db);
  if (!v) return v.error();
  if (*v >= 14) return {};
  return in_transaction(db, true, [&]() -> Result<void> {
    auto again = read_schema_version(db);
    if (!again) return again.error();
    if (*again >= 14) return {};
    return db.exec_script(kVersion14);
  });
}

}  // namespace brisel::store
