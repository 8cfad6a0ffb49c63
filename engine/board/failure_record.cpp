#include "engine/board/failure_record.hpp"

#include "base/utf8.hpp"
#include "engine/records/codec.hpp"

namespace brisel::board {

namespace {

constexpr std::string_view kFailureType = "board_operation_error";

// The public sentence by code; the first matching row wins, then the class rows.
struct PublicMessage {
  std::string_view code;
  std::string_view operation;  // empty: any operation
  std::string_view message;
};
constexpr PublicMessage kPublicByCode[] = {
    {"custody_busy", "", "Board storage is busy; retry the same operation after the reader finishes"},
    {"session_invalid", "", "Quenchet rejected the device assertion; original cause retained in private custody"},
    {"custody_invalid", "", "Board custody is invalid or its actor stopped; board operations fenced"},
    {"board_actor_stopped", "", "Board custody is invalid or its actor stopped; board operations fenced"},
    {"maintenance_cancelled", "", "Maintenance cancelled; retained work preserved"},
    {"board_metrics_timeout", "board_status",
     "Board status metrics timed out after 2 seconds; cloud authority unchanged"},
    {"maintenance_interrupted", "",
     "Maintenance interrupted by owner restart; retained work preserved and delivery suspended"},
    {"producer_upgrade_required", "", "Plugin update installed; reload this session when idle"},
    {"snapshot_maintenance_busy", "", "Snapshot custody deferred until maintenance ends; retry the same snapshot"},
    {"maintenance_drain_timeout", "", "Compaction drain timed out; retained work preserved for normal delivery"},
    {"identity_refresh_required", "", "Current board authorization requires refresh through its owning setup"},
    {"producer_selection_conflict", "", "Native branch selection is stale; reload the same session when idle"},
    {"maintenance_policy_conflict", "", "Maintenance owns delivery policy; poll maintenance or suspend to cancel"},
    {"producer_source_continuity_unproven", "", "Source continuity unproven; exact owner source handoff required"},
};
constexpr std::pair<std::string_view, std::string_view> kPublicByClass[] = {
    {"transport", "Board connection unavailable; original cause retained in private custody"},
    {"integrity", "Board integrity or remote binding rejected; original cause retained in private custody"},
    {"authorization", "Board authorization blocked; original cause retained in private custody"},
};
constexpr std::string_view kPublicOtherwise = "Board operation blocked; original cause retained in private custody";
constexpr std::string_view kPrivateJournal = "brisel/board/board.sqlite:transport_failures";

std::string_view public_message(const Failure& f) {
  for (const auto& row : kPublicByCode)
    if (f.code == row.code && (row.operation.empty() || f.operation == row.operation)) return row.message;
  for (const auto& [failure_class, message] : kPublicByClass)
    if (f.class_ == failure_class) return message;
  return kPublicOtherwise;
}

}  // namespace

Failure new_board_operation_failure(std::string_view operation, std::string_view code, std::string_view failure_class,
                                    std::string message) {
  Failure f;
  f.schemaVersion = 1;
  f.type = std::string(kFailureType);
  f.operation = std::string(operation);
  f.code = std::string(code);
  f.class_ = std::string(failure_class);
  f.message = std::move(message);
  return f;
}

std::string failure_to_json_string(const Failure& failure) { return records::encode_text(failure); }

records::Value failure_to_json(const Failure& failure) { return records::encode_value(failure); }

std::optional<Failure> parse_cli_failure_envelope(std::string_view text) {
  auto decoded = records::decode_text<Failure>(text);
  if (!decoded) return std::nullopt;
  if (decoded->schemaVersion != 1 || decoded->type != kFailureType || decoded->code.empty() ||
      decoded->class_.empty())
    return std::nullopt;
  return std::move(*decoded);
}

Failure parse_cli_failure_or_untyped(std::string_view operation, std::string_view text) {
  if (auto envelope = parse_cli_failure_envelope(text)) return std::move(*envelope);
  // A failure is JSON text: bytes that are not UTF-8 would make it unreadable later.
  return untyped_operation_failure(operation, base::utf8::lossy(text));
}

Failure humanize_board_failure(const Failure& failure) {
  Failure f = new_board_operation_failure(failure.operation, failure.code, failure.class_,
                                          std::string(public_message(failure)));
  f.remedy = std::string(kJournalRemedy);
  records::Value details = records::Value::object();
  details.set("originalDetail", kPrivateJournal);
  f.details = std::move(details);
  return f;
}

Failure maintenance_drain_timeout_failure() {
  return new_board_operation_failure(
      "snapshot_compaction", "maintenance_drain_timeout", "transport",
      "Retained work did not drain within 120 seconds; custody preserved, compaction not started");
}

Failure maintenance_interrupted_before_completion_failure() {
  return new_board_operation_failure(
      "snapshot_compaction", "maintenance_interrupted", "configuration",
      "Owner restarted before durable maintenance completion; pending custody retained and delivery suspended");
}

Failure maintenance_interrupted_before_terminal_failure() {
  return new_board_operation_failure("snapshot_compaction", "maintenance_interrupted", "configuration",
                                     "Owner restarted before maintenance terminal persistence; completion unproven");
}

Failure snapshot_maintenance_failed_failure(std::string cause) {
  return new_board_operation_failure("snapshot_compaction", "snapshot_maintenance_failed", "integrity",
                                     std::move(cause));
}

Failure snapshot_maintenance_busy_failure() {
  return new_board_operation_failure(
      "snapshot_admission", "snapshot_maintenance_busy", "transport",
      "Snapshot custody deferred while maintenance owns ingress; retry the same snapshot after maintenance ends");
}

Failure custody_invalid_failure() {
  return new_board_operation_failure("local_adoption", "custody_invalid", "integrity",
                                     "Retained custody is invalid; no cloud authority granted");
}

Failure board_actor_stopped_failure(std::string cause) {
  return new_board_operation_failure("board_service", "board_actor_stopped", "integrity", std::move(cause));
}

Failure session_invalid_failure(std::string_view operation) {
  return new_board_operation_failure(operation, "session_invalid", "authorization",
                                     "Historical device assertion signature rejection");
}

Failure cli_error_envelope_missing_failure(std::string_view operation) {
  return new_board_operation_failure(operation, "cli_error_envelope_missing", "configuration",
                                     "Native CLI failed without typed error envelope");
}

Failure untyped_operation_failure(std::string_view operation, std::string output) {
  return new_board_operation_failure(operation, "untyped_operation_failure", "configuration", std::move(output));
}

Failure custody_sqlite_failure(const base::Error& store_error) {
  // Our SQLite wrapper reports busy and locked databases alike as "sqlite_busy".
  const bool busy = store_error.code == "sqlite_busy";
  return new_board_operation_failure("custody_sqlite", busy ? "custody_busy" : "custody_integrity",
                                     busy ? "transport" : "integrity", store_error.message);
}

}  // namespace brisel::board
