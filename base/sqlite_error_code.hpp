// SQLite's extended result code behind an error of base::sqlite, for callers that report
// it (a busy database is 5, a locked table 6, a primary key conflict 1555).
//
//   auto r = db.exec(...);
//   if (!r) report(r.error().message, base::sqlite::extended_error_code(r.error()));
//
// Kept apart from sqlite.hpp so that its many includers do not rebuild for it.
#pragma once

#include "base/result.hpp"

namespace base::sqlite {

// The code of the error when it is the last one that SQLite reported on this thread;
// 0 for errors of our own layer (or when another SQLite error came in between).
int extended_error_code(const Error& error);

}  // namespace base::sqlite
