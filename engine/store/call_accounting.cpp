#include "engine/store/call_accounting.hpp"

#include "base/time.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <ctime>
#include <limits>

namespace brisel::store {

namespace json = boost::json;
using base::Error;
using base::Result;

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
Error db_error(const Error& e) { return Error{"DB_ERROR", "database error: " + e.message}; }
Error db_error(std::string message) { return Error{"DB_ERROR", std::move(message)}; }

std::string utc_day() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}
}  // namespace

Result<void> ensure_learning_accounting_tables(base::sqlite::Database& db) {
  return db.exec_script(
      "CREATE TABLE IF NOT EXISTS learning_jobs (job_id TEXT PRIMARY KEY, state TEXT NOT NULL, calls_used INTEGER NOT "
      "NULL DEFAULT 0, updated_at TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS learning_budgets (principal_id TEXT NOT NULL, utc_day TEXT NOT NULL, calls_used "
      "INTEGER NOT NULL, sessions_json TEXT NOT NULL, PRIMARY KEY(principal_id, utc_day));");
}

Result<int64_t> reserve_call(base::sqlite::Database& db, std::string_view principal, std::string_view session,
                             std::string_view job) {
  auto tx = db.begin();
  if (!tx) return db_error(tx.error());
  {
    auto st = db.prepare("SELECT state FROM learning_jobs WHERE job_id=?1");
    if (!st) return db_error(st.error());
    (void)st->bind(1, job);
    auto row = st->step();
    if (!row) return db_error(row.error());
    if (!*row) return db_error("database error: Query returned no rows");
    if (st->column_text(0) == "expired")
      return Error{"INVALID_ARGUMENT", "expired jobs cannot reserve provider calls"};
  }
  const std::string day = utc_day();
  std::string sessions_text = "{}";
  {
    auto st = db.prepare("SELECT calls_used, sessions_json FROM learning_budgets WHERE principal_id=?1 AND utc_day=?2");
    if (!st) return db_error(st.error());
    (void)st->bind_all(principal, day);
    auto row = st->step();
    if (!row) return db_error(row.error());
    if (*row) {
      const int64_t used = st->column_int64(0);
      if (used < 0) return db_error("daily call accounting invalid");
      if (used == kMax) return db_error("daily accounting overflow");
      sessions_text = st->column_text(1);
    }
  }
  boost::system::error_code ec;
  auto sessions = json::parse(sessions_text, ec);
  if (ec || !sessions.is_object())
    return db_error("session accounting invalid: " + (ec ? ec.message() : std::string("not a JSON object")));
  int64_t old_session = 0;
  if (auto* v = sessions.as_object().if_contains(session)) {
    if (v->is_int64() && v->as_int64() >= 0) old_session = v->as_int64();
    else if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(kMax)) old_session = static_cast<int64_t>(v->as_uint64());
    else return db_error("session accounting invalid");
  }
  int64_t job_calls = 0;
  {
    auto st = db.prepare("SELECT calls_used FROM learning_jobs WHERE job_id=?1");
    if (!st) return db_error("job read failed: " + st.error().message);
    (void)st->bind(1, job);
    auto row = st->step();
    if (!row) return db_error("job read failed: " + row.error().message);
    if (!*row) return db_error("job missing");
    job_calls = st->column_int64(0);
  }
  if (job_calls < 0) return db_error("job call accounting invalid");
  if (job_calls == kMax) return db_error("job accounting overflow");
  if (old_session == kMax) return db_error("session accounting overflow");
  // Keys in ascending order: rebuild the object sorted.
  auto& obj = sessions.as_object();
  obj[session] = old_session + 1;
  std::vector<std::pair<std::string, json::value>> sorted;
  for (const auto& kv : obj) sorted.emplace_back(std::string(kv.key()), kv.value());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object ordered;
  for (auto& [k, v] : sorted) ordered[k] = std::move(v);
  if (auto r = db.exec("INSERT INTO learning_budgets (principal_id, utc_day, calls_used, sessions_json) VALUES (?1, ?2, "
                       "1, ?3) ON CONFLICT(principal_id, utc_day) DO UPDATE SET calls_used = calls_used + 1, "
                       "sessions_json = excluded.sessions_json",
                       principal, day, json::serialize(ordered));
      !r)
    return db_error(r.error());
  if (auto r = db.exec("UPDATE learning_jobs SET calls_used = ?2, updated_at = ?3 WHERE job_id = ?1", job,
                       job_calls + 1, base::time::iso8601_s(base::time::now()));
      !r)
    return db_error(r.error());
  if (auto r = tx->commit(); !r) return db_error(r.error());
  return job_calls + 1;
}

}  // namespace brisel::store
