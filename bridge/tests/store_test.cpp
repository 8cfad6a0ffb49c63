// The sticky-session store on a real SQLite file: claim and commit with the generation
// guard, expiry, deletion, pruning of per-session folders, and the private file modes.
#include "bridge/sticky_store.hpp"

#include "base/sqlite.hpp"

#include "base/tests/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace bridge {
namespace {

namespace fs = std::filesystem;

StickyCommit commit_of(std::string conversation, std::optional<int64_t> expected = std::nullopt) {
  StickyCommit c;
  c.expected_generation = expected;
  c.conversation_id = std::move(conversation);
  c.model = "m";
  c.ledger = {LedgerEntry{"user", "d1", std::nullopt, std::nullopt, true}};
  return c;
}

class BridgeStickyStore : public base::testing::TempDir {
 protected:
  struct {
    const fs::path* p;
    const fs::path& path() const { return *p; }
  } dir{&dir_};
};

TEST_F(BridgeStickyStore, GenerationGuardedClaimAndCommit) {
  auto store = StickyStore::open(dir.path() / "state" / "sessions.sqlite", 3600, "claude", "acct");
  ASSERT_TRUE(store) << store.error().message;
  auto& s = **store;
  EXPECT_EQ(fs::status(dir.path() / "state" / "sessions.sqlite").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(*s.load("h:a"));

  ASSERT_TRUE(*s.commit("h:a", commit_of("conv-1")));
  auto row = *s.load("h:a");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->generation, 1);
  EXPECT_FALSE(row->dirty);
  EXPECT_EQ(row->conversation_id, "conv-1");
  EXPECT_EQ(row->ledger.size(), 1u);

  auto claim = *s.claim("h:a", 1);
  EXPECT_TRUE(claim.first);
  EXPECT_EQ(claim.second, 2);
  EXPECT_TRUE((*s.load("h:a"))->dirty);
  // A second claim of the old generation loses: another turn already moved the row.
  EXPECT_FALSE(s.claim("h:a", 1)->first);
  // A commit expecting a stale generation saves nothing; the right one saves.
  EXPECT_FALSE(*s.commit("h:a", commit_of("stale", 7)));
  EXPECT_TRUE(*s.commit("h:a", commit_of("conv-2", 2)));
  row = *s.load("h:a");
  EXPECT_EQ(row->conversation_id, "conv-2");
  EXPECT_EQ(row->generation, 3);
  EXPECT_FALSE(row->dirty);
  EXPECT_EQ(*s.count_active(), 1);
  ASSERT_TRUE(s.remove("h:a"));
  EXPECT_FALSE(*s.load("h:a"));
}

TEST_F(BridgeStickyStore, PruneRemovesExpiredRowsAndTheirFolders) {
  auto store = StickyStore::open(dir.path() / "sessions.sqlite", 60, "agy", "acct");
  ASSERT_TRUE(store);
  ASSERT_TRUE(*(*store)->commit("user:old", commit_of("c")));
  // Age the row past its lifetime with a direct update of the file.
  {
    auto db = base::sqlite::Database::open(dir.path() / "sessions.sqlite");
    ASSERT_TRUE(db->exec("UPDATE sticky_v2 SET last_used_at = last_used_at - 1000"));
  }
  auto id = archive_session_id("agy", "acct", "user:old");
  EXPECT_EQ(id.size(), 32u);
  fs::create_directories(dir.path() / "archives" / id);
  fs::create_directories(dir.path() / "work" / "agy" / id);
  fs::create_directories(dir.path() / "archives" / "keep");
  EXPECT_FALSE(*(*store)->load("user:old"));  // expired rows are not loaded
  auto pruned = (*store)->prune_expired(dir.path() / "archives", dir.path() / "work");
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_EQ(*pruned, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "archives" / id));
  EXPECT_FALSE(fs::exists(dir.path() / "work" / "agy" / id));
  EXPECT_TRUE(fs::exists(dir.path() / "archives" / "keep"));
  EXPECT_EQ(*(*store)->count_active(), 0);
}

// Bridges of several backends can share one state folder: the prune of any of them removes
// every expired row, and the expired rows of the earlier layout's table, which it keeps.
TEST_F(BridgeStickyStore, PruneCoversOtherBackendsAndTheLegacyTable) {
  auto db_path = dir.path() / "sessions.sqlite";
  auto agy = StickyStore::open(db_path, 60, "agy", "acct");
  auto codex = StickyStore::open(db_path, 60, "codex", "other");
  ASSERT_TRUE(agy && codex);
  ASSERT_TRUE(*(*agy)->commit("user:a", commit_of("c1")));
  ASSERT_TRUE(*(*codex)->commit("user:b", commit_of("c2")));
  ASSERT_TRUE(*(*codex)->commit("user:fresh", commit_of("c3")));
  {
    auto db = base::sqlite::Database::open(db_path);
    ASSERT_TRUE(db->exec("UPDATE sticky_v2 SET last_used_at = last_used_at - 1000 WHERE session_key != 'user:fresh'"));
    ASSERT_TRUE(db->exec_script(
        "CREATE TABLE sticky_sessions (session_key TEXT, last_used_at REAL);"
        "INSERT INTO sticky_sessions VALUES ('old', 1.0), ('new', 9e12);"));
  }
  auto pruned = (*agy)->prune_expired(dir.path() / "archives", dir.path() / "work");
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_EQ(*pruned, 2);
  auto db = base::sqlite::Database::open(db_path);
  auto keys = db->prepare("SELECT group_concat(session_key, ',') FROM (SELECT session_key FROM sticky_v2 ORDER BY 1)");
  ASSERT_TRUE(keys && *keys->step());
  EXPECT_EQ(keys->column_text(0), "user:fresh");
  auto legacy = db->prepare("SELECT group_concat(session_key, ',') FROM sticky_sessions");
  ASSERT_TRUE(legacy && *legacy->step());
  EXPECT_EQ(legacy->column_text(0), "new");
}

TEST_F(BridgeStickyStore, BrokenLedgerAndUnopenableFile) {
  auto store = StickyStore::open(dir.path() / "sessions.sqlite", 3600, "agy", "acct");
  ASSERT_TRUE(*(*store)->commit("h:x", commit_of("c")));
  {
    auto db = base::sqlite::Database::open(dir.path() / "sessions.sqlite");
    ASSERT_TRUE(db->exec("UPDATE sticky_v2 SET ledger = '[{\"role\":1}]'"));
  }
  auto row = (*store)->load("h:x");
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().message.rfind("sessions.sqlite ledger: ", 0), 0u);
  fs::create_directories(dir.path() / "blocked" / "sessions.sqlite");
  auto bad = StickyStore::open(dir.path() / "blocked" / "sessions.sqlite", 60, "agy", "acct");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("sessions.sqlite: ", 0), 0u);
}

}  // namespace
}  // namespace bridge
