// The working region of a sleep pass: what the consolidating model gets to see.
#include "engine/store/consolidation.hpp"
#include "engine/store/json_text.hpp"
#include "engine/store/schema_steps.hpp"
#include "engine/store/sleep.hpp"
#include "engine/store/vector_index.hpp"

#include <boost/json.hpp>

#include <unordered_set>

namespace brisel::store {

namespace {
constexpr size_t kBound = 60000;

// Table names cannot be bound: each collection has its own fixed statements.
struct RegionSql {
  base::sqlite::Sql changed, prune, related_text, related_topic;
};

const RegionSql& region_sql(MemoryTable t) {
  static const RegionSql kUser{
      "SELECT m.id,o.uri,m.content,m.tags,m.updated_at,o.last_event,d.event_row FROM user_memories m JOIN "
      "memory_sleep_owned o ON o.row_id=m.id AND o.uri='brisel://user/'||m.user_id AND o.device=?2 JOIN "
      "memory_sleep_dirty d ON d.uri=o.uri AND d.row_id=m.id AND d.bucket=?1 ORDER BY d.event_row LIMIT ?3",
      "DELETE FROM memory_sleep_dirty WHERE bucket=?1 AND NOT EXISTS ( SELECT 1 FROM user_memories m JOIN "
      "memory_sleep_owned o ON o.row_id=m.id AND o.uri='brisel://user/'||m.user_id AND o.device=?2 WHERE "
      "o.uri=memory_sleep_dirty.uri AND o.row_id=memory_sleep_dirty.row_id )",
      "SELECT m.id,o.uri,m.content,m.tags,m.updated_at,o.last_event FROM memories_fts f JOIN user_memories m ON "
      "f.uri='brisel://user/'||m.user_id AND f.content=m.content JOIN memory_sleep_owned o ON o.row_id=m.id AND "
      "o.uri=f.uri AND o.device=?2 WHERE memories_fts MATCH ?1 AND (?3='global' OR f.uri=?4) AND NOT EXISTS(SELECT 1 "
      "FROM memory_sleep_dirty d WHERE d.uri=o.uri AND d.row_id=m.id) ORDER BY bm25(memories_fts) LIMIT ?5",
      "SELECT DISTINCT m.id, o.uri, m.content, m.tags, m.updated_at, o.last_event FROM memory_topic_members tm_new "
      "JOIN memory_topic_members tm_nbr ON tm_nbr.bucket = tm_new.bucket AND tm_nbr.space_id = tm_new.space_id AND "
      "tm_nbr.topic_id = tm_new.topic_id JOIN user_memories m ON m.id = tm_nbr.row_id JOIN memory_sleep_owned o ON "
      "o.row_id = m.id AND o.uri = 'brisel://user/' || m.user_id AND o.device = ?2 JOIN memory_sleep_dirty d ON "
      "d.bucket = ?1 AND d.row_id = tm_new.row_id WHERE tm_new.bucket = ?1 ORDER BY tm_nbr.similarity DESC LIMIT 20"};
  static const RegionSql kProject{
      "SELECT m.id,o.uri,m.content,m.tags,m.updated_at,o.last_event,d.event_row FROM project_memories m JOIN "
      "memory_sleep_owned o ON o.row_id=m.id AND o.uri='brisel://project/'||m.repo AND o.device=?2 JOIN "
      "memory_sleep_dirty d ON d.uri=o.uri AND d.row_id=m.id AND d.bucket=?1 ORDER BY d.event_row LIMIT ?3",
      "DELETE FROM memory_sleep_dirty WHERE bucket=?1 AND NOT EXISTS ( SELECT 1 FROM project_memories m JOIN "
      "memory_sleep_owned o ON o.row_id=m.id AND o.uri='brisel://project/'||m.repo AND o.device=?2 WHERE "
      "o.uri=memory_sleep_dirty.uri AND o.row_id=memory_sleep_dirty.row_id )",
      "SELECT m.id,o.uri,m.content,m.tags,m.updated_at,o.last_event FROM memories_fts f JOIN project_memories m ON "
      "f.uri='brisel://project/'||m.repo AND f.content=m.content JOIN memory_sleep_owned o ON o.row_id=m.id AND "
      "o.uri=f.uri AND o.device=?2 WHERE memories_fts MATCH ?1 AND (?3='global' OR f.uri=?4) AND NOT EXISTS(SELECT 1 "
      "FROM memory_sleep_dirty d WHERE d.uri=o.uri AND d.row_id=m.id) ORDER BY bm25(memories_fts) LIMIT ?5",
      "SELECT DISTINCT m.id, o.uri, m.content, m.tags, m.updated_at, o.last_event FROM memory_topic_members tm_new "
      "JOIN memory_topic_members tm_nbr ON tm_nbr.bucket = tm_new.bucket AND tm_nbr.space_id = tm_new.space_id AND "
      "tm_nbr.topic_id = tm_new.topic_id JOIN project_memories m ON m.id = tm_nbr.row_id JOIN memory_sleep_owned o ON "
      "o.row_id = m.id AND o.uri = 'brisel://project/' || m.repo AND o.device = ?2 JOIN memory_sleep_dirty d ON "
      "d.bucket = ?1 AND d.row_id = tm_new.row_id WHERE tm_new.bucket = ?1 ORDER BY tm_nbr.similarity DESC LIMIT 20"};
  static const RegionSql kGlobal{
      "SELECT m.id,o.uri,m.content,m.tags,m.updated_at,o.last_event,d.event_row FROM global_memories m JOIN "
      "memory_sleep_owned o ON o.row_id=m.id AND o.uri='brisel://memory/'||m.topic AND o.device=?2 JOIN "
      "memory_sleep_dirty d ON d.uri=o.uri AND d.row_id=m.id AND d.bucket=?1 ORDER BY d.event_row LIMIT ?3",
      "DELETE FROM memory_sleep_dirty WHERE bucket=?1 AND NOT EXISTS ( SELECT 1 FROM global_memories m JOIN "
      "memory_sleep_owned o ON o.row_id=m.id AND o.uri='brisel://memory/'||m.topic AND o.device=?2 WHERE "
      "o.uri=memory_sleep_dirty.uri AND o.row_id=memory_sleep_dirty.row_id )",
      "SELECT m.id,o.uri,m.content,m.tags,m.updated_at,o.last_event FROM memories_fts f JOIN global_memories m ON "
      "f.uri='brisel://memory/'||m.topic AND f.content=m.content JOIN memory_sleep_owned o ON o.row_id=m.id AND "
      "o.uri=f.uri AND o.device=?2 WHERE memories_fts MATCH ?1 AND (?3='global' OR f.uri=?4) AND NOT EXISTS(SELECT 1 "
      "FROM memory_sleep_dirty d WHERE d.uri=o.uri AND d.row_id=m.id) ORDER BY bm25(memories_fts) LIMIT ?5",
      "SELECT DISTINCT m.id, o.uri, m.content, m.tags, m.updated_at, o.last_event FROM memory_topic_members tm_new "
      "JOIN memory_topic_members tm_nbr ON tm_nbr.bucket = tm_new.bucket AND tm_nbr.space_id = tm_new.space_id AND "
      "tm_nbr.topic_id = tm_new.topic_id JOIN global_memories m ON m.id = tm_nbr.row_id JOIN memory_sleep_owned o ON "
      "o.row_id = m.id AND o.uri = 'brisel://memory/' || m.topic AND o.device = ?2 JOIN memory_sleep_dirty d ON "
      "d.bucket = ?1 AND d.row_id = tm_new.row_id WHERE tm_new.bucket = ?1 ORDER BY tm_nbr.similarity DESC LIMIT 20"};
  switch (t) {
    case MemoryTable::user: return kUser;
    case MemoryTable::project: return kProject;
    case MemoryTable::global: break;
  }
  return kGlobal;
}

Result<Entry> entry_of(base::sqlite::Statement& st) {
  boost::system::error_code ec;
  auto tags = boost::json::parse(st.column_text(3), ec);
  if (ec || !tags.is_array()) return serialization_error(ec ? ec.message() : "tags are not an array");
  Entry e;
  e.id = st.column_int64(0);
  e.uri = st.column_text(1);
  e.content = st.column_text(2);
  for (const auto& t : tags.as_array()) {
    if (!t.is_string()) return serialization_error("tags must be strings");
    e.tags.emplace_back(t.as_string());
  }
  e.updated_at = st.column_int64(4);
  return e;
}
}  // namespace

Result<std::vector<Entry>> sleep_working_region_or_prune_stale(BriselStore& store, std::string_view bucket) {
  auto& db = store.db();
  auto configured = configured_sleep_device(store);
  if (!configured) return configured.error();
  if (!*configured) return std::vector<Entry>{};
  const std::string device = **configured;
  auto table = bucket_scope(bucket);
  if (!table) return table.error();
  const bool global = bucket == "global" || bucket.rfind("global/", 0) == 0;
  const RegionSql& sql = region_sql(*table);
  std::vector<Entry> out;
  std::unordered_set<int64_t> ids;
  size_t total = 0;
  bool any_changed = false;
  {
    auto st = db.prepare(sql.changed);
    if (!st) return database_error(st.error());
    (void)st->bind_all(bucket, device, int64_t{64});
    while (true) {
      auto row = st->step();
      if (!row) return database_error(row.error());
      if (!*row) break;
      any_changed = true;
      auto e = entry_of(*st);
      if (!e) return e.error();
      const size_t len = entry_compact_json(*e).size() + 1;
      if (total + len > kBound) {
        if (out.empty()) return message_error("new memory exceeds sleep context bound");
        break;
      }
      total += len;
      ids.insert(e->id);
      out.push_back(std::move(*e));
    }
  }
  if (!any_changed) {
    auto r = in_transaction(db, true, [&] { return db.exec(sql.prune, bucket, device); });
    if (!r) return database_error(r.error());
    return out;
  }
  // Related entries share the size bound and stop at the first that does not fit.
  auto add_related = [&](base::sqlite::Statement& st) -> Result<void> {
    while (true) {
      auto row = st.step();
      if (!row) return database_error(row.error());
      if (!*row) return {};
      auto e = entry_of(st);
      if (!e) return e.error();
      if (!ids.insert(e->id).second) continue;
      const size_t len = entry_compact_json(*e).size() + 1;
      if (total + len > kBound) return {};
      total += len;
      out.push_back(std::move(*e));
    }
  };
  std::string joined;
  for (const auto& e : out) joined += (joined.empty() ? "" : " ") + e.content;
  if (const std::string q = fts_query(joined); !q.empty()) {
    auto st = db.prepare(sql.related_text);
    if (!st) return database_error(st.error());
    (void)st->bind_all(q, device, bucket, global ? std::string() : "brisel://" + std::string(bucket), int64_t{40});
    if (auto r = add_related(*st); !r) return r.error();
  }
  {
    auto st = db.prepare(sql.related_topic);
    if (!st) return database_error(st.error());
    (void)st->bind_all(bucket, device);
    if (auto r = add_related(*st); !r) return r.error();
  }
  return out;
}

}  // namespace brisel::store
