#include "engine/store/memory_edits.hpp"
#include "engine/store/replication.hpp"

#include "engine/records/skill_records.hpp"
#include "engine/store/white_space.hpp"

#include <cstdlib>

namespace brisel::store {

namespace {

// "user" -> brisel://user/<BRISEL_USER|USER|default>; "memory" and "global" ->
// brisel://memory/global; any other text unchanged.
std::string expand_memory_target_alias(std::string_view target) {
  if (target == "user") {
    const char* user = std::getenv("BRISEL_USER");
    if (!user || !*user) user = std::getenv("USER");
    return "brisel://user/" + std::string(user && *user ? user : "default");
  }
  if (target == "memory" || target == "global") return "brisel://memory/global";
  return std::string(target);
}

// Table names cannot be bound, so every collection has its own literal statements.
struct EditSql {
  base::sqlite::Sql exists;     // ?1 id, ?2 key
  base::sqlite::Sql duplicate;  // ?1 key, ?2 content, ?3 id
  base::sqlite::Sql matching;   // ?1 key, ?2 match text
};
const EditSql& edit_sql(MemoryTable table) {
  static const EditSql kUser{"SELECT EXISTS(SELECT 1 FROM user_memories WHERE id = ?1 AND user_id = ?2)",
                             "SELECT id FROM user_memories WHERE user_id = ?1 AND content = ?2 AND id <> ?3",
                             "SELECT id FROM user_memories WHERE user_id = ?1 AND instr(content, ?2) > 0 LIMIT 2"};
  static const EditSql kProject{"SELECT EXISTS(SELECT 1 FROM project_memories WHERE id = ?1 AND repo = ?2)",
                                "SELECT id FROM project_memories WHERE repo = ?1 AND content = ?2 AND id <> ?3",
                                "SELECT id FROM project_memories WHERE repo = ?1 AND instr(content, ?2) > 0 LIMIT 2"};
  static const EditSql kGlobal{"SELECT EXISTS(SELECT 1 FROM global_memories WHERE id = ?1 AND topic = ?2)",
                               "SELECT id FROM global_memories WHERE topic = ?1 AND content = ?2 AND id <> ?3",
                               "SELECT id FROM global_memories WHERE topic = ?1 AND instr(content, ?2) > 0 LIMIT 2"};
  switch (table) {
    case MemoryTable::user: return kUser;
    case MemoryTable::project: return kProject;
    case MemoryTable::global: break;
  }
  return kGlobal;
}

// The edit of a known row: duplicate check, change, commit, re-embed.
Result<bool> change_row(BriselStore& store, base::sqlite::Transaction& tx, std::string_view uri,
                        const ExactMemoryUri& exact, int64_t id,
                        const std::optional<std::string>& replacement, std::string_view actor) {
  std::optional<std::string> change = replacement;
  if (replacement) {
    auto taken = other_memory_holds(store, exact, id, *replacement);
    if (!taken) return taken.error();
    if (*taken) change.reset();  // the text already exists under this key: drop this copy
  }
  if (auto r = store.mutate_memory_id_in_tx(uri, id, change, actor); !r) return r.error();
  if (auto r = tx.commit(); !r) return database_error(r.error());
  if (change) refresh_memory_vector(store, *change);
  return true;
}

Result<bool> edit_by_id(BriselStore& store, std::string_view target, int64_t id,
                        const std::optional<std::string>& replacement, std::string_view actor) {
  if (replacement && trim_white_space(*replacement).empty()) return message_error("Replacement cannot be empty");
  if (id <= 0) return message_error("Memory ID must be positive");
  const std::string uri = expand_memory_target_alias(target);
  auto exact = parse_exact_memory_uri(uri);
  if (!exact) return exact.error();
  // The write lock is held from before the first read; the edit rolls back unless committed.
  auto tx = store.db().begin();
  if (!tx) return database_error(tx.error());
  auto st = store.db().prepare(edit_sql(exact->table).exists);
  if (!st) return database_error(st.error());
  if (auto r = st->bind_all(id, exact->key); !r) return database_error(r.error());
  auto row = st->step();
  if (!row) return database_error(row.error());
  if (!*row || st->column_int64(0) == 0) return false;
  return change_row(store, *tx, uri, *exact, id, replacement, actor);
}

Result<bool> edit_by_match(BriselStore& store, std::string_view target, std::string_view match,
                           const std::optional<std::string>& replacement, std::string_view actor) {
  if (replacement && trim_white_space(*replacement).empty()) return message_error("Replacement cannot be empty");
  if (trim_white_space(match).empty()) return message_error("Match text cannot be empty");
  const std::string uri = expand_memory_target_alias(target);
  if (uri.rfind("brisel://", 0) != 0)
    return message_error("URI error: Invalid scheme: expected 'brisel://', found '" + uri + "'");
  auto exact = parse_exact_memory_uri(uri);
  if (!exact) return message_error("Expected a memory URI");
  // The write lock is held from before the first read; the edit rolls back unless committed.
  auto tx = store.db().begin();
  if (!tx) return database_error(tx.error());
  auto st = store.db().prepare(edit_sql(exact->table).matching);
  if (!st) return database_error(st.error());
  if (auto r = st->bind_all(exact->key, match); !r) return database_error(r.error());
  std::vector<int64_t> ids;
  while (true) {
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) break;
    ids.push_back(st->column_int64(0));
  }
  if (ids.size() > 1) return message_error("Ambiguous match: supply id or text identifying one memory");
  if (ids.empty()) return false;
  return change_row(store, *tx, uri, *exact, ids.front(), replacement, actor);
}

}  // namespace

Result<std::string> check_exact_team_scope(std::string_view scope) {
  const size_t colon = scope.find(':');
  if (colon == std::string_view::npos) return message_error("scope must be kind:id");
  if (scope.substr(0, colon) != "team") return message_error("memory replication requires an exact team scope");
  if (!records::check_team_id(scope.substr(colon + 1)).empty()) return message_error("invalid team identifier");
  return std::string(scope);
}

Result<bool> other_memory_holds(BriselStore& store, const ExactMemoryUri& exact, int64_t id,
                                std::string_view content) {
  auto st = store.db().prepare(edit_sql(exact.table).duplicate);
  if (!st) return database_error(st.error());
  if (auto r = st->bind_all(exact.key, content, id); !r) return database_error(r.error());
  auto row = st->step();
  if (!row) return database_error(row.error());
  return *row;
}

Result<bool> replace_memory_by_id(BriselStore& store, std::string_view target, int64_t id,
                                  std::string_view replacement, std::string_view actor) {
  return edit_by_id(store, target, id, std::string(replacement), actor);
}
Result<bool> remove_memory_by_id(BriselStore& store, std::string_view target, int64_t id,
                                 std::string_view actor) {
  return edit_by_id(store, target, id, std::nullopt, actor);
}
Result<bool> replace_memory(BriselStore& store, std::string_view target, std::string_view match,
                            std::string_view replacement, std::string_view actor) {
  return edit_by_match(store, target, match, std::string(replacement), actor);
}
Result<bool> remove_memory(BriselStore& store, std::string_view target, std::string_view match,
                           std::string_view actor) {
  return edit_by_match(store, target, match, std::nullopt, actor);
}

// ---- replication floors ----

Result<int64_t> ensure_memory_scope(BriselStore& store, std::string_view scope) {
  auto exact = check_exact_team_scope(scope);
  if (!exact) return exact.error();
  auto& db = store.db();
  // A concurrent creator is tolerated: the insert does nothing and the read sees its row.
  if (auto r = db.exec("INSERT INTO memory_replication_scopes VALUES(?1,(SELECT COALESCE(MAX(id),0) FROM events)) "
                       "ON CONFLICT(scope) DO NOTHING",
                       *exact);
      !r)
    return database_error(r.error());
  auto st = db.prepare("SELECT replication_floor FROM memory_replication_scopes WHERE scope=?1");
  if (!st) return database_error(st.error());
  if (auto r = st->bind_all(*exact); !r) return database_error(r.error());
  auto row = st->step();
  if (!row) return database_error(row.error());
  if (!*row) return database_error("no row for scope " + *exact);
  return st->column_int64(0);
}

Result<void> set_memory_replication_floor(BriselStore& store, std::string_view scope, int64_t floor) {
  auto exact = check_exact_team_scope(scope);
  if (!exact) return exact.error();
  if (floor < 0) return message_error("replication floor cannot be negative");
  auto& db = store.db();
  if (auto r = db.exec("INSERT INTO memory_replication_scopes VALUES(?1,?2) ON CONFLICT(scope) DO UPDATE SET "
                       "replication_floor=excluded.replication_floor",
                       *exact, floor);
      !r)
    return database_error(r.error());
  if (auto r = db.exec("INSERT INTO memory_replication_events SELECT ?1,l.event_row FROM "
                       "memory_replication_local_events l JOIN events e ON e.id=l.event_row JOIN "
                       "memory_replication_state s ON s.entity=json_extract(e.payload,'$.entity') WHERE "
                       "l.event_row>(SELECT replication_floor FROM memory_replication_scopes WHERE scope=?1) AND "
                       "(s.source_scope IS NULL OR s.source_scope=?1) ON CONFLICT DO NOTHING",
                       *exact);
      !r)
    return database_error(r.error());
  return {};
}

}  // namespace brisel::store
