// The board's typed failure: envelopes read back from command output, the fixed failures
// the board builds, and the public form.
#include "engine/board/failure_record.hpp"

#include "base/sqlite.hpp"
#include "base/utf8.hpp"
#include "base/tests/test_support.hpp"
#include "engine/records/codec.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace brisel::board {
namespace {

constexpr const char* kSix =
    R"({"schemaVersion":1,"type":"board_operation_error","operation":"collector","code":"c","class":"transport","message":"m"})";

TEST(BoardFailureRecord, WrittenWithOptionalMembersOnlyWhenPresent) {
  Failure f = new_board_operation_failure("collector", "c", "transport", "m");
  EXPECT_EQ(failure_to_json_string(f), kSix);
  f.remedy = "r";
  f.details = records::Value::object();
  f.details->set("sqliteCode", 5);
  EXPECT_EQ(failure_to_json_string(f),
            R"({"schemaVersion":1,"type":"board_operation_error","operation":"collector","code":"c","class":"transport","message":"m","remedy":"r","details":{"sqliteCode":5}})");
  EXPECT_EQ(records::to_text(failure_to_json(f)),
            R"({"class":"transport","code":"c","details":{"sqliteCode":5},"message":"m","operation":"collector","remedy":"r","schemaVersion":1,"type":"board_operation_error"})");
}

TEST(BoardFailureRecord, CommandOutputIsAnEnvelopeOnlyWhenTyped) {
  const struct {
    const char* name;
    std::string output;
    const char* want;  // the failure's text, or nullptr: untyped, the output as message
  } kCases[] = {
      {"six members", kSix, kSix},
      {"trailing line feed", std::string(kSix) + "\n", kSix},
      {"nulls and an extra member dropped",
       R"({"schemaVersion":1,"type":"board_operation_error","operation":"collector","code":"c","class":"transport","message":"m","hint":[1],"remedy":null,"details":null})",
       kSix},
      {"positional form",
       R"([1,"board_operation_error","collector","c","transport","m",null,{"exit":2}])",
       R"({"schemaVersion":1,"type":"board_operation_error","operation":"collector","code":"c","class":"transport","message":"m","details":{"exit":2}})"},
      {"schema version 2",
       R"({"schemaVersion":2,"type":"board_operation_error","operation":"x","code":"c","class":"transport","message":"m"})",
       nullptr},
      {"schema version 256",
       R"({"schemaVersion":256,"type":"board_operation_error","operation":"x","code":"c","class":"transport","message":"m"})",
       nullptr},
      {"other type",
       R"({"schemaVersion":1,"type":"error","operation":"x","code":"c","class":"transport","message":"m"})", nullptr},
      {"empty code",
       R"({"schemaVersion":1,"type":"board_operation_error","operation":"x","code":"","class":"transport","message":"m"})",
       nullptr},
      {"empty class",
       R"({"schemaVersion":1,"type":"board_operation_error","operation":"x","code":"c","class":"","message":"m"})",
       nullptr},
      {"no message",
       R"({"schemaVersion":1,"type":"board_operation_error","operation":"x","code":"c","class":"transport"})", nullptr},
      {"repeated member",
       R"({"schemaVersion":1,"schemaVersion":1,"type":"board_operation_error","operation":"x","code":"c","class":"transport","message":"m"})",
       nullptr},
      {"six-element array", R"([1,"board_operation_error","x","c","transport","m"])", nullptr},
      {"plain text", "fatal: could not read the journal", nullptr},
      {"empty", "", nullptr},
  };
  // Output that is not UTF-8 keeps its readable part; the rest becomes U+FFFD.
  EXPECT_EQ(parse_cli_failure_or_untyped("collector", "bad \xff byte").message, "bad \xEF\xBF\xBD byte");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Failure got = parse_cli_failure_or_untyped("collector", c.output);
    if (c.want) {
      ASSERT_TRUE(parse_cli_failure_envelope(c.output));
      EXPECT_EQ(failure_to_json_string(got), c.want);
    } else {
      EXPECT_FALSE(parse_cli_failure_envelope(c.output));
      EXPECT_EQ(got.operation, "collector");
      EXPECT_EQ(got.code, "untyped_operation_failure");
      EXPECT_EQ(got.class_, "configuration");
      EXPECT_EQ(got.message, c.output);
      EXPECT_FALSE(got.remedy);
      EXPECT_FALSE(got.details);
    }
  }
}

// Random and cut-off output never crashes the reader; whatever it gives back is a typed
// failure that writes and reads back as itself.
TEST(BoardFailureRecord, RandomAndTruncatedOutputStaysTyped) {
  const std::string seed =
      R"({"schemaVersion":1,"type":"board_operation_error","operation":"o","code":"c","class":"k","message":"m\u00e9","remedy":"r","details":{"a":[1,2.5,null]}})";
  std::mt19937 rng(16);
  for (int i = 0; i < 3000; ++i) {
    std::string text = seed.substr(0, rng() % (seed.size() + 1));
    for (int k = rng() % 4; k > 0 && !text.empty(); --k) text[rng() % text.size()] = static_cast<char>(rng());
    const Failure f = parse_cli_failure_or_untyped("op", text);
    EXPECT_FALSE(f.code.empty());
    EXPECT_FALSE(f.class_.empty());
    auto back = parse_cli_failure_envelope(failure_to_json_string(f));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, f);
  }
}

TEST(BoardFailureRecord, FixedFailuresCarryTheirTexts) {
  const struct {
    const char* name;
    Failure failure;
    const char* operation;
    const char* code;
    const char* failure_class;
    const char* message;
  } kCases[] = {
      {"drain timeout", maintenance_drain_timeout_failure(), "snapshot_compaction", "maintenance_drain_timeout",
       "transport", "Retained work did not drain within 120 seconds; custody preserved, compaction not started"},
      {"interrupted before completion", maintenance_interrupted_before_completion_failure(), "snapshot_compaction",
       "maintenance_interrupted", "configuration",
       "Owner restarted before durable maintenance completion; pending custody retained and delivery suspended"},
      {"interrupted before terminal", maintenance_interrupted_before_terminal_failure(), "snapshot_compaction",
       "maintenance_interrupted", "configuration",
       "Owner restarted before maintenance terminal persistence; completion unproven"},
      {"maintenance failed", snapshot_maintenance_failed_failure("disk full"), "snapshot_compaction",
       "snapshot_maintenance_failed", "integrity", "disk full"},
      {"maintenance busy", snapshot_maintenance_busy_failure(), "snapshot_admission", "snapshot_maintenance_busy",
       "transport",
       "Snapshot custody deferred while maintenance owns ingress; retry the same snapshot after maintenance ends"},
      {"custody invalid", custody_invalid_failure(), "local_adoption", "custody_invalid", "integrity",
       "Retained custody is invalid; no cloud authority granted"},
      {"actor stopped", board_actor_stopped_failure("channel closed"), "board_service", "board_actor_stopped",
       "integrity", "channel closed"},
      {"session invalid", session_invalid_failure("device_proof"), "device_proof", "session_invalid",
       "authorization", "Historical device assertion signature rejection"},
      {"envelope missing", cli_error_envelope_missing_failure("collector"), "collector",
       "cli_error_envelope_missing", "configuration", "Native CLI failed without typed error envelope"},
      {"untyped", untyped_operation_failure("collector", "boom\n"), "collector", "untyped_operation_failure",
       "configuration", "boom\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Written out member by member, so the expected text does not come from the writer.
    const std::string want = std::string(R"({"schemaVersion":1,"type":"board_operation_error","operation":")") +
                             c.operation + R"(","code":")" + c.code + R"(","class":")" + c.failure_class +
                             R"(","message":)" + records::to_text(records::Value(c.message)) + "}";
    EXPECT_EQ(failure_to_json_string(c.failure), want);
  }
}

// A store error from a real database: another connection holds the write lock.
TEST(BoardFailureRecord, CustodyStoreErrorsSplitBusyFromIntegrity) {
  const auto dir = base::testing::make_temp_dir("board-failure");
  const auto path = dir / "board.sqlite";
  auto holder = base::sqlite::Database::open(path);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec_script("CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);"));
  base::sqlite::OpenOptions quick;
  quick.busy_timeout = std::chrono::milliseconds(0);
  auto other = base::sqlite::Database::open(path, quick);
  base::Error busy;
  if (other) {
    auto r = other->exec_script("INSERT INTO t VALUES (2)");
    ASSERT_FALSE(r);
    busy = r.error();
  } else {
    busy = other.error();
  }
  const Failure f = custody_sqlite_failure(busy);
  EXPECT_EQ(f.operation, "custody_sqlite");
  EXPECT_EQ(f.code, "custody_busy");
  EXPECT_EQ(f.class_, "transport");
  EXPECT_EQ(f.message, busy.message);
  EXPECT_NE(f.message.find("locked"), std::string::npos) << f.message;
  ASSERT_TRUE(holder->exec_script("COMMIT"));

  auto broken = holder->exec_script("INSERT INTO missing_table VALUES (1)");
  ASSERT_FALSE(broken);
  const Failure g = custody_sqlite_failure(broken.error());
  EXPECT_EQ(g.code, "custody_integrity");
  EXPECT_EQ(g.class_, "integrity");
  EXPECT_NE(g.message.find("missing_table"), std::string::npos) << g.message;
  std::filesystem::remove_all(dir);
}

TEST(BoardFailureRecord, PublicFormHidesTheCause) {
  const struct {
    const char* operation;
    const char* code;
    const char* failure_class;
    const char* message;
  } kCases[] = {
      {"custody_sqlite", "custody_busy", "transport", "Board storage is busy; retry the same operation after the reader finishes"},
      {"x", "session_invalid", "authorization", "Quenchet rejected the device assertion; original cause retained in private custody"},
      {"local_adoption", "custody_invalid", "integrity", "Board custody is invalid or its actor stopped; board operations fenced"},
      {"board_service", "board_actor_stopped", "integrity", "Board custody is invalid or its actor stopped; board operations fenced"},
      {"snapshot_compaction", "maintenance_cancelled", "configuration", "Maintenance cancelled; retained work preserved"},
      {"board_status", "board_metrics_timeout", "transport", "Board status metrics timed out after 2 seconds; cloud authority unchanged"},
      // The metrics sentence belongs to the status operation only.
      {"board_admin", "board_metrics_timeout", "transport", "Board connection unavailable; original cause retained in private custody"},
      {"snapshot_compaction", "maintenance_interrupted", "configuration", "Maintenance interrupted by owner restart; retained work preserved and delivery suspended"},
      {"producer_hello", "producer_upgrade_required", "configuration", "Plugin update installed; reload this session when idle"},
      {"snapshot_admission", "snapshot_maintenance_busy", "transport", "Snapshot custody deferred until maintenance ends; retry the same snapshot"},
      {"snapshot_compaction", "maintenance_drain_timeout", "transport", "Compaction drain timed out; retained work preserved for normal delivery"},
      {"device_proof", "identity_refresh_required", "authorization", "Current board authorization requires refresh through its owning setup"},
      {"producer_register", "producer_selection_conflict", "integrity", "Native branch selection is stale; reload the same session when idle"},
      {"board_admin", "maintenance_policy_conflict", "configuration", "Maintenance owns delivery policy; poll maintenance or suspend to cancel"},
      {"producer_register", "producer_source_continuity_unproven", "configuration", "Source continuity unproven; exact owner source handoff required"},
      {"device_events", "websocket_closed", "transport", "Board connection unavailable; original cause retained in private custody"},
      {"custody_sqlite", "custody_integrity", "integrity", "Board integrity or remote binding rejected; original cause retained in private custody"},
      {"cloud_authority", "connector_replaced", "authorization", "Board authorization blocked; original cause retained in private custody"},
      {"collector", "untyped_operation_failure", "configuration", "Board operation blocked; original cause retained in private custody"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.code);
    Failure private_form = new_board_operation_failure(c.operation, c.code, c.failure_class, "secret cause /home/u");
    private_form.remedy = "private remedy";
    private_form.details = records::Value("private detail");
    const std::string want = std::string(R"({"schemaVersion":1,"type":"board_operation_error","operation":")") +
                             c.operation + R"(","code":")" + c.code + R"(","class":")" + c.failure_class +
                             R"(","message":")" + c.message +
                             R"(","remedy":"Inspect the same owner's private failure journal and repair the failing operation","details":{"originalDetail":"brisel/board/board.sqlite:transport_failures"}})";
    EXPECT_EQ(failure_to_json_string(humanize_board_failure(private_form)), want);
  }
}

}  // namespace
}  // namespace brisel::board
