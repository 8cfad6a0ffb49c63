// board.sqlite: creation, refusals before SQLite touches a file, reopening, the two
// migrations, the receipt triggers, the transport failure journal, the root state seed
// and maintenance custody. The schema is read back with the real sqlite3 program.
#include "base/process.hpp"
#include "engine/board/board_database.hpp"
#include "engine/board/maintenance_custody.hpp"
#include "engine/board/protocol.hpp"
#include "engine/board/root_state.hpp"
#include "engine/board/snapshot_receipts.hpp"
#include "engine/board/tests/board_test_support.hpp"
#include "engine/board/transport_failures.hpp"
#include "engine/records/codec.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace brisel::board {
namespace {

namespace fs = std::filesystem;
using base::sqlite::Database;
using testing::BoardDirTest;

// The sqlite3 program's answer to one query (or script) on the file.
std::string sqlite3_cli(const fs::path& db, const std::string& sql) {
  auto r = base::process::run({.argv = {"sqlite3", "-batch", db.string(), sql}});
  EXPECT_TRUE(r.ok());
  if (!r) return {};
  EXPECT_TRUE(r->status.success()) << r->err;
  return r->out;
}

std::string one_text(Database& db, base::sqlite::Sql sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.ok());
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row);
  return st->is_null(0) ? "NULL" : st->column_text(0);
}

class BoardDatabaseTest : public BoardDirTest {
 protected:
  fs::path db_path() const { return dir_ / "board.sqlite"; }
  BoardStore open() {
    auto store = open_board_store(dir_);
    if (!store) ADD_FAILURE() << store.error().message;
    return std::move(*store);
  }
};

TEST_F(BoardDatabaseTest, FreshFileHasTheWholeSchema) {
  {
    BoardStore store = open();
    EXPECT_EQ(testing::lstat_mode(db_path()), 0600u);
    EXPECT_EQ(testing::lstat_mode(dir_), 0700u);
    EXPECT_EQ(store.loaded_status.custodyState, "uninitialized");
    EXPECT_EQ(store.loaded_status.deliveryState, "suspended");
    EXPECT_FALSE(store.loaded_status.error.has_value());
  }
  const std::string tables = sqlite3_cli(db_path(), "SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name");
  for (const char* t :
       {"acknowledged_sources", "board_identity", "board_root_state", "claim_rejections", "claim_sources",
        "command_state", "command_views", "connection_readiness", "connector_state", "inbox", "inventory",
        "materialization", "outbox", "outbox_digests", "publication_members", "publisher_state", "readiness_snapshots",
        "receipt_history", "retired_claims", "sessions", "snapshot_maintenance", "snapshot_receipts",
        "snapshot_retirement", "snapshots", "sources", "terminal_results", "transport_failures"})
    EXPECT_NE(tables.find(std::string(t) + "\n"), std::string::npos) << t;
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT received_cursor||','||cloud_ack FROM command_state"), "0,0\n");
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT state FROM connector_state"), "fenced\n");
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT group_concat(name) FROM pragma_table_info('transport_failures')"),
            "id,occurred_at,operation,error,failure_key,first_at,count\n");
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT count(*) FROM sqlite_schema WHERE name='transport_failures_key'"), "1\n");
  EXPECT_EQ(sqlite3_cli(db_path(), "PRAGMA journal_mode"), "wal\n");
  // Every table is STRICT: a text in an INTEGER column is refused.
  auto strict = base::process::run({.argv = {"sqlite3", db_path().string(), "INSERT INTO inventory VALUES(1,'{}','soon')"},
                                    .stderr_mode = base::process::Stdio::pipe});
  ASSERT_TRUE(strict.ok());
  EXPECT_FALSE(strict->status.success());
}

TEST_F(BoardDatabaseTest, ForeignFilesAreRefusedUntouched) {
  make_dir();
  // A zero-length file is an existing database without custody: never initialised anew.
  testing::write_with_mode(db_path(), "", 0600);
  auto empty = open_board_store(dir_);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "Existing board database lacks custody schema; no empty replacement permitted");
  EXPECT_EQ(fs::file_size(db_path()), 0u);

  fs::remove(db_path());
  testing::write_with_mode(db_path(), "", 0644);
  auto loose = open_board_store(dir_);
  ASSERT_FALSE(loose.ok());
  EXPECT_EQ(loose.error().message, "Private path owner/type/mode mismatch: " + db_path().string());

  fs::remove(db_path());
  testing::write_with_mode(root_ / "elsewhere.sqlite", "", 0600);
  fs::create_symlink(root_ / "elsewhere.sqlite", db_path());
  auto link = open_board_store(dir_);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message, "Private path owner/type/mode mismatch: " + db_path().string());
  EXPECT_EQ(fs::file_size(root_ / "elsewhere.sqlite"), 0u);
}

TEST_F(BoardDatabaseTest, ReopenOnlyDisconnectsSessionsAndSecondOwnerIsRefused) {
  {
    BoardStore store = open();
    ASSERT_TRUE(store.db.exec("INSERT INTO sessions VALUES('s1','{}','{}','0','0',1)").ok());
    // The custody lock makes one owner the only writer.
    auto second = open_board_store(dir_);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message.find("custody.lock"), std::string::npos) << second.error().message;
  }
  const std::string before = sqlite3_cli(db_path(), ".dump board_root_state connector_state command_state");
  BoardStore again = open();
  EXPECT_EQ(one_text(again.db, "SELECT connected FROM sessions WHERE session_id='s1'"), "0");
  EXPECT_EQ(sqlite3_cli(db_path(), ".dump board_root_state connector_state command_state"), before);
}

TEST_F(BoardDatabaseTest, ReceiptIdentityIsImmutableAndOutboxDigestsCascade) {
  BoardStore store = open();
  Database& db = store.db;
  ASSERT_TRUE(db.exec("INSERT INTO snapshot_receipts VALUES('r1','blake3:a','s','b','1',10,5,'pending',NULL,NULL)").ok());
  auto update = db.exec("UPDATE snapshot_receipts SET digest='blake3:b' WHERE id='r1'");
  ASSERT_FALSE(update.ok());
  EXPECT_NE(update.error().message.find("Snapshot receipt identity is immutable"), std::string::npos);
  auto del = db.exec("DELETE FROM snapshot_receipts WHERE id='r1'");
  ASSERT_FALSE(del.ok());
  EXPECT_NE(del.error().message.find("Snapshot receipt identity must be retained"), std::string::npos);
  ASSERT_TRUE(db.exec("UPDATE snapshot_receipts SET disposition='allocated' WHERE id='r1'").ok());

  ASSERT_TRUE(db.exec("INSERT INTO outbox VALUES('1','p1','{}','blake3:x',1,NULL,NULL)").ok());
  ASSERT_TRUE(db.exec("INSERT INTO outbox_digests VALUES('1','blake3:y')").ok());
  ASSERT_TRUE(db.exec("DELETE FROM outbox WHERE sequence='1'").ok());
  EXPECT_EQ(one_text(db, "SELECT count(*) FROM outbox_digests"), "0");
}

// An older board file: transport_failures without its key columns, snapshot_maintenance
// without phase and watermark, and a root row naming one failure of a group.
TEST_F(BoardDatabaseTest, OlderFileIsMigratedOnce) {
  make_dir();
  const std::string long_a = std::string(80, 'x') + " first tail";
  const std::string long_b = std::string(80, 'x') + " second tail";
  sqlite3_cli(db_path(),
              "CREATE TABLE connector_state(singleton INTEGER PRIMARY KEY CHECK(singleton=1),state TEXT NOT NULL,"
              "handoff_body TEXT,handoff_digest TEXT,last_error TEXT) STRICT;"
              "INSERT INTO connector_state VALUES(1,'fenced',NULL,NULL,NULL);"
              "CREATE TABLE transport_failures(id INTEGER PRIMARY KEY,occurred_at INTEGER NOT NULL,"
              "operation TEXT NOT NULL,error TEXT NOT NULL) STRICT;"
              "INSERT INTO transport_failures VALUES(1,100,'cloud_connector','{\"code\":\"transport\",\"m\":1}');"
              "INSERT INTO transport_failures VALUES(2,300,'cloud_connector','{\"code\":\"transport\",\"m\":2}');"
              "INSERT INTO transport_failures VALUES(3,200,'cloud_connector','{\"code\":\"transport\",\"m\":3}');"
              "INSERT INTO transport_failures VALUES(4,50,'unix_connection','" + long_a + "');"
              "INSERT INTO transport_failures VALUES(5,60,'unix_connection','" + long_b + "');"
              "INSERT INTO transport_failures VALUES(6,70,'unix_connection','{\"code\":7}');"
              "CREATE TABLE board_root_state(singleton INTEGER PRIMARY KEY CHECK(singleton=1),adoption TEXT NOT NULL,"
              "delivery TEXT NOT NULL,root_failure_id INTEGER,current_failure TEXT) STRICT;"
              "INSERT INTO board_root_state VALUES(1,'uninitialized','suspended',1,NULL);"
              "CREATE TABLE snapshot_maintenance(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
              "operation_id TEXT NOT NULL,state TEXT NOT NULL,error TEXT) STRICT;"
              "INSERT INTO snapshot_maintenance VALUES(1,'op-old','completed',NULL);");
  ASSERT_EQ(::chmod(db_path().c_str(), 0600), 0);
  {
    BoardStore store = open();
    EXPECT_EQ(one_text(store.db, "SELECT group_concat(id||':'||failure_key||':'||count||':'||first_at||':'||"
                                 "occurred_at,' ') FROM (SELECT * FROM transport_failures ORDER BY id)"),
              "1:transport:3:100:300 5:" + std::string(80, 'x') + ":2:50:60 6:7:1:70:70");
    EXPECT_EQ(one_text(store.db, "SELECT phase||','||coalesce(watermark,'NULL') FROM snapshot_maintenance"),
              "admitted,NULL");
  }
  // A second open finds everything in place and keeps the rows as they are.
  BoardStore again = open();
  EXPECT_EQ(one_text(again.db, "SELECT count(*) FROM transport_failures"), "3");
}

TEST_F(BoardDatabaseTest, TransportFailuresCountUpPerOperationAndKey) {
  BoardStore store = open();
  Database& db = store.db;
  auto a = record_transport_failure(db, "cloud_connector", R"({"code":"transport","message":"a"})");
  auto b = record_transport_failure(db, "cloud_connector", R"({"code":"transport","message":"b"})");
  auto other_op = record_transport_failure(db, "unix_connection", R"({"code":"transport","message":"a"})");
  ASSERT_TRUE(a.ok() && b.ok() && other_op.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *other_op);
  EXPECT_EQ(one_text(db, "SELECT count||' '||error FROM transport_failures WHERE operation='cloud_connector'"),
            R"(2 {"code":"transport","message":"b"})");

  const struct {
    const char* text;
    std::string key;
  } kKeys[] = {{R"({"code":7})", "7"},
               {R"({"code":{"a":1}})", R"({"a":1})"},
               {R"({"code":null})", R"({"code":null})"},
               {R"({"message":"x"})", R"({"message":"x"})"},
               {"[1,2]", "[1,2]"}};
  for (const auto& k : kKeys) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(failure_key(k.text), k.key);
  }
  const std::string long_text(200, 'y');
  EXPECT_EQ(failure_key(long_text), std::string(80, 'y'));
  // Characters, not bytes: a cut never splits a character.
  EXPECT_EQ(failure_key(std::string(100, 'e') + "\xc3\xa9"), std::string(80, 'e'));
}

TEST_F(BoardDatabaseTest, StoreErrorsMapToBusyOrIntegrity) {
  BoardStore store = open();
  auto broken = store.db.exec("INSERT INTO board_root_state VALUES(1,'adopted','enabled',NULL,NULL)");
  ASSERT_FALSE(broken.ok());
  auto f = parse_cli_failure_envelope(store_error_to_board_failure(broken.error()));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->code, "custody_integrity");
  EXPECT_EQ(f->class_, "integrity");
  ASSERT_TRUE(f->details.has_value());
  EXPECT_EQ((*f->details)["sqliteCode"], records::Value(1555));  // SQLITE_CONSTRAINT_PRIMARYKEY

  // Another connection holds the write lock: busy.
  base::sqlite::OpenOptions quick;
  quick.busy_timeout = std::chrono::milliseconds(0);
  auto other = Database::open(db_path(), quick);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->exec_script("BEGIN IMMEDIATE").ok());
  base::sqlite::OpenOptions quick2 = quick;
  auto mine = Database::open(db_path(), quick2);
  ASSERT_TRUE(mine.ok());
  auto busy = mine->exec("INSERT INTO transport_failures(occurred_at,operation,error) VALUES(1,'x','y')");
  ASSERT_FALSE(busy.ok());
  auto g = parse_cli_failure_envelope(store_error_to_board_failure(busy.error()));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->code, "custody_busy");
  EXPECT_EQ(g->class_, "transport");
  EXPECT_EQ((*g->details)["sqliteCode"], records::Value(5));
  ASSERT_TRUE(other->exec_script("ROLLBACK").ok());

  // An error of our own layer carries no SQLite code.
  auto plain = parse_cli_failure_envelope(
      store_error_to_board_failure(base::Error{"sqlite_misuse", "The SQL text holds no statement."}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->code, "custody_integrity");
  EXPECT_FALSE(plain->details.has_value());
}

TEST_F(BoardDatabaseTest, RootStateSeedsFromTheConnectorRowOnce) {
  const struct {
    const char* name;
    const char* connector;
    const char* adoption;
    const char* delivery;
    const char* failure_code;
  } kCases[] = {
      {"fresh", "UPDATE connector_state SET state='fenced'", "uninitialized", "suspended", ""},
      {"failed with handoff",
       "UPDATE connector_state SET state='failed',handoff_body='{}',handoff_digest='blake3:x';"
       "INSERT INTO transport_failures(occurred_at,operation,error) VALUES(5,'cloud_connector',"
       "'Error: E session_invalid: signature')",
       "adopted", "enabled", "session_invalid"},
      {"half a handoff", "UPDATE connector_state SET state='active',handoff_body='{}'", "invalid", "enabled", ""},
      {"imported", "UPDATE connector_state SET state='imported_fenced',handoff_body='{}',handoff_digest='d'",
       "adopted", "suspended", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::testing::ScopedTempDir root("board-root");
    fs::path dir = root / "board";
    ASSERT_TRUE(ensure_private_directory(dir).ok());
    {
      auto db = open_board_database(dir);
      ASSERT_TRUE(db.ok()) << db.error().message;
      ASSERT_TRUE(db->exec_script(base::sqlite::Sql("SELECT 1")).ok());
    }
    sqlite3_cli(dir / "board.sqlite", c.connector);
    auto store = open_board_store(dir);
    ASSERT_TRUE(store.ok()) << store.error().message;
    EXPECT_EQ(store->loaded_status.custodyState, c.adoption);
    EXPECT_EQ(store->loaded_status.deliveryState, c.delivery);
    if (*c.failure_code) {
      ASSERT_TRUE(store->loaded_status.error.has_value());
      EXPECT_EQ(store->loaded_status.error->code, c.failure_code);
      EXPECT_EQ(store->loaded_status.authorizationState, "blocked");
      EXPECT_EQ((*store->loaded_status.error->details)["authority"],
                records::Value("unverified; migration grants none"));
    } else {
      EXPECT_FALSE(store->loaded_status.error.has_value());
    }
  }
}

TEST_F(BoardDatabaseTest, RootFailureKeepsTheFirstId) {
  BoardStore store = open();
  ASSERT_TRUE(record_root_failure_row(store.db, "cloud_connector", "first", R"({"n":1})").ok());
  ASSERT_TRUE(record_root_failure_row(store.db, "cloud_connector", "second", R"({"n":2})").ok());
  EXPECT_EQ(one_text(store.db, "SELECT root_failure_id||' '||current_failure FROM board_root_state"), R"(1 {"n":2})");
  EXPECT_EQ(one_text(store.db, "SELECT last_error FROM connector_state"), "second");
}

TEST_F(BoardDatabaseTest, MaintenanceOwnsIngressUntilFinished) {
  BoardStore store = open();
  auto watermark = begin_maintenance_drain(store, "op-1");
  ASSERT_TRUE(watermark.ok()) << watermark.error().message;
  EXPECT_EQ((*watermark)["identityDigest"],
            records::Value("blake3:af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"));
  EXPECT_EQ((*watermark)["outbox"], records::Value(0));

  auto second = begin_maintenance_drain(store, "op-2");
  ASSERT_FALSE(second.ok());
  auto busy = parse_cli_failure_envelope(second.error().message);
  ASSERT_TRUE(busy.has_value());
  EXPECT_TRUE(is_snapshot_maintenance_busy(*busy));
  EXPECT_EQ((*busy->details)["operationId"], records::Value("op-1"));

  auto wrong = finish_maintenance(store, "op-2", std::nullopt);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(parse_cli_failure_envelope(wrong.error().message)->message, "Maintenance lacks its admitted custody owner");
  EXPECT_EQ(one_text(store.db, "SELECT state||'/'||phase FROM snapshot_maintenance"), "running/draining");

  ASSERT_TRUE(store.db.exec("INSERT INTO snapshots VALUES('x','s','b','1','{}','blake3:z',1,0)").ok());
  auto drained = suspend_drained_ingress(store, "op-1");
  ASSERT_TRUE(drained.ok());
  EXPECT_FALSE(*drained);
  ASSERT_TRUE(store.db.exec("UPDATE snapshots SET published=1").ok());
  drained = suspend_drained_ingress(store, "op-1");
  ASSERT_TRUE(drained.ok() && *drained);
  EXPECT_TRUE(store.ingress_fenced);
  ASSERT_TRUE(finish_maintenance(store, "op-1", std::nullopt).ok());
  EXPECT_EQ(one_text(store.db, "SELECT state||'/'||phase FROM snapshot_maintenance"), "completed/terminal");
  EXPECT_TRUE(maintenance_admission_gate(store).ok());
}

TEST_F(BoardDatabaseTest, MaintenanceLeftRunningIsInterruptedAtStart) {
  {
    BoardStore store = open();
    ASSERT_TRUE(begin_maintenance_drain(store, "op-crash").ok());
    ASSERT_TRUE(store.db.exec("UPDATE board_root_state SET delivery='enabled'").ok());
  }  // the owner ends without finishing
  BoardStore store = open();
  EXPECT_EQ(one_text(store.db, "SELECT state||'/'||phase FROM snapshot_maintenance"), "failed/interrupted");
  EXPECT_EQ(one_text(store.db, "SELECT count(*) FROM transport_failures WHERE operation='snapshot_compaction'"), "1");
  EXPECT_EQ(store.loaded_status.deliveryState, "suspended");
  ASSERT_TRUE(store.loaded_status.maintenance.has_value());
  EXPECT_EQ((*store.loaded_status.maintenance)["interrupted"], records::Value(true));
  EXPECT_EQ((*store.loaded_status.maintenance)["error"]["code"], records::Value("maintenance_interrupted"));
  EXPECT_FALSE(store.maintenance_operation.has_value());
}

}  // namespace
}  // namespace brisel::board

namespace brisel::board {
namespace {

TEST(BoardSnapshotReceipt, Validation) {
  const SnapshotReceipt good{"6f1c1a2e-9a55-4c1e-8f43-2f1d7f0e9a01", "blake3:" + std::string(64, 'a'), "sess-1",
                             "5b0e7c62-3c1a-4d7e-9f2b-6a8d1e4f0c11", "1", 10, 5};
  ASSERT_TRUE(validate_snapshot_receipt(good).ok());
  const struct {
    const char* name;
    std::function<void(SnapshotReceipt&)> change;
    const char* want;  // empty: the UUID parser's own text
  } kCases[] = {
      {"collector", [](SnapshotReceipt& r) { r.session_id = "daemon:collector"; r.branch_token = "daemon:collection"; }, nullptr},
      {"collector other branch", [](SnapshotReceipt& r) { r.session_id = "daemon:collector"; }, "Snapshot daemon identity invalid"},
      {"other daemon", [](SnapshotReceipt& r) { r.session_id = "daemon:other"; r.branch_token = "daemon:collection"; },
       "Snapshot daemon identity invalid"},
      {"bare daemon", [](SnapshotReceipt& r) { r.session_id = "daemon:"; }, "Snapshot daemon identity invalid"},
      {"bad session", [](SnapshotReceipt& r) { r.session_id = "a b"; }, "Invalid owned session header ID"},
      {"revision 01", [](SnapshotReceipt& r) { r.revision = "01"; }, "Noncanonical uint64 decimal"},
      {"sha256", [](SnapshotReceipt& r) { r.digest = "sha256:" + std::string(64, 'a'); }, "Snapshot receipt B3 prefix invalid"},
      {"upper hex", [](SnapshotReceipt& r) { r.digest = "blake3:" + std::string(64, 'A'); },
       "Snapshot receipt digest/length/timestamp invalid"},
      {"empty body", [](SnapshotReceipt& r) { r.bytes_length = 0; }, "Snapshot receipt digest/length/timestamp invalid"},
      {"too long", [](SnapshotReceipt& r) { r.bytes_length = 1048577; }, "Snapshot receipt digest/length/timestamp invalid"},
      {"time 0", [](SnapshotReceipt& r) { r.created_at = 0; }, "Snapshot receipt digest/length/timestamp invalid"},
      {"id not uuid", [](SnapshotReceipt& r) { r.id = "nope"; }, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SnapshotReceipt r = good;
    c.change(r);
    auto v = validate_snapshot_receipt(r);
    if (!c.want) {
      EXPECT_TRUE(v.ok()) << v.error().message;
    } else {
      ASSERT_FALSE(v.ok());
      if (*c.want) {
        EXPECT_EQ(v.error().message, c.want);
      }
    }
  }
}

TEST_F(BoardDatabaseTest, RetirementKeepsLiveCustodyAndVerifyFindsBrokenRows) {
  BoardStore store = open();
  Database& db = store.db;
  const std::string id = "6f1c1a2e-9a55-4c1e-8f43-2f1d7f0e9a01";
  const std::string body = R"({"operations":[]})";
  const std::string digest = exact_body_digest(body);
  ASSERT_TRUE(insert_snapshot_receipt(db, {id, digest, "sess-1", "5b0e7c62-3c1a-4d7e-9f2b-6a8d1e4f0c11", "1",
                                           static_cast<std::int64_t>(body.size()), 5},
                                      "pending")
                  .ok());
  ASSERT_TRUE(db.exec("INSERT INTO snapshots VALUES(?,'sess-1','5b0e7c62-3c1a-4d7e-9f2b-6a8d1e4f0c11','1',?,?,5,0)", id,
                      body, digest)
                  .ok());
  EXPECT_TRUE(verify_snapshot_receipts(db).ok());

  // Allocated to publication 1, still in the outbox: listed for retirement but kept.
  ASSERT_TRUE(db.exec_script("INSERT INTO outbox VALUES('1','p1','{}','blake3:x',1,NULL,NULL);"
                             "INSERT INTO outbox_digests VALUES('1','blake3:x');").ok());
  ASSERT_TRUE(db.exec("INSERT INTO publication_members VALUES('1',?)", id).ok());
  ASSERT_TRUE(db.exec("UPDATE snapshots SET published=1 WHERE id=?", id).ok());
  ASSERT_TRUE(db.exec("UPDATE snapshot_receipts SET disposition='allocated',publication_sequence='1',acknowledged=0 "
                      "WHERE id=?", id).ok());
  ASSERT_TRUE(db.exec("INSERT INTO snapshot_retirement VALUES(?)", id).ok());
  EXPECT_TRUE(verify_snapshot_receipts(db).ok());
  ASSERT_TRUE(sweep_retired_snapshots(db).ok());
  EXPECT_EQ(one_text(db, "SELECT count(*) FROM snapshots"), "1");

  // Acknowledged and out of the outbox: the body goes, the receipt stays.
  ASSERT_TRUE(db.exec("UPDATE snapshot_receipts SET disposition='cloud_acknowledged',acknowledged=1 WHERE id=?", id).ok());
  ASSERT_TRUE(db.exec("DELETE FROM outbox WHERE sequence='1'").ok());
  ASSERT_TRUE(sweep_retired_snapshots(db).ok());
  EXPECT_EQ(one_text(db, "SELECT count(*) FROM snapshots"), "0");
  EXPECT_EQ(one_text(db, "SELECT count(*) FROM snapshot_retirement"), "0");
  EXPECT_EQ(one_text(db, "SELECT count(*) FROM publication_members"), "0");
  EXPECT_EQ(one_text(db, "SELECT count(*) FROM snapshot_receipts"), "1");
  EXPECT_TRUE(verify_snapshot_receipts(db).ok());

  // An acknowledged receipt without its sequence breaks the invariant.
  ASSERT_TRUE(db.exec("UPDATE snapshot_receipts SET publication_sequence=NULL WHERE id=?", id).ok());
  EXPECT_EQ(verify_snapshot_receipts(db).error().message, "Snapshot receipt disposition/ACK invariant invalid");
}

}  // namespace
}  // namespace brisel::board
