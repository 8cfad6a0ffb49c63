#include "engine/store/handoff.hpp"

#include "base/tests/temp_dir.hpp"

#include <sys/stat.h>

namespace brisel::store {
namespace {

class StoreHandoff : public base::testing::TempDir {
 protected:
  std::filesystem::path profile() const { return dir_ / "profiles" / "work.db"; }
  HandoffRequest record(std::string topic, std::string decision, std::optional<std::string> task = std::nullopt) {
    HandoffRequest r;
    r.action = HandoffAction::record;
    r.topic = std::move(topic);
    r.decision = std::move(decision);
    r.task = std::move(task);
    return r;
  }
};

TEST_F(StoreHandoff, ReadRecordSupersedeAndBindings) {
  auto first = run_handoff(profile(), dir_, "sess-1", {});
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->task, "sess-1");
  EXPECT_TRUE(first->decisions.empty());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "profiles" / "work.db.handoff").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir_ / "profiles" / "work.db.handoff" / "store.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto a = run_handoff(profile(), dir_, "sess-1", record("db", "use WAL", "release"));
  ASSERT_TRUE(a.ok()) << a.error().message;
  auto dup = run_handoff(profile(), dir_, "sess-1", record("db", "again", "release"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "topic already has a current decision; use supersede");
  EXPECT_TRUE(run_handoff(profile(), dir_, "sess-1", record("db", "other task", "other")).ok());
  // The session is bound to the last named task in this directory.
  auto bound = run_handoff(profile(), dir_, "sess-1", {});
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(bound->task, "other");

  HandoffRequest sup;
  sup.action = HandoffAction::supersede;
  sup.task = "release";
  sup.decision = "use WAL with NORMAL sync";
  sup.replaces = a->decisions[0].id;
  auto s = run_handoff(profile(), dir_, "sess-2", sup);
  ASSERT_TRUE(s.ok()) << s.error().message;
  ASSERT_EQ(s->decisions.size(), 1u);
  EXPECT_EQ(s->decisions[0].topic, "db");
  EXPECT_EQ(s->decisions[0].replaces, a->decisions[0].id);
  auto stale = run_handoff(profile(), dir_, "sess-2", sup);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message, "replaces must be the exact current decision ID in this task");
  sup.replaces = s->decisions[0].id;
  sup.topic = "other topic";
  EXPECT_EQ(run_handoff(profile(), dir_, "sess-2", sup).error().message,
            "topic does not match the decision being replaced");
}

TEST_F(StoreHandoff, RefusesBadInputAndUnsafeFiles) {
  const struct {
    const char* name;
    std::string session;
    HandoffRequest req;
    std::string error;
  } cases[] = {
      {"blank session", " ", {}, "session and an explicit task must not be blank"},
      {"blank decision", "s", record("t", "  "), "topic and decision must not be blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_handoff(profile(), dir_, c.session, c.req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  ASSERT_TRUE(run_handoff(profile(), dir_, "s", {}).ok());
  ASSERT_EQ(::chmod((dir_ / "profiles" / "work.db.handoff" / "store.db").c_str(), 0644), 0);
  EXPECT_EQ(run_handoff(profile(), dir_, "s", {}).error().message,
            "handoff database must be a private owned regular file with mode 0600");
  EXPECT_EQ(run_handoff(profile(), dir_ / "profiles" / "work.db.handoff" / "store.db", "s", {}).error().message,
            "--cwd must identify a directory");
}

}  // namespace
}  // namespace brisel::store
