#include "engine/board/publication.hpp"

#include "base/digest.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/board/board_database.hpp"
#include "engine/board/collector_contract.hpp"
#include "engine/board/failures.hpp"
#include "engine/board/maintenance_custody.hpp"
#include "engine/board/materialization.hpp"
#include "engine/board/protocol.hpp"
#include "engine/board/snapshot_receipts.hpp"
#include "engine/board/transport_failures.hpp"
#include "engine/records/codec.hpp"

#include <cstdio>
#include <set>

namespace brisel::board {

namespace {

using base::sqlite::Database;
using records::Value;

constexpr std::size_t kMaxOperations = 100;

base::Error text_error(const base::Error& e) { return board_failure(e.message); }

bool is_i64_nonnegative(const Value& v) {
  return v.type() == Value::Type::unsigned_integer && v.as_u64() <= static_cast<std::uint64_t>(INT64_MAX);
}

struct Waiting {
  std::string id, body, digest, session_id;
};

// What one "session_upsert" contributes: nothing (unchanged) or the operation to publish.
base::Result<std::optional<Value>> session_change(Database& db, const Value& op, const Waiting& snapshot,
                                                  bool readiness_table) {
  Value session = op["session"];
  if (!session["sessionId"].is_string()) return board_failure("Snapshot session ID missing");
  const std::string session_id = session["sessionId"].as_string();
  std::optional<std::string> generation, content_hash, projection;
  {
    auto st = db.prepare("SELECT generation,content_hash,projection_json FROM sources WHERE session_id=?");
    if (!st) return text_error(st.error());
    if (auto r = st->bind_all(session_id); !r) return text_error(r.error());
    auto row = st->step();
    if (!row) return text_error(row.error());
    if (*row) {
      generation = st->column_text(0);
      content_hash = st->column_text(1);
      projection = st->column_text(2);
    }
  }
  if (snapshot.session_id == "daemon:collector") {
    auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM sessions WHERE session_id=? AND connected=1)");
    if (!st) return text_error(st.error());
    if (auto r = st->bind_all(session_id); !r) return text_error(r.error());
    auto row = st->step();
    if (!row) return text_error(row.error());
    if (*row && st->column_int64(0) != 0) return std::optional<Value>();
    if (projection) {
      auto stored = records::parse_value(*projection);
      if (!stored) return board_failure(stored.error().message);
      if ((*stored)["branchBasis"] == Value("selected") && session["branchBasis"] != Value("selected"))
        return std::optional<Value>();
      if (!is_i64_nonnegative((*stored)["projectionAt"])) return board_failure("Prior source observation missing");
      if (!is_i64_nonnegative(session["projectionAt"])) return board_failure("Collector source observation missing");
      if (session["projectionAt"].as_u64() < (*stored)["projectionAt"].as_u64()) return std::optional<Value>();
    }
  }
  if (!session["contentDigest"].is_string()) return board_failure("Native projection BLAKE3 content digest absent");
  const std::string digest = session["contentDigest"].as_string();
  bool readiness = false;
  if (readiness_table) {
    auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM readiness_snapshots WHERE snapshot_id=?)");
    if (!st) return text_error(st.error());
    if (auto r = st->bind_all(snapshot.id); !r) return text_error(r.error());
    auto row = st->step();
    if (!row) return text_error(row.error());
    readiness = *row && st->column_int64(0) != 0;
  }
  if (!readiness && content_hash && *content_hash == digest) return std::optional<Value>();
  auto previous = parse_canonical_u64(generation.value_or("0"));
  if (!previous) return previous.error();
  if (*previous == UINT64_MAX) return board_failure("Source generation exhausted");
  const std::string next = std::to_string(*previous + 1);
  session.set("sourceGeneration", next);
  auto text = canonical_text(session);
  if (!text) return text.error();
  if (!session["lifecycle"].is_string()) return board_failure("Lifecycle absent");
  if (auto r = db.exec("INSERT INTO sources VALUES(?,?,?,?,?) ON CONFLICT(session_id) DO UPDATE SET "
                       "generation=excluded.generation,content_hash=excluded.content_hash,"
                       "projection_json=excluded.projection_json,custody_status=excluded.custody_status",
                       session_id, next, digest, *text, session["lifecycle"].as_string());
      !r)
    return text_error(r.error());
  Value changed = Value::object();
  changed.set("type", "session_upsert");
  changed.set("session", std::move(session));
  return std::optional<Value>(std::move(changed));
}

// A replace-type operation: published only when its publication identity changed.
base::Result<std::optional<Value>> materialization_change(Database& db, const Value& op, const std::string& type) {
  const std::string key = type == "issues_replace" ? "issues" : type == "device_label" ? "label" : "workspaces";
  auto value = canonical_text(op[key]);
  if (!value) return value.error();
  const bool inventory = type == "inventory_replace";
  auto st = inventory ? db.prepare("SELECT json FROM inventory") : db.prepare("SELECT json FROM materialization WHERE name=?");
  if (!st) return text_error(st.error());
  if (!inventory) {
    if (auto r = st->bind_all(type); !r) return text_error(r.error());
  }
  auto row = st->step();
  if (!row) return text_error(row.error());
  if (*row) {
    auto same = same_publication_identity(type, st->column_text(0), *value);
    if (!same) return same.error();
    if (*same) return std::optional<Value>();
  }
  st->reset();
  if (inventory) {
    if (!is_i64_nonnegative(op["observedAt"])) return board_failure("Inventory observedAt absent");
    if (auto r = db.exec("INSERT INTO inventory VALUES(1,?,?) ON CONFLICT(singleton) DO UPDATE SET json=excluded.json,"
                         "observed_at=excluded.observed_at",
                         *value, static_cast<std::int64_t>(op["observedAt"].as_u64()));
        !r)
      return text_error(r.error());
  } else if (auto r = db.exec("INSERT INTO materialization VALUES(?,?) ON CONFLICT(name) DO UPDATE SET json=excluded.json",
                              type, *value);
             !r) {
    return text_error(r.error());
  }
  return std::optional<Value>(op);
}

Value publication_document(const std::string& device_id, const std::string& sequence, const std::string& id,
                           const Value::Array& operations) {
  Value doc = Value::object();
  doc.set("schemaVersion", Value(1));
  doc.set("deviceId", device_id);
  doc.set("sequence", sequence);
  doc.set("publicationId", id);
  doc.set("operations", Value(operations));
  return doc;
}

// Joined operations within one publication's bounds: no session twice, at most 100
// operations, at most 1 MiB of canonical text.
base::Result<bool> within_bounds(const Value::Array& joined, const std::string& device_id, const std::string& sequence,
                                 const std::string& id) {
  if (joined.size() > kMaxOperations) return false;
  std::set<std::string> sessions;
  for (const Value& op : joined) {
    if (op["type"] != Value("session_upsert")) continue;
    const Value& sid = op["session"]["sessionId"];
    if (sid.is_string() && !sessions.insert(sid.as_string()).second) return false;
  }
  auto text = canonical_text(publication_document(device_id, sequence, id, joined));
  if (!text) return text.error();
  return text->size() <= kMaxExactBodyBytes;
}

base::Result<bool> table_exists(Database& db, std::string_view name) {
  auto r = board_table_exists(db, name);
  if (!r) return text_error(r.error());
  return *r;
}

// One waiting snapshot inside the "publication_snapshot" savepoint. Returns false when it
// does not fit the publication any more (its writes undone).
base::Result<bool> take_snapshot(Database& db, const Waiting& snapshot, Value::Array& accumulated,
                                 const std::string& device_id, const std::string& sequence,
                                 const std::string& publication_id, bool readiness_table) {
  auto body = verify_board_body(snapshot.body, snapshot.digest);
  if (!body) return body.error();
  {
    auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM snapshot_receipts WHERE id=?)");
    if (!st) return text_error(st.error());
    if (auto r = st->bind_all(snapshot.id); !r) return text_error(r.error());
    auto row = st->step();
    if (!row) return text_error(row.error());
    if (*row && st->column_int64(0) == 0) {
      st->reset();
      auto meta = db.prepare("SELECT branch_token,revision,created_at FROM snapshots WHERE id=?");
      if (!meta) return text_error(meta.error());
      if (auto r = meta->bind_all(snapshot.id); !r) return text_error(r.error());
      auto m = meta->step();
      if (!m) return text_error(m.error());
      SnapshotReceipt receipt{snapshot.id, snapshot.digest, snapshot.session_id, meta->column_text(0),
                              meta->column_text(1), static_cast<std::int64_t>(snapshot.body.size()),
                              meta->column_int64(2)};
      meta->reset();
      if (auto r = insert_snapshot_receipt(db, receipt, "pending"); !r) return r.error();
    }
  }
  if (auto r = db.exec("SAVEPOINT publication_snapshot"); !r) return text_error(r.error());
  const Value& operations = (*body)["operations"];
  if (!operations.is_array()) return board_failure("Snapshot operations missing");
  if (operations.as_array().empty() || operations.as_array().size() > kMaxOperations)
    return board_failure("Snapshot operation count exceeds publication bounds");
  Value::Array changed;
  for (const Value& op : operations.as_array()) {
    if (auto r = check_collector_operation(op); !r) return r.error();
    const Value& type = op["type"];
    base::Result<std::optional<Value>> change = std::optional<Value>();
    if (type == Value("session_upsert")) {
      change = session_change(db, op, snapshot, readiness_table);
    } else if (type == Value("issues_replace") || type == Value("device_label") || type == Value("inventory_replace")) {
      change = materialization_change(db, op, type.as_string());
    } else {
      return board_failure("Unowned publication operation");
    }
    if (!change) return change.error();
    if (*change) changed.push_back(std::move(**change));
  }
  if (snapshot.session_id == "daemon:collector") {
    std::string ids;
    std::size_t count = 0;
    for (const Value& op : changed) {
      if (op["type"] != Value("session_upsert")) continue;
      if (!op["session"]["sessionId"].is_string()) return board_failure("Collector source ID absent");
      ids += (count++ ? "," : "") + op["session"]["sessionId"].as_string();
    }
    if (count) std::printf("[briseld] Native collector changed %zu source identities: %s\n", count, ids.c_str());
  }
  Value::Array joined = accumulated;
  joined.insert(joined.end(), changed.begin(), changed.end());
  auto fits = within_bounds(joined, device_id, sequence, publication_id);
  if (!fits) return fits.error();
  if (!*fits) {
    (void)db.exec("ROLLBACK TO publication_snapshot");
    (void)db.exec("RELEASE publication_snapshot");
    if (accumulated.empty())
      return board_failure("Complete publication exceeds shared bounds; source/outbox transaction rolled back");
    return false;
  }
  accumulated = std::move(joined);
  if (readiness_table) {
    if (auto r = db.exec("UPDATE connection_readiness SET sequence=? WHERE snapshot_id=? AND sequence IS NULL", sequence,
                         snapshot.id);
        !r)
      return text_error(r.error());
  }
  if (!changed.empty()) {
    if (auto r = db.exec("INSERT INTO publication_members VALUES(?,?)", sequence, snapshot.id); !r)
      return text_error(r.error());
    if (auto r = db.exec("UPDATE snapshot_receipts SET disposition='allocated',publication_sequence=?,acknowledged=0 "
                         "WHERE id=?",
                         sequence, snapshot.id);
        !r)
      return text_error(r.error());
  } else {
    if (auto r = db.exec("UPDATE snapshot_receipts SET disposition='allocation_noop' WHERE id=?", snapshot.id); !r)
      return text_error(r.error());
    if (auto r = db.exec("INSERT OR IGNORE INTO snapshot_retirement VALUES(?)", snapshot.id); !r)
      return text_error(r.error());
  }
  if (auto r = db.exec("UPDATE snapshots SET published=1 WHERE id=?", snapshot.id); !r) return text_error(r.error());
  if (auto r = db.exec("RELEASE publication_snapshot"); !r) return text_error(r.error());
  return true;
}

}  // namespace

base::Result<void> allocate_publication(BoardStore& store) {
  if (store.maintenance_operation && store.ingress_fenced) {
    if (auto r = maintenance_admission_gate(store); !r) return r;
  }
  Database& db = store.db;
  auto tx = db.begin();
  if (!tx) return store_error(tx.error());
  std::vector<Waiting> waiting;
  {
    auto st = db.prepare("SELECT id,body,digest,session_id FROM snapshots WHERE published=0 ORDER BY rowid LIMIT 100");
    if (!st) return store_error(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return store_error(row.error());
      if (!*row) break;
      waiting.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3)});
    }
  }
  if (waiting.empty()) return {};
  std::string device_id, next_sequence;
  {
    auto st = db.prepare("SELECT device_id,next_sequence FROM publisher_state");
    if (!st) return text_error(st.error());
    auto row = st->step();
    if (!row) return text_error(row.error());
    if (!*row) return board_failure("Query returned no rows");
    device_id = st->column_text(0);
    next_sequence = st->column_text(1);
  }
  auto sequence_value = parse_canonical_u64(next_sequence);
  if (!sequence_value) return sequence_value.error();
  if (*sequence_value == UINT64_MAX) return publication_cursor_exhausted();
  const std::string sequence = next_sequence;
  const std::string publication_id = base::Uuid::v4().str();
  auto readiness_table = table_exists(db, "readiness_snapshots");
  if (!readiness_table) return readiness_table.error();
  Value::Array accumulated;
  for (const Waiting& snapshot : waiting) {
    auto taken = take_snapshot(db, snapshot, accumulated, device_id, sequence, publication_id, *readiness_table);
    if (!taken) return taken.error();
    if (!*taken) break;
  }
  if (!accumulated.empty()) {
    auto text = canonical_text(publication_document(device_id, sequence, publication_id, accumulated));
    if (!text) return text.error();
    const std::string digest = exact_body_digest(*text);
    if (auto r = db.exec("INSERT INTO outbox VALUES(?,?,?,?,?,NULL,NULL)", sequence, publication_id, *text, digest,
                         base::time::now_epoch_ms());
        !r)
      return store_error(r.error());
    if (auto r = db.exec("INSERT INTO outbox_digests VALUES(?,?)", sequence, digest); !r) return store_error(r.error());
    if (auto r = db.exec("UPDATE publisher_state SET next_sequence=?", std::to_string(*sequence_value + 1)); !r)
      return store_error(r.error());
  }
  if (auto r = sweep_retired_snapshots(db); !r) return r;
  if (auto r = tx->commit(); !r) return store_error(r.error());
  return {};
}

base::Result<void> apply_publication_ack(BoardStore& store, const Value& ack, const std::string& sequence,
                                         const std::string& publication_id, const std::string& body,
                                         const std::string& digest) {
  if (!ack.is_object() || ack["schemaVersion"] != Value(1) || ack["sequence"] != Value(sequence) ||
      ack["publicationId"] != Value(publication_id) || ack["bodyDigest"] != Value(digest) ||
      ack["exactBody"] != Value(body))
    return board_failure("Publication acknowledgement differs from retained exact head");
  const Value& committed = ack["committedAt"];
  const bool integer = committed.type() == Value::Type::negative_integer ||
                       (committed.type() == Value::Type::unsigned_integer &&
                        committed.as_u64() <= static_cast<std::uint64_t>(INT64_MAX));
  if (!integer) return board_failure("Publication committedAt missing");
  const std::int64_t committed_at = committed.type() == Value::Type::negative_integer
                                        ? committed.as_i64()
                                        : static_cast<std::int64_t>(committed.as_u64());
  auto parsed = records::parse_value(body);
  if (!parsed) return board_failure(parsed.error().message);
  Database& db = store.db;
  auto tx = db.begin();
  if (!tx) return store_error(tx.error());
  {
    auto st = db.prepare("SELECT o.publication_id,o.body,d.digest FROM outbox o JOIN outbox_digests d ON "
                         "d.sequence=o.sequence WHERE o.sequence=?");
    if (!st) return store_error(st.error());
    if (auto r = st->bind_all(sequence); !r) return store_error(r.error());
    auto row = st->step();
    if (!row) return store_error(row.error());
    if (!*row || st->column_text(0) != publication_id || st->column_text(1) != body || st->column_text(2) != digest)
      return board_failure("Publication ACK lacks matching retained outbox identity");
  }
  const Value& operations = (*parsed)["operations"];
  if (!operations.is_array()) return board_failure("Acknowledged operations missing");
  for (const Value& op : operations.as_array()) {
    if (op["type"] != Value("session_upsert")) continue;
    const Value& session = op["session"];
    if (!session["sessionId"].is_string()) return board_failure("Ack source ID missing");
    Value identity = Value::object();
    identity.set("sessionId", session["sessionId"]);
    identity.set("lifecycle", session["lifecycle"]);
    if (session["contentDigest"].is_string())
      identity.set("contentDigest", session["contentDigest"]);
    else
      identity.set("contentSha256", session["contentSha256"]);
    auto text = canonical_text(identity);
    if (!text) return text.error();
    if (auto r = db.exec("INSERT INTO acknowledged_sources VALUES(?,?) ON CONFLICT(session_id) DO UPDATE SET "
                         "identity_json=excluded.identity_json",
                         session["sessionId"].as_string(), *text);
        !r)
      return store_error(r.error());
  }
  auto readiness = table_exists(db, "connection_readiness");
  if (!readiness) return readiness.error();
  if (*readiness) {
    if (auto r = db.exec("UPDATE connection_readiness SET acknowledged=1 WHERE sequence=?", sequence); !r)
      return store_error(r.error());
  }
  if (auto r = db.exec("UPDATE publisher_state SET last_ack=?,last_publish_at=?", sequence, committed_at); !r)
    return store_error(r.error());
  if (auto r = db.exec("INSERT OR IGNORE INTO snapshot_retirement SELECT snapshot_id FROM publication_members WHERE "
                       "sequence=?",
                       sequence);
      !r)
    return store_error(r.error());
  if (auto r = db.exec("UPDATE snapshot_receipts SET disposition='cloud_acknowledged',acknowledged=1 WHERE "
                       "disposition='allocated' AND id IN (SELECT snapshot_id FROM publication_members WHERE sequence=?)",
                       sequence);
      !r)
    return store_error(r.error());
  if (auto r = db.exec("DELETE FROM outbox WHERE sequence=?", sequence); !r) return store_error(r.error());
  if (auto r = sweep_retired_snapshots(db); !r) return r;
  if (auto r = tx->commit(); !r) return store_error(r.error());
  return {};
}

base::Result<void> reconcile_legacy_terminal_custody(BoardStore& store) {
  Database& db = store.db;
  auto tx = db.begin();
  if (!tx) return store_error(tx.error());
  struct Legacy {
    SnapshotReceipt receipt;
    std::string body;
  };
  std::vector<Legacy> legacy;
  {
    auto st = db.prepare(
        "SELECT s.id,s.session_id,s.branch_token,s.revision,s.body,s.digest,s.created_at FROM snapshots s WHERE "
        "s.published=1 AND NOT EXISTS(SELECT 1 FROM outbox) AND NOT EXISTS(SELECT 1 FROM snapshot_receipts r WHERE "
        "r.id=s.id) AND NOT EXISTS(SELECT 1 FROM connection_readiness c WHERE c.snapshot_id=s.id) ORDER BY s.rowid "
        "LIMIT 100");
    if (!st) return store_error(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return store_error(row.error());
      if (!*row) break;
      std::string body = st->column_text(4);
      legacy.push_back({{st->column_text(0), st->column_text(5), st->column_text(1), st->column_text(2),
                         st->column_text(3), static_cast<std::int64_t>(body.size()), st->column_int64(6)},
                        std::move(body)});
    }
  }
  for (const Legacy& l : legacy) {
    auto body = verify_board_body(l.body, l.receipt.digest);
    if (!body) return body.error();
    const Value& operations = (*body)["operations"];
    if (!operations.is_array()) return board_failure("Snapshot operations absent");
    if (operations.as_array().empty() || operations.as_array().size() > kMaxOperations)
      return board_failure("Snapshot operation bounds invalid");
    for (const Value& op : operations.as_array())
      if (auto r = check_collector_operation(op); !r) return r;
    if (auto r = insert_snapshot_receipt(db, l.receipt, "legacy_terminal_custody"); !r) return r;
    if (auto r = db.exec("INSERT OR IGNORE INTO snapshot_retirement VALUES(?)", l.receipt.id); !r)
      return store_error(r.error());
  }
  if (auto r = sweep_retired_snapshots(db); !r) return r;
  if (auto r = tx->commit(); !r) return store_error(r.error());
  return {};
}

base::Result<std::optional<OutboxHead>> next_publication_for_cloud(BoardStore& store) {
  if (auto r = allocate_publication(store); !r) return r.error();
  Database& db = store.db;
  OutboxHead head;
  {
    auto st = db.prepare("SELECT o.sequence,o.publication_id,o.body,d.digest FROM outbox o JOIN outbox_digests d ON "
                         "d.sequence=o.sequence ORDER BY length(o.sequence),o.sequence LIMIT 1");
    if (!st) return text_error(st.error());
    auto row = st->step();
    if (!row) return text_error(row.error());
    if (!*row) return std::optional<OutboxHead>();
    head = {st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3), false};
  }
  {
    auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM snapshots WHERE published=0),(SELECT last_ack FROM publisher_state)");
    if (!st) return text_error(st.error());
    auto row = st->step();
    if (!row) return text_error(row.error());
    head.more_waiting = st->column_int64(0) != 0;
    auto last_ack = parse_canonical_u64(st->is_null(1) ? std::string() : st->column_text(1));
    if (!last_ack) return last_ack.error();
    if (*last_ack == UINT64_MAX) return publication_cursor_exhausted();
    if (head.sequence != std::to_string(*last_ack + 1)) return board_failure("Publication head cursor mismatch; no reset");
  }
  if (auto r = verify_board_body(head.body, head.digest); !r) return r.error();
  if (auto r = db.exec("UPDATE outbox SET last_attempt_at=? WHERE sequence=?", base::time::now_epoch_ms(), head.sequence);
      !r)
    return text_error(r.error());
  return std::optional<OutboxHead>(std::move(head));
}

base::Result<void> record_publication_answer(BoardStore& store, const OutboxHead& head,
                                             const std::variant<Value, std::string>& answer) {
  if (const auto* failure = std::get_if<std::string>(&answer)) {
    if (auto r = store.db.exec("UPDATE outbox SET last_error=? WHERE sequence=?", *failure, head.sequence); !r)
      return text_error(r.error());
    return board_failure(*failure);
  }
  return apply_publication_ack(store, std::get<Value>(answer), head.sequence, head.publication_id, head.body,
                               head.digest);
}

}  // namespace brisel::board
