#include "engine/board/producer_custody.hpp"

#include "base/time.hpp"
#include "engine/board/board_database.hpp"
#include "engine/board/collector_contract.hpp"
#include "engine/board/failures.hpp"
#include "engine/board/maintenance_custody.hpp"
#include "engine/board/materialization.hpp"
#include "engine/board/protocol.hpp"
#include "engine/board/snapshot_receipts.hpp"
#include "engine/board/transport_failures.hpp"
#include "engine/records/codec.hpp"

namespace brisel::board {

namespace {

using base::sqlite::Database;
using records::Value;

base::Error text_error(const base::Error& e) { return board_failure(e.message); }

std::string continuity_failure(std::string message) {
  return board_operation_failure_json("producer_register", "producer_source_continuity_unproven", "configuration",
                                      std::move(message));
}

// The newest waiting snapshot's digest of the session, else the published one.
base::Result<std::optional<std::string>> reference_session_digest(Database& db, const std::string& session_id) {
  {
    auto st = db.prepare(
        "SELECT json_extract(o.value,'$.session.contentDigest') FROM snapshots s,json_each(s.body,'$.operations') o "
        "WHERE s.published=0 AND json_extract(o.value,'$.type')='session_upsert' AND "
        "json_extract(o.value,'$.session.sessionId')=? ORDER BY s.rowid DESC LIMIT 1");
    if (!st) return store_error(st.error());
    if (auto r = st->bind_all(session_id); !r) return store_error(r.error());
    auto row = st->step();
    if (!row) return store_error(row.error());
    if (*row) return st->column_optional_text(0);
  }
  auto st = db.prepare("SELECT content_hash FROM sources WHERE session_id=?");
  if (!st) return store_error(st.error());
  if (auto r = st->bind_all(session_id); !r) return store_error(r.error());
  auto row = st->step();
  if (!row) return store_error(row.error());
  if (*row) return std::optional<std::string>(st->column_text(0));
  return std::optional<std::string>();
}

// The checks and writes of one snapshot, inside the caller's savepoint.
base::Result<bool> store_snapshot_steps(BoardStore& store, const std::string& id, const std::string& session,
                                        const std::string& branch, const std::string& revision,
                                        const std::string& body, const std::string& digest) {
  Database& db = store.db;
  auto parsed = verify_board_body(body, digest);
  if (!parsed) return parsed.error();
  const Value* operations = parsed->is_object() ? parsed->find("operations") : nullptr;
  if (!operations || !operations->is_array()) return board_failure("Snapshot operations absent");
  if (operations->as_array().empty() || operations->as_array().size() > 100)
    return board_failure("Snapshot operation bounds invalid");
  for (const Value& op : operations->as_array())
    if (auto r = check_collector_operation(op); !r) return r.error();
  const auto length = static_cast<std::int64_t>(body.size());
  {
    auto st = db.prepare("SELECT digest,session_id,branch_token,revision,bytes_length FROM snapshot_receipts WHERE id=?");
    if (!st) return store_error(st.error());
    if (auto r = st->bind_all(id); !r) return store_error(r.error());
    auto row = st->step();
    if (!row) return store_error(row.error());
    if (*row) {
      if (st->column_text(0) != digest || st->column_text(1) != session || st->column_text(2) != branch ||
          st->column_text(3) != revision || st->column_int64(4) != length)
        return board_failure("Snapshot ID reused with changed bytes or binding");
      st->reset();
      auto waiting = db.prepare("SELECT EXISTS(SELECT 1 FROM snapshots WHERE id=? AND published=0)");
      if (!waiting) return store_error(waiting.error());
      if (auto r = waiting->bind_all(id); !r) return store_error(r.error());
      auto w = waiting->step();
      if (!w) return store_error(w.error());
      return *w && waiting->column_int64(0) != 0;
    }
  }
  {
    auto st = db.prepare("SELECT body,digest,session_id,branch_token,revision,published FROM snapshots WHERE id=?");
    if (!st) return store_error(st.error());
    if (auto r = st->bind_all(id); !r) return store_error(r.error());
    auto row = st->step();
    if (!row) return store_error(row.error());
    if (*row) {
      if (st->column_text(0) != body || st->column_text(1) != digest || st->column_text(2) != session ||
          st->column_text(3) != branch || st->column_text(4) != revision)
        return board_failure("Snapshot ID reused with changed bytes or binding");
      return st->column_int64(5) == 0;
    }
  }
  bool changed = false;
  for (const Value& op : operations->as_array()) {
    if (op["type"] == Value("session_upsert")) {
      const Value& s = op["session"];
      if (!s["sessionId"].is_string()) return board_failure("Snapshot session ID absent");
      if (!s["contentDigest"].is_string()) return board_failure("Snapshot content digest absent");
      auto reference = reference_session_digest(db, s["sessionId"].as_string());
      if (!reference) return reference.error();
      if (!*reference || **reference != s["contentDigest"].as_string()) changed = true;
    } else {
      // Replace-type records are changed when their publication identity differs from the
      // current (pending, else stored) value.
      auto m = materialization_of(op);
      if (!m) return m.error();
      if (!*m) return board_failure("Unowned snapshot operation");
      auto current = current_materialization(db, (*m)->first);
      if (!current) return current.error();
      if (!*current) {
        changed = true;
      } else {
        auto same = same_publication_identity((*m)->first, **current, (*m)->second);
        if (!same) return same.error();
        if (!*same) changed = true;
      }
    }
  }
  const std::int64_t now = base::time::now_epoch_ms();
  const SnapshotReceipt receipt{id, digest, session, branch, revision, length, now};
  if (auto r = insert_snapshot_receipt(db, receipt, changed ? "pending" : "logical_noop"); !r) return r.error();
  if (changed) {
    if (auto r = db.exec("INSERT INTO snapshots(id,session_id,branch_token,revision,body,digest,created_at,published) "
                         "VALUES(?,?,?,?,?,?,?,0)",
                         id, session, branch, revision, body, digest, now);
        !r)
      return store_error(r.error());
  }
  return changed;
}

}  // namespace

base::Result<std::optional<BoardIdentity>> read_board_identity(Database& db) {
  auto st = db.prepare("SELECT owner_id,board_id,device_id FROM board_identity");
  if (!st) return store_error(st.error());
  auto row = st->step();
  if (!row) return store_error(row.error());
  if (!*row) return std::optional<BoardIdentity>();
  return std::optional<BoardIdentity>(BoardIdentity{st->column_text(0), st->column_text(1), st->column_text(2)});
}

base::Result<void> check_same_stable_source(const records::board::Hello& retained,
                                            const records::board::Hello& candidate) {
  if (retained.ownerId != candidate.ownerId || retained.sessionId != candidate.sessionId ||
      retained.boardId != candidate.boardId || retained.deviceId != candidate.deviceId ||
      retained.sourcePath != candidate.sourcePath || retained.sourceInode != candidate.sourceInode)
    return board_failure(continuity_failure("Source replacement rejected; explicit source repair evidence required"));
  const bool same = retained.sourceIdentity
                        ? candidate.sourceIdentity && *candidate.sourceIdentity == *retained.sourceIdentity
                        : retained.sourceDevice == candidate.sourceDevice;
  if (!same)
    return board_failure(continuity_failure("Source continuity unproven; exact owner handoff required, custody retained"));
  return {};
}

base::Result<RegisteredProducer> register_producer(BoardStore& store, const records::board::Hello& hello,
                                                   const records::board::Registration& registration,
                                                   bool registered_before) {
  auto generation = parse_canonical_u64(registration.selectionGeneration);
  if (!generation) return generation.error();
  if (auto r = parse_canonical_u64(registration.workRevision); !r) return r.error();
  Database& db = store.db;
  auto tx = db.begin();
  if (!tx) return store_error(tx.error());
  auto identity = read_board_identity(db);
  if (!identity) return identity.error();
  if (*identity) {
    if ((*identity)->owner_id != hello.ownerId || (*identity)->board_id != hello.boardId.str() ||
        (*identity)->device_id != hello.deviceId.str())
      return board_failure("Board owner/device identity mismatch; custody retained");
  } else if (auto r = db.exec("INSERT INTO board_identity VALUES(1,?,?,?)", hello.ownerId, hello.boardId.str(),
                              hello.deviceId.str());
             !r) {
    return store_error(r.error());
  }
  RegisteredProducer result{"1", "0"};
  std::optional<std::string> stored_hello_text;
  {
    auto st = db.prepare("SELECT hello,registration,epoch,consumer_cursor FROM sessions WHERE session_id=?");
    if (!st) return store_error(st.error());
    if (auto r = st->bind_all(hello.sessionId); !r) return store_error(r.error());
    auto row = st->step();
    if (!row) return store_error(row.error());
    if (*row) {
      stored_hello_text = st->column_text(0);
      auto stored_hello = records::decode_text<records::board::Hello>(*stored_hello_text);
      if (!stored_hello) return text_error(stored_hello.error());
      auto stored_registration = records::decode_text<records::board::Registration>(st->column_text(1));
      if (!stored_registration) return text_error(stored_registration.error());
      if (auto r = check_same_stable_source(*stored_hello, hello); !r) return r.error();
      auto previous = parse_canonical_u64(stored_registration->selectionGeneration);
      if (!previous) return previous.error();
      if (*generation < *previous ||
          (*generation == *previous && registration.branchToken != stored_registration->branchToken))
        return board_failure(board_operation_failure_json("producer_register", "producer_selection_conflict",
                                                          "integrity", "Branch selection generation conflict"));
      auto epoch = parse_canonical_u64(st->column_text(2));
      if (!epoch) return epoch.error();
      if (!registered_before && *epoch == UINT64_MAX) return epoch_exhausted();
      result.epoch = std::to_string(registered_before ? *epoch : *epoch + 1);
      result.consumer_cursor = st->column_text(3);
    }
  }
  if (stored_hello_text) {
    if (auto r = db.exec("INSERT OR IGNORE INTO claim_sources(claim_id,session_id,lease_id,hello) "
                         "SELECT json_extract(h.body,'$.claim.claimId'),?1,NULL,?2 FROM receipt_history h JOIN inbox i "
                         "ON i.command_id=h.command_id WHERE i.session_id=?1 AND h.receipt_type='applying' AND "
                         "json_extract(h.body,'$.claim.claimId') IS NOT NULL",
                         hello.sessionId, *stored_hello_text);
        !r)
      return store_error(r.error());
  }
  if (auto r = db.exec("INSERT INTO sessions(session_id,hello,registration,epoch,consumer_cursor,connected) "
                       "VALUES(?,?,?,?,?,1) ON CONFLICT(session_id) DO UPDATE SET hello=excluded.hello,"
                       "registration=excluded.registration,epoch=excluded.epoch,connected=1",
                       hello.sessionId, records::encode_text(hello), records::encode_text(registration), result.epoch,
                       result.consumer_cursor);
      !r)
    return store_error(r.error());
  if (auto r = tx->commit(); !r) return store_error(r.error());
  return result;
}

base::Result<bool> store_snapshot_custody(BoardStore& store, const std::string& snapshot_id,
                                          const std::string& session_id, const std::string& branch_token,
                                          const std::string& revision, const std::string& body,
                                          const std::string& digest) {
  if (auto r = maintenance_admission_gate(store); !r) return r.error();
  Database& db = store.db;
  if (auto r = db.exec("SAVEPOINT snapshot_custody"); !r) return store_error(r.error());
  auto stored = store_snapshot_steps(store, snapshot_id, session_id, branch_token, revision, body, digest);
  if (stored) {
    if (auto r = db.exec("RELEASE snapshot_custody"); !r) return store_error(r.error());
    return stored;
  }
  std::string error = stored.error().message;
  auto undo = db.exec("ROLLBACK TO snapshot_custody");
  if (undo) undo = db.exec("RELEASE snapshot_custody");
  if (!undo) error += "; rollback failed: " + undo.error().message;
  return board_failure(error);
}

base::Result<bool> store_native_snapshot(BoardStore& store, const records::board::Hello& hello,
                                         const std::optional<std::string>& connection_id,
                                         const std::string& request_id, const std::string& branch_token,
                                         const std::string& revision, const std::string& body,
                                         const std::string& digest) {
  Database& db = store.db;
  bool new_readiness = false;
  if (connection_id) {
    auto st = db.prepare("SELECT connection_id FROM connection_readiness WHERE session_id=?");
    if (!st) return board_failure(st.error().message);
    if (auto r = st->bind_all(hello.sessionId); !r) return board_failure(r.error().message);
    auto row = st->step();
    if (!row) return board_failure(row.error().message);
    new_readiness = !*row || st->column_text(0) != *connection_id;
  }
  auto tx = db.begin();
  if (!tx) return board_failure(tx.error().message);
  if (auto r = db.exec("SAVEPOINT native_snapshot"); !r) return board_failure(r.error().message);
  auto steps = [&]() -> base::Result<bool> {
    if (new_readiness) {
      if (auto r = db.exec("INSERT OR IGNORE INTO snapshot_retirement SELECT c.snapshot_id FROM connection_readiness c "
                           "JOIN snapshot_receipts r ON r.id=c.snapshot_id WHERE c.session_id=?",
                           hello.sessionId);
          !r)
        return board_failure(r.error().message);
    }
    auto work = store_snapshot_custody(store, request_id, hello.sessionId, branch_token, revision, body, digest);
    if (!work) return work.error();
    if (new_readiness) {
      if (auto r = db.exec("INSERT INTO connection_readiness VALUES(?,?,?,NULL,0) ON CONFLICT(session_id) DO UPDATE SET "
                           "connection_id=excluded.connection_id,snapshot_id=excluded.snapshot_id,sequence=NULL,"
                           "acknowledged=0",
                           hello.sessionId, *connection_id, request_id);
          !r)
        return board_failure(r.error().message);
      if (auto r = db.exec("INSERT OR IGNORE INTO readiness_snapshots VALUES(?)", request_id); !r)
        return board_failure(r.error().message);
      auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM snapshots WHERE id=? AND published=0)");
      if (!st) return board_failure(st.error().message);
      if (auto r = st->bind_all(request_id); !r) return board_failure(r.error().message);
      auto row = st->step();
      if (!row) return board_failure(row.error().message);
      if (!*row || st->column_int64(0) == 0)
        return board_failure("New connection readiness requires a fresh snapshot identity");
    }
    return *work;
  };
  auto result = steps();
  if (!result) {
    (void)db.exec("ROLLBACK TO native_snapshot");
    (void)db.exec("RELEASE native_snapshot");
    return result.error();
  }
  if (auto r = db.exec("RELEASE native_snapshot"); !r) return board_failure(r.error().message);
  if (auto r = tx->commit(); !r) return board_failure(r.error().message);
  return result;
}

base::Result<std::string> read_consumer_cursor(BoardStore& store, const std::string& session_id) {
  auto st = store.db.prepare("SELECT consumer_cursor FROM sessions WHERE session_id=?");
  if (!st) return text_error(st.error());
  if (auto r = st->bind_all(session_id); !r) return text_error(r.error());
  auto row = st->step();
  if (!row) return text_error(row.error());
  if (!*row) return board_failure("Query returned no rows");
  return st->column_text(0);
}

base::Result<void> store_consumer_cursor(BoardStore& store, const std::string& session_id, const std::string& cursor) {
  auto next = parse_canonical_u64(cursor);
  if (!next) return next.error();
  auto tx = store.db.begin();
  if (!tx) return text_error(tx.error());
  auto stored = read_consumer_cursor(store, session_id);
  if (!stored) return stored.error();
  auto previous = parse_canonical_u64(*stored);
  if (!previous) return previous.error();
  if (*next < *previous) return board_failure("Consumer cursor regression");
  if (auto r = store.db.exec("UPDATE sessions SET consumer_cursor=? WHERE session_id=?", cursor, session_id); !r)
    return text_error(r.error());
  if (auto r = tx->commit(); !r) return text_error(r.error());
  return {};
}

base::Result<std::vector<PendingCommand>> list_pending_session_commands(BoardStore& store,
                                                                        const std::string& session_id,
                                                                        const std::string& cursor) {
  if (auto r = parse_canonical_u64(cursor); !r) return r.error();
  auto st = store.db.prepare(
      "SELECT i.cursor,i.command_id,i.body,i.digest FROM inbox i JOIN command_views v ON v.command_id=i.command_id "
      "WHERE i.session_id=?1 AND json_extract(v.view,'$.status') IS NOT NULL AND json_extract(v.view,'$.status') NOT IN "
      "('synced','applied','conflict','denied','failed','cancelled') AND (length(i.cursor)>length(?2) OR "
      "(length(i.cursor)=length(?2) AND i.cursor>?2)) ORDER BY length(i.cursor),i.cursor LIMIT 100");
  if (!st) return text_error(st.error());
  if (auto r = st->bind_all(session_id, cursor); !r) return text_error(r.error());
  std::vector<PendingCommand> page;
  while (true) {
    auto row = st->step();
    if (!row) return text_error(row.error());
    if (!*row) break;
    page.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3)});
  }
  return page;
}

base::Result<void> mark_session_disconnected(Database& db, const std::string& session_id) {
  if (auto r = db.exec("UPDATE sessions SET connected=0 WHERE session_id=?", session_id); !r)
    return store_error(r.error());
  return {};
}

}  // namespace brisel::board
