#include "engine/board/transport_failures.hpp"

#include "base/sqlite_error_code.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "engine/board/private_files.hpp"
#include "engine/records/codec.hpp"

namespace brisel::board {

std::string failure_key(std::string_view error_text) {
  if (auto parsed = records::parse_value(error_text); parsed && parsed->is_object()) {
    if (const records::Value* code = parsed->find("code"); code && !code->is_null())
      return code->is_string() ? code->as_string() : records::to_text(*code);
  }
  return base::utf8::first_chars(error_text, 80);
}

base::Result<std::int64_t> record_transport_failure(base::sqlite::Database& db, std::string_view operation,
                                                    std::string_view error_text) {
  const std::int64_t now = base::time::now_epoch_ms();
  const std::string key = failure_key(error_text);
  auto st = db.prepare(
      "INSERT INTO transport_failures(occurred_at,operation,error,failure_key,first_at,count) "
      "VALUES(?1,?2,?3,?4,?1,1) ON CONFLICT(operation,failure_key) DO UPDATE SET "
      "occurred_at=excluded.occurred_at,error=excluded.error,count=count+1 RETURNING id");
  if (!st) return store_error(st.error());
  if (auto r = st->bind_all(now, operation, error_text, key); !r) return store_error(r.error());
  auto row = st->step();
  if (!row) return store_error(row.error());
  if (!*row) return board_failure("Transport failure insert returned no row");
  std::int64_t id = st->column_int64(0);
  if (auto done = st->step(); !done) return store_error(done.error());
  return id;
}

std::string store_error_to_board_failure(const base::Error& error) {
  return failure_to_json_string(custody_sqlite_failure(error, base::sqlite::extended_error_code(error)));
}

base::Error store_error(const base::Error& error) {
  return board_failure(store_error_to_board_failure(error));
}

std::string maintenance_error_to_failure_json(std::string_view text) {
  if (auto envelope = parse_cli_failure_envelope(text)) return failure_to_json_string(*envelope);
  return failure_to_json_string(snapshot_maintenance_failed_failure(base::utf8::lossy(text)));
}

}  // namespace brisel::board
