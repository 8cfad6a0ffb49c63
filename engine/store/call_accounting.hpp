// Model-provider call accounting of learning jobs: every call is counted before it is
// made, per job, per principal and UTC day, and per session within the day, in one
// immediate transaction so concurrent processes never lose a count.
//
//   auto n = reserve_call(learning_db, "usr_1", "session-a", "job-9");  // the call's number
#pragma once

#include "base/result.hpp"
#include "base/sqlite.hpp"

#include <string_view>

namespace brisel::store {

// Errors: {"INVALID_ARGUMENT", "expired jobs cannot reserve provider calls"} and
// {"DB_ERROR", ...} ("database error: ...", "daily accounting overflow", ...).
base::Result<int64_t> reserve_call(base::sqlite::Database& db, std::string_view principal, std::string_view session,
                                   std::string_view job);

// Stand-in for the learning schema (another engine area): creates learning_jobs and
// learning_budgets with the columns accounting uses, when missing.
base::Result<void> ensure_learning_accounting_tables(base::sqlite::Database& db);

}  // namespace brisel::store
