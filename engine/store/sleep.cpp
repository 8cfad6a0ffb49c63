#include "engine/store/sleep.hpp"

namespace brisel::store {

std::string sleep_bucket(MemoryTable table, std::string_view key) {
  switch (table) {
    case MemoryTable::user: return "user/" + std::string(key);
    case MemoryTable::project: return "project/" + std::string(key);
    case MemoryTable::global: break;
  }
  return "global";
}

Result<std::string> memory_bucket_of_uri(std::string_view uri) {
  auto exact = parse_exact_memory_uri(uri);
  if (!exact) return message_error("not a memory bucket");
  return sleep_bucket(exact->table, exact->key);
}

Result<MemoryTable> bucket_scope(std::string_view bucket) {
  if (bucket == "global") return MemoryTable::global;
  size_t slash = bucket.find('/');
  if (slash == std::string_view::npos) return message_error("invalid bucket");
  auto prefix = bucket.substr(0, slash);
  if (prefix == "user") return MemoryTable::user;
  if (prefix == "project") return MemoryTable::project;
  if (prefix == "global") return MemoryTable::global;
  return message_error("unknown bucket");
}

namespace {
Result<std::vector<std::string>> read_texts(Result<base::sqlite::Statement> st, int64_t now) {
  if (!st) return database_error(st.error());
  if (auto r = st->bind(1, now); !r) return database_error(r.error());
  std::vector<std::string> out;
  while (true) {
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) break;
    out.push_back(st->column_text(0));
  }
  return out;
}
}  // namespace

Result<std::vector<std::string>> sleep_due(BriselStore& store, int64_t now) {
  return read_texts(store.db().prepare(
                        "SELECT bucket FROM memory_sleep_buckets WHERE last_write<=?1-600 AND failed_until<=?1 AND "
                        "EXISTS(SELECT 1 FROM memory_sleep_dirty d WHERE d.bucket=memory_sleep_buckets.bucket) "
                        "ORDER BY last_write LIMIT 1"),
                    now);
}

Result<std::vector<std::string>> skill_sleep_due(BriselStore& store, int64_t now) {
  return read_texts(store.db().prepare(
                        "SELECT bucket FROM skill_sleep_buckets WHERE last_write<=?1-600 AND failed_until<=?1 AND "
                        "EXISTS(SELECT 1 FROM skill_sleep_dirty d WHERE d.bucket=skill_sleep_buckets.bucket) "
                        "ORDER BY last_write LIMIT 1"),
                    now);
}

Result<bool> sleep_failed(BriselStore& store, std::string_view bucket, int64_t now) {
  auto& db = store.db();
  auto st = db.prepare("SELECT failed_until>0 FROM memory_sleep_buckets WHERE bucket=?1");
  if (!st) return database_error(st.error());
  if (auto r = st->bind(1, bucket); !r) return database_error(r.error());
  auto row = st->step();
  if (!row) return database_error(row.error());
  if (!*row) return database_error("Query returned no rows");
  bool was = st->column_int64(0) != 0;
  if (auto r = db.exec("UPDATE memory_sleep_buckets SET failed_until=MAX(failed_until,?2) WHERE bucket=?1", bucket,
                       now + 1800);
      !r)
    return database_error(r.error());
  return was;
}

Result<bool> skill_sleep_failed(BriselStore& store, std::string_view bucket, int64_t now) {
  auto& db = store.db();
  auto st = db.prepare("SELECT failed_until>0 FROM skill_sleep_buckets WHERE bucket=?1");
  if (!st) return database_error(st.error());
  if (auto r = st->bind(1, bucket); !r) return database_error(r.error());
  auto row = st->step();
  if (!row) return database_error(row.error());
  bool was = *row && st->column_int64(0) != 0;
  if (auto r = db.exec("UPDATE skill_sleep_buckets SET failed_until=MAX(failed_until,?2) WHERE bucket=?1", bucket,
                       now + 1800);
      !r)
    return database_error(r.error());
  return was;
}

Result<std::optional<std::string>> configured_sleep_device(BriselStore& store) {
  auto st = store.db().prepare("SELECT device FROM memory_sleep_device WHERE singleton=1");
  if (!st) return database_error(st.error());
  auto row = st->step();
  if (!row) return database_error(row.error());
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>{st->column_text(0)};
}

Result<void> configure_sleep_device(BriselStore& store, std::string_view device) {
  auto& db = store.db();
  if (auto r = db.exec("INSERT INTO memory_sleep_device VALUES(1,?1) ON CONFLICT(singleton) DO UPDATE SET "
                       "device=excluded.device",
                       device);
      !r)
    return database_error(r.error());
  constexpr base::sqlite::Sql kBackfill[] = {
      "INSERT INTO memory_sleep_owned SELECT 'brisel://project/'||m.repo,m.id,?1,e.id FROM project_memories m JOIN "
      "events e ON e.id=(SELECT id FROM events WHERE uri='brisel://project/'||m.repo AND json_valid(payload) AND "
      "json_extract(payload,'$.content')=m.content ORDER BY id DESC LIMIT 1) WHERE e.origin_device=?1 AND NOT "
      "EXISTS(SELECT 1 FROM memory_replication_state s WHERE s.uri=e.uri AND s.content=m.content AND s.source_scope "
      "IS NOT NULL) ON CONFLICT DO NOTHING",
      "INSERT INTO memory_sleep_owned SELECT 'brisel://memory/'||m.topic,m.id,?1,e.id FROM global_memories m JOIN "
      "events e ON e.id=(SELECT id FROM events WHERE uri='brisel://memory/'||m.topic AND json_valid(payload) AND "
      "json_extract(payload,'$.content')=m.content ORDER BY id DESC LIMIT 1) WHERE e.origin_device=?1 AND NOT "
      "EXISTS(SELECT 1 FROM memory_replication_state s WHERE s.uri=e.uri AND s.content=m.content AND s.source_scope "
      "IS NOT NULL) ON CONFLICT DO NOTHING",
      "INSERT INTO memory_sleep_owned SELECT 'brisel://user/'||m.user_id,m.id,?1,e.id FROM user_memories m JOIN "
      "events e ON e.id=(SELECT id FROM events WHERE uri='brisel://user/'||m.user_id AND json_valid(payload) AND "
      "json_extract(payload,'$.content')=m.content ORDER BY id DESC LIMIT 1) WHERE e.origin_device=?1 AND NOT "
      "EXISTS(SELECT 1 FROM memory_replication_state s WHERE s.uri=e.uri AND s.content=m.content AND s.source_scope "
      "IS NOT NULL) ON CONFLICT DO NOTHING",
  };
  for (auto sql : kBackfill)
    if (auto r = db.exec(sql, device); !r) return database_error(r.error());
  return {};
}

}  // namespace brisel::store
