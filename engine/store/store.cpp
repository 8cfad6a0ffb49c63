// Opening the store, its default locations, and the memory entries with their events.
#include "engine/store/store.hpp"

#include "engine/store/brisel_uri.hpp"
#include "engine/store/clock.hpp"

#include "base/digest.hpp"
#include "engine/store/json_text.hpp"
#include "engine/store/private_fs.hpp"
#include "engine/store/replication.hpp"
#include "engine/store/schema_steps.hpp"
#include "engine/store/sleep.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace brisel::store {

using base::sqlite::Database;

// ---- errors ----

Error database_error(const Error& e) {
  if (e.code == error_code::kDatabase) return e;
  return Error{error_code::kDatabase, "Database error: " + e.message};
}
Error database_error(std::string_view text) { return Error{error_code::kDatabase, "Database error: " + std::string(text)}; }
Error serialization_error(std::string_view text) {
  return Error{error_code::kSerialization, "Serialization error: " + std::string(text)};
}
Error filesystem_error(std::string_view text) {
  return Error{error_code::kFilesystem, "Filesystem error: " + std::string(text)};
}
Error not_found_error(std::string_view text) { return Error{error_code::kNotFound, "Not found: " + std::string(text)}; }
Error skill_migrated_error(std::string_view text) {
  return Error{error_code::kSkillMigrated, "SKILL_MIGRATED: " + std::string(text)};
}
Error message_error(std::string_view text) { return Error{error_code::kMessage, std::string(text)}; }

namespace {
Error fs_passthrough(const Error& e) {
  if (e.code == error_code::kFilesystem) return e;
  return filesystem_error(e.message);
}

int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string trimmed_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return {};
  std::string s = v;
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}
}  // namespace

// ---- memory URIs ----

Result<ExactMemoryUri> parse_exact_memory_uri(std::string_view uri) {
  auto parsed = parse_brisel_uri(uri);
  if (auto* e = std::get_if<UriError>(&parsed)) return message_error("URI error: " + e->message);
  const BriselUri& u = std::get<BriselUri>(parsed);
  switch (u.kind) {
    case BriselUri::Kind::user: return ExactMemoryUri{MemoryTable::user, u.first};
    case BriselUri::Kind::project: return ExactMemoryUri{MemoryTable::project, u.first};
    case BriselUri::Kind::memory: return ExactMemoryUri{MemoryTable::global, u.first};
    default: break;
  }
  return message_error("expected an exact memory URI");
}

std::string memory_collection_uri(MemoryTable table, std::string_view key) {
  switch (table) {
    case MemoryTable::user: return "brisel://user/" + std::string(key);
    case MemoryTable::project: return "brisel://project/" + std::string(key);
    case MemoryTable::global: break;
  }
  return "brisel://memory/" + std::string(key);
}

// ---- opening ----

Result<BriselStore> BriselStore::open(const std::filesystem::path& db_path,
                                      const std::optional<std::filesystem::path>& vault) {
  if (auto r = private_dir(db_path.parent_path()); !r) return fs_passthrough(r.error());
  if (vault)
    if (auto r = private_dir(*vault); !r) return fs_passthrough(r.error());
  if (auto r = private_file(db_path); !r) return fs_passthrough(r.error());
  base::sqlite::OpenOptions options;
  options.wal = false;  // the settings batch of run_migrations switches to WAL
  auto db = Database::open(db_path, options);
  if (!db) return database_error(db.error());
  if (auto r = run_migrations(*db); !r) return r.error();
  return BriselStore(std::move(*db), db_path, vault);
}

Result<BriselStore> BriselStore::open_default() { return open(default_db_path(), default_vault_path()); }

Result<BriselStore> BriselStore::open_in_memory() {
  auto db = Database::open_memory();
  if (!db) return database_error(db.error());
  if (auto r = run_migrations(*db); !r) return r.error();
  return BriselStore(std::move(*db), std::nullopt, std::nullopt);
}

Result<BriselStore> BriselStore::try_clone() const {
  auto clone = path_ ? open(*path_, vault_) : open_in_memory();
  if (clone) clone->event_authority_ = event_authority_;
  return clone;
}

std::filesystem::path BriselStore::resolve_agent_dir() {
  std::string dir = trimmed_env("PI_CODING_AGENT_DIR");
  if (!dir.empty()) return dir;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : ".") / ".pi/agent";
}

std::filesystem::path BriselStore::default_db_path() {
  std::string db = trimmed_env("BRISEL_DB");
  if (!db.empty()) return db;
  return resolve_agent_dir() / "brisel/brisel.db";
}

std::filesystem::path BriselStore::default_vault_path() {
  std::string vault = trimmed_env("BRISEL_VAULT");
  if (!vault.empty()) return vault;
  return resolve_agent_dir() / "brisel/vault";
}

Result<bool> BriselStore::table_exists(std::string_view name) { return brisel::store::table_exists(db_, name); }
Result<int64_t> BriselStore::schema_version() { return read_schema_version(db_); }

// ---- memory writes ----

Result<int64_t> BriselStore::remember(std::string uri, std::string_view content, const std::vector<std::string>& tags,
                                      std::string_view origin_device) {
  auto tx = db_.begin();
  if (!tx) return database_error(tx.error());
  auto id = write_memory_in_tx(uri, content, tags, origin_device, false);
  if (!id) return id.error();
  if (auto r = tx->commit(); !r) return database_error(r.error());
  refresh_memory_vector(*this, content);
  return id;
}

Result<int64_t> BriselStore::remember_user(std::string_view user_id, std::string_view content,
                                           const std::vector<std::string>& tags, std::string_view origin_device) {
  return remember(memory_collection_uri(MemoryTable::user, user_id), content, tags, origin_device);
}
Result<int64_t> BriselStore::remember_project(std::string_view repo, std::string_view content,
                                              const std::vector<std::string>& tags, std::string_view origin_device) {
  return remember(memory_collection_uri(MemoryTable::project, repo), content, tags, origin_device);
}
Result<int64_t> BriselStore::remember_global(std::string_view topic, std::string_view content,
                                             const std::vector<std::string>& tags, std::string_view origin_device) {
  return remember(memory_collection_uri(MemoryTable::global, topic), content, tags, origin_device);
}

namespace {
// Table names cannot be bound, so each collection has its own literal statements.
struct TableSql {
  base::sqlite::Sql find;
  base::sqlite::Sql upsert;
  base::sqlite::Sql find_id;
  base::sqlite::Sql by_id;
  base::sqlite::Sql update;
  base::sqlite::Sql remove;
};
const TableSql& table_sql(MemoryTable t) {
  static const TableSql kUser{
      "SELECT id,tags FROM user_memories WHERE user_id=?1 AND content=?2",
      "INSERT INTO user_memories(user_id,content,tags,updated_at) VALUES(?1,?2,?3,?4) ON CONFLICT(user_id,content) "
      "DO UPDATE SET tags=excluded.tags,updated_at=excluded.updated_at",
      "SELECT id FROM user_memories WHERE user_id=?1 AND content=?2",
      "SELECT content,tags FROM user_memories WHERE id=?1 AND user_id=?2",
      "UPDATE user_memories SET content=?1, updated_at=?2 WHERE id=?3",
      "DELETE FROM user_memories WHERE id=?1"};
  static const TableSql kProject{
      "SELECT id,tags FROM project_memories WHERE repo=?1 AND content=?2",
      "INSERT INTO project_memories(repo,content,tags,updated_at) VALUES(?1,?2,?3,?4) ON CONFLICT(repo,content) "
      "DO UPDATE SET tags=excluded.tags,updated_at=excluded.updated_at",
      "SELECT id FROM project_memories WHERE repo=?1 AND content=?2",
      "SELECT content,tags FROM project_memories WHERE id=?1 AND repo=?2",
      "UPDATE project_memories SET content=?1, updated_at=?2 WHERE id=?3",
      "DELETE FROM project_memories WHERE id=?1"};
  static const TableSql kGlobal{
      "SELECT id,tags FROM global_memories WHERE topic=?1 AND content=?2",
      "INSERT INTO global_memories(topic,content,tags,updated_at) VALUES(?1,?2,?3,?4) ON CONFLICT(topic,content) "
      "DO UPDATE SET tags=excluded.tags,updated_at=excluded.updated_at",
      "SELECT id FROM global_memories WHERE topic=?1 AND content=?2",
      "SELECT content,tags FROM global_memories WHERE id=?1 AND topic=?2",
      "UPDATE global_memories SET content=?1, updated_at=?2 WHERE id=?3",
      "DELETE FROM global_memories WHERE id=?1"};
  switch (t) {
    case MemoryTable::user: return kUser;
    case MemoryTable::project: return kProject;
    case MemoryTable::global: break;
  }
  return kGlobal;
}
}  // namespace

Result<int64_t> BriselStore::write_memory_in_tx(std::string_view uri, std::string_view content,
                                                const std::vector<std::string>& tags, std::string_view origin_device,
                                                bool force) {
  auto exact = parse_exact_memory_uri(uri);
  if (!exact) return exact.error();
  const TableSql& sql = table_sql(exact->table);
  const std::string tags_text = json_string_array(tags);
  {
    auto st = db_.prepare(sql.find);
    if (!st) return database_error(st.error());
    if (auto r = st->bind_all(exact->key, content); !r) return database_error(r.error());
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (*row && st->column_text(1) == tags_text && !force) return st->column_int64(0);
  }
  // The shared payload reuses the entity of the text as it stood before this write.
  std::string payload;
  if (exact->table == MemoryTable::user) {
    payload = user_memory_payload(exact->key, content, tags);
  } else {
    auto p = entity_for(db_, uri, content, std::string(content), tags);
    if (!p) return p.error();
    payload = std::move(*p);
  }
  if (auto r = db_.exec(sql.upsert, exact->key, content, tags_text, now_seconds()); !r) return database_error(r.error());
  int64_t id = 0;
  {
    auto st = db_.prepare(sql.find_id);
    if (!st) return database_error(st.error());
    if (auto r = st->bind_all(exact->key, content); !r) return database_error(r.error());
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) return database_error("memory row vanished after its write");
    id = st->column_int64(0);
  }
  auto ev = record_event(uri, "remember", payload, origin_device);
  if (!ev) return ev.error();
  return id;
}

Result<void> BriselStore::mutate_memory_id_in_tx(std::string_view uri, int64_t id,
                                                  const std::optional<std::string>& replacement,
                                                  std::string_view origin_device) {
  auto exact = parse_exact_memory_uri(uri);
  if (!exact) return exact.error();
  const TableSql& sql = table_sql(exact->table);
  std::string old_content, old_tags;
  {
    auto st = db_.prepare(sql.by_id);
    if (!st) return database_error(st.error());
    if (auto r = st->bind_all(id, exact->key); !r) return database_error(r.error());
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) return message_error("memory ID absent in exact scope");
    old_content = st->column_text(0);
    old_tags = st->column_text(1);
  }
  if (replacement && trim_view(*replacement).empty()) return message_error("Replacement cannot be empty");
  const auto tags = parse_string_array(old_tags);
  std::string payload;
  if (exact->table == MemoryTable::user) {
    payload = user_memory_payload(exact->key, replacement ? *replacement : old_content, tags);
  } else {
    auto p = entity_for(db_, uri, old_content, replacement, tags);
    if (!p) return p.error();
    payload = std::move(*p);
  }
  if (replacement) {
    if (auto r = db_.exec(sql.update, *replacement, now_seconds(), id); !r) return database_error(r.error());
  } else {
    if (auto r = db_.exec(sql.remove, id); !r) return database_error(r.error());
  }
  auto ev = record_event(uri, replacement ? "replace" : "remove", payload, origin_device);
  if (!ev) return ev.error();
  return {};
}

Result<int64_t> BriselStore::batch_mutate_memories(const std::vector<MemoryMutation>& operations,
                                                   std::string_view origin_device) {
  if (operations.empty()) return not_found_error("batch requires at least 1 operation");
  auto tx = db_.begin();
  if (!tx) return database_error(tx.error());
  for (const auto& op : operations)
    if (auto r = mutate_memory_id_in_tx(op.uri, op.id, op.replacement, origin_device); !r) return r.error();
  if (auto r = tx->commit(); !r) return database_error(r.error());
  return static_cast<int64_t>(operations.size());
}

Result<std::string> BriselStore::list_memories(std::string_view target, int64_t after_id, int64_t limit) {
  std::optional<std::string> key;
  MemoryTable table;
  if (target == "user") table = MemoryTable::user;
  else if (target == "project") table = MemoryTable::project;
  else if (target == "memory" || target == "global") table = MemoryTable::global;
  else {
    auto exact = parse_exact_memory_uri(target);
    if (!exact) return exact.error();
    table = exact->table;
    key = exact->key;
  }
  const char* kind = table == MemoryTable::global ? "memory" : table == MemoryTable::project ? "project" : "user";
  auto st = table == MemoryTable::user
                ? db_.prepare("SELECT id,user_id,content,tags,updated_at FROM user_memories WHERE id>?1 AND "
                              "(?2 IS NULL OR user_id=?2) ORDER BY id LIMIT ?3")
            : table == MemoryTable::project
                ? db_.prepare("SELECT id,repo,content,tags,updated_at FROM project_memories WHERE id>?1 AND "
                              "(?2 IS NULL OR repo=?2) ORDER BY id LIMIT ?3")
                : db_.prepare("SELECT id,topic,content,tags,updated_at FROM global_memories WHERE id>?1 AND "
                              "(?2 IS NULL OR topic=?2) ORDER BY id LIMIT ?3");
  if (!st) return database_error(st.error());
  if (auto r = st->bind_all(after_id, key, std::max<int64_t>(limit, 1)); !r) return database_error(r.error());
  std::vector<ListedMemory> page;
  while (true) {
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) break;
    page.push_back({st->column_int64(0), std::string("brisel://") + kind + "/" + st->column_text(1),
                    st->column_text(2), st->column_text(3), st->column_int64(4)});
  }
  return memory_page_json(page);
}

// ---- events ----

Result<int64_t> BriselStore::record_event(std::string_view uri, std::string_view action, std::string_view payload,
                                          std::string_view origin_device) {
  int64_t timestamp = now_seconds();
  std::optional<SharedPayload> shared;
  if (shared_uri(uri)) {
    auto parsed = parse_shared_payload(payload);
    if (!parsed) return parsed.error();
    if (parsed->versioned) {
      shared = std::move(*parsed);
      // Timestamps of one entity only move forward, even when the clock steps back.
      timestamp = now_micros();
      auto st = db_.prepare("SELECT timestamp FROM memory_replication_state WHERE entity=json_extract(?1,'$.entity')");
      if (!st) return database_error(st.error());
      if (auto r = st->bind(1, payload); !r) return database_error(r.error());
      auto row = st->step();
      if (!row) return database_error(row.error());
      if (*row) {
        int64_t prior = st->column_int64(0);
        int64_t next = prior == INT64_MAX ? INT64_MAX : prior + 1;
        timestamp = std::max(timestamp, next);
      }
    }
  }
  const std::string event_id = compute_event_id(uri, action, payload, timestamp, origin_device);
  if (shared) {
    if (shared->entity.empty() || (action == "remember" && !shared->content))
      return message_error("invalid canonical memory mutation");
  }
  if (auto r = db_.exec("INSERT INTO events (event_id, uri, action, payload, timestamp, origin_device, signature) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        event_id, uri, action, payload, timestamp, origin_device, "local-assertion");
      !r)
    return database_error(r.error());
  const int64_t event_row = db_.last_insert_rowid();
  if (shared) {
    auto tracked = track_replication_state(db_, uri, timestamp, event_id, shared->entity, shared->content, std::nullopt);
    if (!tracked) return tracked.error();
    if (auto r = db_.exec("INSERT INTO memory_replication_local_events VALUES(?1)", event_row); !r)
      return database_error(r.error());
    if (auto r = db_.exec(
            "INSERT INTO memory_replication_events SELECT scope,?1 FROM memory_replication_scopes WHERE "
            "?1>replication_floor AND ((SELECT source_scope FROM memory_replication_state WHERE "
            "entity=json_extract(?2,'$.entity')) IS NULL OR scope=(SELECT source_scope FROM memory_replication_state "
            "WHERE entity=json_extract(?2,'$.entity')))",
            event_row, payload);
        !r)
      return database_error(r.error());
  }
  sign_local_event(*this, event_id, event_row, timestamp);
  if (auto r = mark_sleep(uri, action, payload, origin_device, event_row); !r) return r.error();
  return event_row;
}

Result<void> BriselStore::mark_sleep(std::string_view uri, std::string_view action, std::string_view payload,
                                     std::string_view origin_device, int64_t event_row) {
  auto exact = parse_exact_memory_uri(uri);
  if (!exact) return {};  // vault, team and skill events carry no sleep marks
  const std::string bucket = sleep_bucket(exact->table, exact->key);
  {
    auto device = configured_sleep_device(*this);
    if (!device) return device.error();
    if (!*device || **device != origin_device) return {};
  }
  auto content = payload_content(payload);
  if (!content) return content.error();
  {
    auto st = db_.prepare(
        "SELECT EXISTS(SELECT 1 FROM memory_replication_state WHERE entity=json_extract(?1,'$.entity') AND "
        "source_scope IS NOT NULL)");
    if (!st) return database_error(st.error());
    if (auto r = st->bind(1, payload); !r) return database_error(r.error());
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (*row && st->column_int64(0) != 0) return {};
  }
  if (!*content) return {};
  int64_t row_id = 0;
  {
    auto st = db_.prepare(table_sql(exact->table).find_id);
    if (!st) return database_error(st.error());
    if (auto r = st->bind_all(exact->key, **content); !r) return database_error(r.error());
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) return {};
    row_id = st->column_int64(0);
  }
  if (auto r = db_.exec("INSERT INTO memory_sleep_owned VALUES(?1,?2,?3,?4) ON CONFLICT(uri,row_id) DO UPDATE SET "
                        "device=excluded.device,last_event=excluded.last_event",
                        uri, row_id, origin_device, event_row);
      !r)
    return database_error(r.error());
  if (action != "replace" && action != "remember") return {};
  if (auto r = db_.exec("INSERT INTO memory_sleep_dirty VALUES(?1,?2,?3,?4) ON CONFLICT(uri,row_id) DO UPDATE SET "
                        "event_row=excluded.event_row",
                        bucket, uri, row_id, event_row);
      !r)
    return database_error(r.error());
  if (auto r = db_.exec("INSERT INTO memory_sleep_buckets VALUES(?1,?2,0) ON CONFLICT(bucket) DO UPDATE SET "
                        "last_write=MAX(memory_sleep_buckets.last_write,excluded.last_write)",
                        bucket, now_seconds());
      !r)
    return database_error(r.error());
  return {};
}

std::string compute_event_id(std::string_view uri, std::string_view action, std::string_view payload,
                             int64_t timestamp, std::string_view origin_device) {
  base::digest::Sha256 h;
  h.update(uri);
  h.update(":");
  h.update(action);
  h.update(":");
  h.update(payload);
  h.update(":");
  h.update(std::to_string(timestamp));
  h.update(":");
  h.update(origin_device);
  return base::digest::to_hex(h.finish());
}

// ---- memory reads ----

namespace {
Result<std::vector<MemoryRow>> read_rows(Result<base::sqlite::Statement> st) {
  if (!st) return database_error(st.error());
  std::vector<MemoryRow> rows;
  while (true) {
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) break;
    rows.push_back({st->column_int64(0), st->column_text(1), st->column_text(2), parse_string_array(st->column_text(3)),
                    st->column_int64(4)});
  }
  return rows;
}
}  // namespace

Result<std::vector<MemoryRow>> BriselStore::get_user_memories(std::string_view user_id) {
  auto st = db_.prepare(
      "SELECT id, user_id, content, tags, updated_at FROM user_memories WHERE user_id = ?1 ORDER BY updated_at DESC");
  if (st) (void)st->bind(1, user_id);
  return read_rows(std::move(st));
}

Result<std::vector<MemoryRow>> BriselStore::get_project_memories(std::string_view repo) {
  auto st = db_.prepare(
      "SELECT id, repo, content, tags, updated_at FROM project_memories WHERE repo = ?1 ORDER BY updated_at DESC");
  if (st) (void)st->bind(1, repo);
  return read_rows(std::move(st));
}

Result<std::vector<MemoryRow>> BriselStore::get_global_memories(const std::optional<std::string>& topic) {
  if (!topic)
    return read_rows(
        db_.prepare("SELECT id, topic, content, tags, updated_at FROM global_memories ORDER BY updated_at DESC"));
  auto st = db_.prepare(
      "SELECT id, topic, content, tags, updated_at FROM global_memories WHERE topic = ?1 ORDER BY updated_at DESC");
  if (st) (void)st->bind(1, *topic);
  return read_rows(std::move(st));
}

}  // namespace brisel::store
