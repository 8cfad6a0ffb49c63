#include "engine/board/failure_record.hpp"

#include "base/utf8.hpp"
#include "engine/records/codec.hpp"

#include <vector>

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

std::string board_operation_failure_json(std::string_view operation, std::string_view code,
                                         std::string_view failure_class, std::string message) {
  return failure_to_json_string(new_board_operation_failure(operation, code, failure_class, std::move(message)));
}

Failure failure_from_cli_output(std::string_view operation, std::string_view stderr_text,
                                std::string_view exit_status) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < stderr_text.size();) {
    std::size_t end = stderr_text.find('\n', start);
    if (end == std::string_view::npos) end = stderr_text.size();
    std::string_view line = stderr_text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  std::optional<Failure> envelope;
  for (auto it = lines.rbegin(); it != lines.rend() && !envelope; ++it) envelope = parse_cli_failure_envelope(*it);
  Failure f = envelope ? *envelope : cli_error_envelope_missing_failure(operation);
  records::Value details = records::Value::object();
  details.set("exitStatus", exit_status);
  details.set("originalEnvelopeDetails", envelope && envelope->details ? *envelope->details : records::Value());
  details.set("stderr", base::utf8::lossy(stderr_text));
  f.details = std::move(details);
  return f;
}

namespace {
records::Value error_frame_members(const Failure& f, const std::optional<base::Uuid>& request_id) {
  records::Value frame = records::Value::object();
  frame.set("schemaVersion", records::Value(static_cast<uint64_t>(2)));
  frame.set("type", "board_error");
  frame.set("requestId", request_id ? records::Value(request_id->str()) : records::Value());
  frame.set("code", f.code);
  frame.set("class", f.class_);
  frame.set("message", f.message);
  frame.set("remedy", f.remedy ? records::Value(*f.remedy) : records::Value());
  frame.set("retryable", f.class_ == "transport");
  return frame;
}
}  // namespace

records::Value board_error_frame(const Failure& failure, const std::optional<base::Uuid>& request_id) {
  records::Value frame = error_frame_members(failure, request_id);
  frame.set("failure", failure_to_json(failure));
  return frame;
}

records::Value humanized_board_error_frame(const Failure& failure, const std::optional<base::Uuid>& request_id) {
  return error_frame_members(humanize_board_failure(failure), request_id);
}

bool is_snapshot_maintenance_busy(const Failure& f) {
  return f.operation == "snapshot_admission" && f.code == "snapshot_maintenance_busy" && f.class_ == "transport";
}

bool is_unexpected_board_failure(const Failure& f) {
  static constexpr std::string_view kExpectedCodes[] = {
      "custody_busy",          "frame_stream_broken",         "board_hello_timeout",
      "producer_lease_active", "consumer_backpressure",       "maintenance_pending_work",
      "producer_upgrade_required", "untyped_operation_failure", "producer_selection_conflict",
      "maintenance_policy_conflict", "producer_source_continuity_unproven"};
  if (f.operation == "board_status" && f.code == "board_metrics_timeout") return false;
  if (is_snapshot_maintenance_busy(f)) return false;
  for (std::string_view code : kExpectedCodes)
    if (f.code == code) return false;
  return true;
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

namespace brisel::board {

Failure custody_sqlite_failure(const base::Error& store_error, int sqlite_code) {
  const int primary = sqlite_code & 0xFF;
  const bool busy = sqlite_code != 0 ? (primary == 5 || primary == 6) : store_error.code == "sqlite_busy";
  Failure f = new_board_operation_failure("custody_sqlite", busy ? "custody_busy" : "custody_integrity",
                                          busy ? "transport" : "integrity", store_error.message);
  if (sqlite_code != 0) {
    records::Value details = records::Value::object();
    details.set("sqliteCode", records::Value(static_cast<int64_t>(sqlite_code)));
    f.details = std::move(details);
  }
  return f;
}

}  // namespace brisel::board
