#include "engine/store/memory_apply.hpp"

#include "base/time.hpp"
#include "engine/records/codec.hpp"
#include "engine/store/brisel_uri.hpp"
#include "engine/store/replication.hpp"

#include <cctype>
#include <climits>
#include <iostream>

namespace brisel::store {

namespace {

using records::EventRecord;
using records::Mutation;

// Inside this file a failure is thrown and caught once at the entry point, so one page's
// many steps read as a straight sequence and any failure leaves the caller's
// transaction to roll back.
struct Failure {
  Error error;
};
[[noreturn]] void fail(Error e) { throw Failure{std::move(e)}; }
[[noreturn]] void fail(std::string_view message) { fail(message_error(message)); }
template <typename T>
T take(base::Result<T> r) {
  if (!r) fail(database_error(r.error()));
  return std::move(*r);
}
void run(base::Result<void> r) {
  if (!r) fail(database_error(r.error()));
}
template <typename T>
T take_store(Result<T> r) {
  if (!r) fail(r.error());
  return std::move(*r);
}

int64_t micros_now() { return base::time::now_epoch_ms() * 1000; }

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

bool exists(base::sqlite::Statement st) { return take(st.step()) && st.column_int64(0) != 0; }


// The memory table statements, by table (topic for global memories, repo for projects).
struct TableSql {
  base::sqlite::Sql read, remove, upsert, sleep_owned, sleep_dirty;
};
const TableSql& sql_for(MemoryTable t) {
  static const TableSql kGlobal{
      "SELECT content,updated_at FROM global_memories WHERE topic=?1",
      "DELETE FROM global_memories WHERE topic=?1 AND content=?2",
      "INSERT INTO global_memories(topic,content,tags,updated_at) VALUES(?1,?2,?3,?4) ON CONFLICT(topic,content) DO "
      "UPDATE SET tags=excluded.tags,updated_at=excluded.updated_at",
      "DELETE FROM memory_sleep_owned WHERE uri=?1 AND row_id IN (SELECT id FROM global_memories WHERE topic=?2 AND "
      "content=?3)",
      "DELETE FROM memory_sleep_dirty WHERE uri=?1 AND row_id IN (SELECT id FROM global_memories WHERE topic=?2 AND "
      "content=?3)"};
  static const TableSql kProject{
      "SELECT content,updated_at FROM project_memories WHERE repo=?1",
      "DELETE FROM project_memories WHERE repo=?1 AND content=?2",
      "INSERT INTO project_memories(repo,content,tags,updated_at) VALUES(?1,?2,?3,?4) ON CONFLICT(repo,content) DO "
      "UPDATE SET tags=excluded.tags,updated_at=excluded.updated_at",
      "DELETE FROM memory_sleep_owned WHERE uri=?1 AND row_id IN (SELECT id FROM project_memories WHERE repo=?2 AND "
      "content=?3)",
      "DELETE FROM memory_sleep_dirty WHERE uri=?1 AND row_id IN (SELECT id FROM project_memories WHERE repo=?2 AND "
      "content=?3)"};
  return t == MemoryTable::project ? kProject : kGlobal;
}

// The exact memory collection of a replicated URI (global or project), if it is one.
std::optional<ExactMemoryUri> replicated_memory(std::string_view uri) {
  auto exact = parse_exact_memory_uri(uri);
  if (!exact || exact->table == MemoryTable::user) return std::nullopt;
  return *exact;
}

void clear_sleep_marks(base::sqlite::Database& db, std::string_view uri, const std::optional<std::string>& content) {
  if (!content) return;
  auto exact = replicated_memory(uri);
  if (!exact) return;
  const TableSql& sql = sql_for(exact->table);
  run(db.exec(sql.sleep_owned, uri, exact->key, *content));
  run(db.exec(sql.sleep_dirty, uri, exact->key, *content));
}

std::string tags_json(const std::vector<std::string>& tags) {
  records::Value::Array a;
  for (const auto& t : tags) a.emplace_back(t);
  return records::to_text(records::Value(std::move(a)));
}

// One line of plain text of at most `limit` characters.
std::string plain_line(std::string_view text, size_t limit) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size() && chars < limit;) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (b < 0x20 || b == 0x7f) {
      if (!out.empty() && out.back() != ' ') {
        out += ' ';
        ++chars;
      }
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
    ++chars;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void register_local_copy(base::sqlite::Database& db, const EventRecord& event, const Mutation& m) {
  auto known = take(db.prepare("SELECT EXISTS(SELECT 1 FROM memory_replication_state WHERE entity=?1)"));
  run(known.bind_all(m.entity));
  if (exists(std::move(known))) return;
  auto exact = replicated_memory(event.uri);
  if (!exact) return;
  auto rows = take(db.prepare(sql_for(exact->table).read));
  run(rows.bind_all(exact->key));
  while (take(rows.step())) {
    const std::string content = rows.column_text(0);
    if (entity_digest(event.uri, content) != m.entity) continue;
    run(db.exec("INSERT INTO memory_replication_state VALUES(?1,?2,?3,?4,'',0,NULL) ON CONFLICT DO NOTHING", m.entity,
                event.uri, content, seconds_to_micros_saturating(rows.column_int64(1))));
    return;
  }
}

// True when the event is new here; false when this scope already holds it.
bool check_known_event(base::sqlite::Database& db, std::string_view scope, const EventRecord& e) {
  auto st = take(db.prepare(
      "SELECT uri,action,payload,timestamp,origin_device,signature,id FROM events WHERE event_id=?1"));
  run(st.bind_all(e.event_id));
  if (!take(st.step())) return true;
  const bool same = st.column_text(0) == e.uri && st.column_text(1) == e.action && st.column_text(2) == e.payload &&
                    st.column_int64(3) == e.timestamp && st.column_text(4) == e.origin_device &&
                    st.column_text(5) == e.signature;
  if (!same) fail("event ID collision");
  auto member = take(db.prepare(
      "SELECT EXISTS(SELECT 1 FROM memory_replication_events WHERE scope=?1 AND event_row=?2)"));
  run(member.bind_all(scope, st.column_int64(6)));
  if (exists(std::move(member))) return false;
  fail("event already belongs to another scope or local-only history");
}

void materialize(base::sqlite::Database& db, const EventRecord& e, const Mutation& m,
                 const std::optional<std::string>& prior) {
  if (prior) clear_sleep_marks(db, e.uri, prior);
  const int64_t seconds = e.timestamp / 1'000'000;
  auto parsed = parse_brisel_uri(e.uri);
  if (auto* err = std::get_if<UriError>(&parsed)) fail(message_error("URI error: " + err->message));
  const BriselUri& uri = std::get<BriselUri>(parsed);
  if (uri.kind == BriselUri::Kind::memory || uri.kind == BriselUri::Kind::project) {
    const MemoryTable table = uri.kind == BriselUri::Kind::memory ? MemoryTable::global : MemoryTable::project;
    const TableSql& sql = sql_for(table);
    if (prior) {
      auto other = take(db.prepare("SELECT EXISTS(SELECT 1 FROM memory_replication_state WHERE uri=?1 AND content=?2 "
                                   "AND deleted=0 AND entity<>?3)"));
      run(other.bind_all(e.uri, *prior, m.entity));
      if (!exists(std::move(other))) run(db.exec(sql.remove, uri.first, *prior));
    }
    if (m.content) run(db.exec(sql.upsert, uri.first, *m.content, tags_json(m.tags), seconds));
  } else if (uri.kind == BriselUri::Kind::vault) {
    run(db.exec("INSERT INTO vault_notes(category,slug,title,content_md,frontmatter_json,updated_at) "
                "VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(category,slug) DO UPDATE SET title=excluded.title,"
                "content_md=excluded.content_md,frontmatter_json=excluded.frontmatter_json,"
                "updated_at=excluded.updated_at",
                uri.first, uri.second, plain_line(m.title.value_or(""), 200), m.content.value_or(""),
                m.frontmatter.value_or("null"), seconds));
  } else {
    fail("not a shared memory");
  }
  clear_sleep_marks(db, e.uri, m.content);
}

}  // namespace

Result<Mutation> validate_event(const EventRecord& event, int64_t now_micros) {
  if (!shared_uri(event.uri)) return message_error("excluded or oversized memory event");
  EventRecord bare = event;
  bare.author.reset();
  if (records::encode_text(bare).size() > kMaxEventBytes) return message_error("excluded or oversized memory event");
  auto parsed = records::decode_text<Mutation>(event.payload);
  if (!parsed) return serialization_error(parsed.error().message);
  const Mutation& m = *parsed;
  bool hex = m.entity.size() == 64;
  for (char c : m.entity) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (m.replication_version != 1 || !hex) return message_error("invalid canonical memory mutation");
  if (event.timestamp < 0 || event.origin_device.empty() ||
      event.timestamp > (now_micros > INT64_MAX - kMaxEventLeadMicros ? INT64_MAX : now_micros + kMaxEventLeadMicros))
    return message_error("invalid canonical memory mutation");
  if (compute_event_id(event.uri, event.action, event.payload, event.timestamp, event.origin_device) !=
          event.event_id ||
      event.signature != "local-assertion")
    return message_error("invalid event digest or unsupported event signature");
  auto uri_r = parse_brisel_uri(event.uri);
  if (auto* err = std::get_if<UriError>(&uri_r)) return message_error("URI error: " + err->message);
  const BriselUri& uri = std::get<BriselUri>(uri_r);
  // "." and ".." never arrive from a peer: such a topic or repo could name another row's
  // path wherever it is written out.
  if (has_dot_segment(uri) && uri.kind != BriselUri::Kind::vault) return message_error("unsafe memory path");
  if (uri.kind == BriselUri::Kind::vault) {
    for (const std::string* part : {&uri.first, &uri.second})
      if (*part == "." || *part == ".." || part->find('/') != std::string::npos ||
          part->find('\\') != std::string::npos)
        return message_error("unsafe vault path");
    if (event.action != "note_write" || !m.content || !m.title || !m.frontmatter ||
        m.entity != entity_digest(event.uri, "note"))
      return message_error("invalid note mutation");
    if (auto fm = records::decode_text<records::Value>(*m.frontmatter); !fm) return serialization_error(fm.error().message);
  } else {
    const bool remove_ok = event.action == "remove" && !m.content && !m.title && !m.frontmatter;
    const bool write_ok = (event.action == "replace" || event.action == "remember") && m.content && !blank(*m.content) &&
                          !m.title && !m.frontmatter;
    if (!remove_ok && !write_ok) return message_error("invalid memory action/content");
  }
  return *parsed;
}

Result<int64_t> apply_memory_page(base::sqlite::Database& db, std::string_view scope,
                                  const std::vector<EventRecord>& events, MemoryAuthorVerifier* verifier,
                                  std::ostream& refusals) {
  try {
    if (events.size() > kMaxBatchEvents || records::encode_text(events).size() > kMaxBatchBytes)
      fail("memory batch exceeds bounds");
    if (events.empty()) return int64_t{0};
    const int64_t now = micros_now();
    int64_t applied = 0;
    for (const auto& event : events) {
      const Mutation m = take_store(validate_event(event, now));
      // Every replicated change names a verified author; anything else is refused alone.
      std::variant<VerifiedAuthor, std::string> author = std::string("memory event has no verifiable author");
      if (event.author && verifier) author = verifier->verify(scope, event, now / 1'000'000);
      if (auto* refusal = std::get_if<std::string>(&author)) {
        refusals << "[brisel-memory] refused event " << event.event_id << " for " << scope << ": " << *refusal << "\n";
        continue;
      }
      register_local_copy(db, event, m);
      if (!check_known_event(db, scope, event)) continue;

      std::optional<std::string> prior;
      {
        auto st = take(db.prepare("SELECT content FROM memory_replication_state WHERE entity=?1"));
        run(st.bind_all(m.entity));
        if (take(st.step())) prior = st.column_optional_text(0);
      }
      run(db.exec("INSERT INTO events(event_id,uri,action,payload,timestamp,origin_device,signature) "
                  "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                  event.event_id, event.uri, event.action, event.payload, event.timestamp, event.origin_device,
                  event.signature));
      run(db.exec("INSERT INTO memory_replication_events VALUES(?1,?2)", scope, db.last_insert_rowid()));
      const auto& verified = std::get<VerifiedAuthor>(author);
      run(db.exec("INSERT OR IGNORE INTO memory_event_authors VALUES(?1,?2,?3,?4,?5)", event.event_id, scope,
                  records::encode_text(*event.author), verified.author_user, verified.author_device));
      const bool wins = take_store(track_replication_state(db, event.uri, event.timestamp, event.event_id, m.entity,
                                                           m.content, std::string(scope)));
      if (wins) materialize(db, event, m, prior);
      ++applied;
    }
    return applied;
  } catch (const Failure& f) {
    return f.error;
  }
}

Result<records::MemoryBatch> memory_batch(BriselStore& store, std::string_view scope, int64_t cursor, int64_t limit) {
  if (auto r = check_exact_team_scope(scope); !r) return r.error();
  if (cursor < 0) return message_error("negative replication cursor");
  auto& db = store.db();
  records::MemoryBatch batch;
  {
    auto st = db.prepare("SELECT replication_floor FROM memory_replication_scopes WHERE scope=?1");
    if (!st) return database_error(st.error());
    (void)st->bind_all(scope);
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (*row) batch.floor = st->column_int64(0);
  }
  auto st = db.prepare(
      "SELECT e.id,e.event_id,e.uri,e.action,e.payload,e.timestamp,e.origin_device,e.signature,a.author FROM "
      "memory_replication_events m JOIN events e ON e.id=m.event_row LEFT JOIN memory_event_authors a ON "
      "a.event_id=e.event_id AND a.scope=m.scope WHERE m.scope=?1 AND m.event_row>?2 ORDER BY m.event_row LIMIT ?3");
  if (!st) return database_error(st.error());
  if (auto r = st->bind_all(scope, std::max(cursor, batch.floor), limit + 1); !r) return database_error(r.error());
  batch.next_cursor = std::max(cursor, batch.floor);
  for (;;) {
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) break;
    if (static_cast<int64_t>(batch.events.size()) == limit) {
      batch.has_more = true;
      break;
    }
    EventRecord e{st->column_int64(0), st->column_text(1), st->column_text(2), st->column_text(3),
                  st->column_text(4),  st->column_int64(5), st->column_text(6), st->column_text(7), std::nullopt};
    if (auto author = st->column_optional_text(8)) {
      auto decoded = records::decode_text<records::EventAuthor>(*author);
      if (!decoded) return serialization_error(decoded.error().message);
      e.author = std::move(*decoded);
    }
    batch.next_cursor = e.id;
    batch.events.push_back(std::move(e));
  }
  return batch;
}

namespace {

// Mirrors committed vault notes to their files; a mirror that fails is reported only.
void mirror_notes(BriselStore& store, const std::vector<EventRecord>& events) {
  for (const auto& e : events) {
    auto parsed = parse_brisel_uri(e.uri);
    const auto* uri = std::get_if<BriselUri>(&parsed);
    if (!uri || uri->kind != BriselUri::Kind::vault || has_dot_segment(*uri)) continue;
    auto note = store.get_note(uri->first, uri->second);
    if (!note || !*note) continue;
    if (auto r = store.mirror_note_file(**note); !r)
      std::cerr << "[brisel-memory] received note committed; vault mirror failed: " << r.error().message << "\n";
  }
}

}  // namespace

Result<int64_t> apply_memory_events(BriselStore& store, std::string_view scope, const std::vector<EventRecord>& events,
                                    MemoryAuthorVerifier* verifier) {
  if (auto r = check_exact_team_scope(scope); !r) return r.error();
  auto tx = store.db().begin();
  if (!tx) return database_error(tx.error());
  auto applied = apply_memory_page(store.db(), scope, events, verifier, std::cerr);
  if (!applied) return applied.error();
  if (auto r = tx->commit(); !r) return database_error(r.error());
  mirror_notes(store, events);
  return applied;
}

Result<int64_t> receive_memory_batch(BriselStore& store, std::string_view peer, std::string_view scope,
                                     const records::MemoryBatch& batch, MemoryAuthorVerifier* verifier) {
  if (auto r = check_exact_team_scope(scope); !r) return r.error();
  auto& db = store.db();
  auto tx = db.begin();
  if (!tx) return database_error(tx.error());
  int64_t cursor = 0;
  {
    auto st = db.prepare("SELECT cursor FROM memory_replication_cursors WHERE peer=?1 AND scope=?2");
    if (!st) return database_error(st.error());
    (void)st->bind_all(peer, scope);
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (*row) cursor = st->column_int64(0);
  }
  const int64_t lower = std::max(cursor, batch.floor);
  if (batch.floor < 0 || batch.next_cursor < lower || (batch.has_more && batch.events.empty()))
    return message_error("invalid scoped batch cursor");
  int64_t previous = lower;
  for (const auto& e : batch.events) {
    if (e.id <= previous || e.id > batch.next_cursor) return message_error("batch events not in cursor order");
    previous = e.id;
  }
  auto applied = apply_memory_page(db, scope, batch.events, verifier, std::cerr);
  if (!applied) return applied.error();
  if (auto r = db.exec("INSERT INTO memory_replication_cursors VALUES(?1,?2,?3) ON CONFLICT(peer,scope) DO UPDATE SET "
                       "cursor=excluded.cursor",
                       peer, scope, batch.next_cursor);
      !r)
    return database_error(r.error());
  if (auto r = tx->commit(); !r) return database_error(r.error());
  mirror_notes(store, batch.events);
  return applied;
}

}  // namespace brisel::store
