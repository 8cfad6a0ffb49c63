// The board's typed failure: building one, writing it as text, reading a command's typed
// error envelope back, and the public form shown outside the owner. The record itself and
// its codec live in engine/records (records::board::Failure).
//
//   auto f = parse_cli_failure_or_untyped("collector", child_stderr_line);
//   journal.append(failure_to_json_string(f));
//   reply(failure_to_json_string(humanize_board_failure(f)));
#pragma once

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "engine/records/board_records.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brisel::board {

using Failure = records::board::Failure;

// Schema version 1, type "board_operation_error", no remedy and no details; a caller may
// add those afterwards.
Failure new_board_operation_failure(std::string_view operation, std::string_view code, std::string_view failure_class,
                                    std::string message);

// The compact text: the six required members, then remedy and details only when present.
std::string failure_to_json_string(const Failure& failure);
// The same members as a JSON value (keys in byte order), for embedding in a document.
records::Value failure_to_json(const Failure& failure);

// A command's output counts as a typed envelope only when it decodes as a failure with
// schema version 1, type "board_operation_error" and a non-empty code and class.
std::optional<Failure> parse_cli_failure_envelope(std::string_view text);
// The envelope when `text` is one; otherwise an "untyped_operation_failure" of class
// "configuration" under `operation`, carrying the whole text as its message (bytes that
// are not UTF-8 become U+FFFD).
Failure parse_cli_failure_or_untyped(std::string_view operation, std::string_view text);

// The form shown outside the owner: operation, code and class kept; a fixed sentence
// chosen by code and class; the journal remedy; details pointing at the private journal.
Failure humanize_board_failure(const Failure& failure);

inline constexpr std::string_view kJournalRemedy =
    "Inspect the same owner's private failure journal and repair the failing operation";

// The failure's compact text, for operations that report refusals as text.
std::string board_operation_failure_json(std::string_view operation, std::string_view code,
                                         std::string_view failure_class, std::string message);

// A failed child command's failure: the last standard-error line that is an envelope, else
// "cli_error_envelope_missing"; details {"exitStatus", "originalEnvelopeDetails", "stderr"}.
Failure failure_from_cli_output(std::string_view operation, std::string_view stderr_text,
                                std::string_view exit_status);

// The "board_error" frames: the full form carries the failure unchanged and the whole
// record under "failure"; the short form carries the humanized failure's members.
records::Value board_error_frame(const Failure& failure, const std::optional<base::Uuid>& request_id);
records::Value humanized_board_error_frame(const Failure& failure, const std::optional<base::Uuid>& request_id);

// ("snapshot_admission", "snapshot_maintenance_busy", "transport").
bool is_snapshot_maintenance_busy(const Failure& failure);
// False for the refusals a healthy board meets every day (a busy store, a closed stream,
// a slow hello, an outdated producer, ...); true for every other failure.
bool is_unexpected_board_failure(const Failure& failure);

// The failures the board builds with fixed texts.
Failure maintenance_drain_timeout_failure();
Failure maintenance_interrupted_before_completion_failure();
Failure maintenance_interrupted_before_terminal_failure();
Failure snapshot_maintenance_failed_failure(std::string cause);
Failure snapshot_maintenance_busy_failure();
Failure custody_invalid_failure();
Failure board_actor_stopped_failure(std::string cause);
Failure session_invalid_failure(std::string_view operation);
Failure cli_error_envelope_missing_failure(std::string_view operation);
Failure untyped_operation_failure(std::string_view operation, std::string output);
// A failed custody store operation: "custody_busy" (transport) when the database was busy
// or locked, else "custody_integrity" (integrity); the store error's text as message.
Failure custody_sqlite_failure(const base::Error& store_error);
// The same from SQLite's extended result code (the connection's, read right after the
// failure): busy or locked primary codes are "custody_busy"; details {"sqliteCode"} when
// the code is not 0 (an error of our own layer has none).
Failure custody_sqlite_failure(const base::Error& store_error, int sqlite_code);

}  // namespace brisel::board
