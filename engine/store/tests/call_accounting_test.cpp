#include "engine/store/call_accounting.hpp"

#include "base/tests/temp_dir.hpp"

namespace brisel::store {
namespace {

class StoreCallAccounting : public base::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    auto db = base::sqlite::Database::open(dir_ / "learning.db");
    ASSERT_TRUE(db.ok());
    db_.emplace(std::move(*db));
    ASSERT_TRUE(ensure_learning_accounting_tables(*db_));
    ASSERT_TRUE(db_->exec_script("INSERT INTO learning_jobs VALUES ('j1','running',0,'t'),('old','expired',3,'t');"));
  }
  std::string text(base::sqlite::Sql sql) {
    auto st = db_->prepare(sql);
    if (!st || !*st->step()) return {};
    return st->column_text(0);
  }
  std::optional<base::sqlite::Database> db_;
};

TEST_F(StoreCallAccounting, CountsPerJobDayAndSession) {
  EXPECT_EQ(*reserve_call(*db_, "usr_1", "s-b", "j1"), 1);
  EXPECT_EQ(*reserve_call(*db_, "usr_1", "s-b", "j1"), 2);
  EXPECT_EQ(*reserve_call(*db_, "usr_1", "s-a", "j1"), 3);
  EXPECT_EQ(text("SELECT calls_used FROM learning_budgets"), "3");
  EXPECT_EQ(text("SELECT sessions_json FROM learning_budgets"), R"({"s-a":1,"s-b":2})");
}

TEST_F(StoreCallAccounting, RefusalsChangeNoCount) {
  auto expired = reserve_call(*db_, "usr_1", "s", "old");
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error(), (base::Error{"INVALID_ARGUMENT", "expired jobs cannot reserve provider calls"}));
  ASSERT_TRUE(reserve_call(*db_, "usr_1", "s", "j1"));
  const struct {
    const char* name;
    const char* sessions;
    const char* error;
  } cases[] = {{"array", "[1]", "session accounting invalid: not a JSON object"},
               {"negative", R"({"s":-1})", "session accounting invalid"},
               {"fractional", R"({"s":1.5})", "session accounting invalid"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->exec("UPDATE learning_budgets SET sessions_json = ?1", c.sessions));
    auto r = reserve_call(*db_, "usr_1", "s", "j1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(text("SELECT calls_used FROM learning_jobs WHERE job_id='j1'"), "1");
    EXPECT_EQ(text("SELECT calls_used FROM learning_budgets"), "1");
  }
}

}  // namespace
}  // namespace brisel::store
