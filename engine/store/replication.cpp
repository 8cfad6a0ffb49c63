#include "engine/store/replication.hpp"

#include "engine/store/brisel_uri.hpp"

#include "base/digest.hpp"
#include "engine/records/memory_records.hpp"
#include "engine/store/store.hpp"

namespace brisel::store {

std::string entity_digest(std::string_view uri, std::string_view content) {
  base::digest::Sha256 h;
  h.update(uri);
  const char zero = '\0';
  h.update(std::string_view(&zero, 1));
  h.update(content);
  return base::digest::to_hex(h.finish());
}

bool shared_uri(std::string_view uri) {
  auto parsed = parse_brisel_uri(uri);
  const auto* u = std::get_if<BriselUri>(&parsed);
  return u && (u->kind == BriselUri::Kind::memory || u->kind == BriselUri::Kind::project ||
               u->kind == BriselUri::Kind::vault);
}

base::Result<std::string> entity_for(base::sqlite::Database& db, std::string_view uri,
                                     std::string_view current_content,
                                     const std::optional<std::string>& new_content,
                                     const std::vector<std::string>& tags) {
  std::string entity;
  {
    auto st = db.prepare(
        "SELECT entity FROM memory_replication_state WHERE uri=?1 AND content=?2 AND deleted=0 "
        "ORDER BY timestamp DESC,event_id DESC LIMIT 1");
    if (!st) return database_error(st.error());
    if (auto r = st->bind_all(uri, current_content); !r) return database_error(r.error());
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (*row) entity = st->column_text(0);
  }
  if (entity.empty()) {
    entity = entity_digest(uri, current_content);
    if (auto exact = parse_exact_memory_uri(uri)) {
      std::optional<int64_t> updated_at;
      auto read = [&](auto st) -> base::Result<void> {
        if (!st) return database_error(st.error());
        if (auto r = st->bind_all(exact->key, current_content); !r) return database_error(r.error());
        auto row = st->step();
        if (!row) return database_error(row.error());
        if (*row) updated_at = st->column_int64(0);
        return {};
      };
      base::Result<void> r;
      switch (exact->table) {
        case MemoryTable::user: r = read(db.prepare("SELECT updated_at FROM user_memories WHERE user_id=?1 AND content=?2")); break;
        case MemoryTable::project: r = read(db.prepare("SELECT updated_at FROM project_memories WHERE repo=?1 AND content=?2")); break;
        case MemoryTable::global: r = read(db.prepare("SELECT updated_at FROM global_memories WHERE topic=?1 AND content=?2")); break;
      }
      if (!r) return r.error();
      if (updated_at) {
        if (auto w = db.exec("INSERT INTO memory_replication_state VALUES(?1,?2,?3,?4,'',0,NULL) ON CONFLICT DO NOTHING",
                             entity, uri, current_content, seconds_to_micros_saturating(*updated_at));
            !w)
          return database_error(w.error());
      }
    }
  }
  records::Mutation m;
  m.replication_version = 1;
  m.entity = entity;
  m.content = new_content;
  m.tags = tags;
  return records::encode_text(m);
}

base::Result<bool> track_replication_state(base::sqlite::Database& db, std::string_view uri, int64_t timestamp,
                                           std::string_view event_id, std::string_view entity,
                                           const std::optional<std::string>& content,
                                           const std::optional<std::string>& team_scope) {
  auto st = db.prepare("SELECT uri,timestamp,event_id,source_scope FROM memory_replication_state WHERE entity=?1");
  if (!st) return database_error(st.error());
  if (auto r = st->bind(1, entity); !r) return database_error(r.error());
  auto row = st->step();
  if (!row) return database_error(row.error());
  if (*row) {
    auto source = st->column_optional_text(3);
    if (st->column_text(0) != uri || (team_scope && source && *source != *team_scope))
      return message_error("entity is bound to another URI or team");
    int64_t ts = st->column_int64(1);
    if (ts > timestamp || (ts == timestamp && st->column_text(2) >= event_id)) return false;
  }
  auto w = db.exec(
      "INSERT INTO memory_replication_state VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(entity) DO UPDATE SET "
      "content=excluded.content,timestamp=excluded.timestamp,event_id=excluded.event_id,deleted=excluded.deleted,"
      "source_scope=COALESCE(excluded.source_scope,memory_replication_state.source_scope)",
      entity, uri, content, timestamp, event_id, int64_t{content ? 0 : 1}, team_scope);
  if (!w) return database_error(w.error());
  return true;
}

}  // namespace brisel::store
