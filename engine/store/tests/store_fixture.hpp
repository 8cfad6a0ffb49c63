// A temporary folder with helpers to open a store in it and read single values.
#pragma once

#include "base/tests/temp_dir.hpp"
#include "engine/store/store.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace brisel::store::testing {

inline int64_t query_int(BriselStore& store, base::sqlite::Sql sql) {
  auto st = store.db().prepare(sql);
  EXPECT_TRUE(st.ok()) << (st ? "" : st.error().message);
  if (!st) return -1;
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row);
  return st->column_int64(0);
}

inline std::string query_text(BriselStore& store, base::sqlite::Sql sql) {
  auto st = store.db().prepare(sql);
  EXPECT_TRUE(st.ok()) << (st ? "" : st.error().message);
  if (!st) return {};
  auto row = st->step();
  if (!row || !*row) return {};
  return st->column_text(0);
}

class StoreTest : public base::testing::TempDir {
 protected:
  std::filesystem::path db_path() const { return dir_ / "agent" / "brisel" / "brisel.db"; }
  BriselStore open_store() {
    auto s = BriselStore::open(db_path(), dir_ / "vault");
    if (!s) {
      std::fprintf(stderr, "cannot open the test store: %s\n", s.error().message.c_str());
      std::abort();
    }
    return std::move(*s);
  }
};

}  // namespace brisel::store::testing
