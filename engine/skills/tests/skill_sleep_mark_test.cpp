// Sleep marks of local skills: queued per bucket, moved forward on every mark, and left
// alone for the sleep pass's own changes and for shared scopes.
#include "engine/skills/skill_event_log.hpp"
#include "engine/skills/skill_scope.hpp"
#include "engine/store/store.hpp"

#include <gtest/gtest.h>

namespace brisel::skills {
namespace {

const std::string kUser = "usr_00000000-0000-4000-8000-000000000001";
const std::string kProject = "prj_00000000-0000-4000-8000-000000000002";
const std::string kUnregistered = "prj_00000000-0000-4000-8000-000000000003";

class SleepMarks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = base::sqlite::Database::open_memory();
    ASSERT_TRUE(opened.ok());
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(store::run_migrations(*db_));
    ASSERT_TRUE(
        db_->exec("INSERT INTO skill_projects (project_id, display_name, owner_kind, owner_id, created_at) "
                  "VALUES(?1,'p','user',?2,'t')",
                  kProject, kUser));
  }
  static records::SkillScope scope(const std::string& text) {
    return std::get<records::SkillScope>(parse_skill_scope(text));
  }
  int64_t value(base::sqlite::Sql sql) {
    auto st = db_->prepare(sql);
    EXPECT_TRUE(st.ok());
    auto row = st->step();
    EXPECT_TRUE(row.ok() && *row);
    return st->column_int64(0);
  }
  void mark(const std::string& scope_text, std::string_view reason, int64_t now) {
    EXPECT_FALSE(mark_skill_sleep_dirty(*db_, scope(scope_text), "pkg", "blake3:r", reason, now).has_value());
  }
  std::optional<base::sqlite::Database> db_;
};

TEST_F(SleepMarks, RepeatedMarksMoveForwardAndBucketsNeverGoBack) {
  mark("personal:" + kUser, "edit", 1000);
  mark("personal:" + kUser, "edit", 1000);
  EXPECT_EQ(value("SELECT updated_at FROM skill_sleep_dirty"), 1001);
  mark("personal:" + kUser, "edit", 900);
  EXPECT_EQ(value("SELECT last_write FROM skill_sleep_buckets"), 1000);
  EXPECT_EQ(value("SELECT updated_at FROM skill_sleep_dirty"), 1002);
  mark("project:" + kProject, "related-skill-change", 1000);
  EXPECT_EQ(value("SELECT COUNT(*) FROM skill_sleep_dirty"), 2);
}

TEST_F(SleepMarks, SleepPassChangesAndSharedScopesAreNotQueued) {
  mark("personal:" + kUser, "skill-sleep:merge", 1000);
  mark("team:core", "edit", 1000);
  mark("project:" + kUnregistered, "edit", 1000);
  EXPECT_EQ(value("SELECT COUNT(*) FROM skill_sleep_dirty"), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM skill_sleep_buckets"), 0);
}

}  // namespace
}  // namespace brisel::skills
