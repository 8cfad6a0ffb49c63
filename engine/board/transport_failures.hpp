// The board's journal of transport failures (one row per operation and failure key,
// counted up when the same failure repeats) and the mapping of database errors to failures.
//
//   auto id = board::record_transport_failure(db, "unix_connection", error_text);
//   if (!r) return board::store_error(r.error());
//
// Everything runs on the caller's thread with the board database it holds.
#pragma once

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "engine/board/failure_record.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace brisel::board {

// The "code" of a JSON object error (a string as it is, another non-null value as compact
// JSON); otherwise the first 80 characters of the text.
std::string failure_key(std::string_view error_text);

// Inserts or counts up the row of (operation, key of `error_text`); returns its id. A
// database error comes back as the store failure's JSON text (code BOARD_FAILURE).
base::Result<std::int64_t> record_transport_failure(base::sqlite::Database& db, std::string_view operation,
                                                    std::string_view error_text);

// A database error as a failure text: "custody_busy" for a busy or locked database, else
// "custody_integrity"; details {"sqliteCode"} when SQLite reported it. Call it on the
// thread that got the error, before the next database call.
std::string store_error_to_board_failure(const base::Error& error);
// The same as an error value whose message is the failure text.
base::Error store_error(const base::Error& error);

// A stored maintenance error: its envelope, else a snapshot_maintenance_failed failure.
std::string maintenance_error_to_failure_json(std::string_view text);

}  // namespace brisel::board
