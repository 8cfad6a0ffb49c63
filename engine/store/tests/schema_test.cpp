#include "engine/store/tests/store_fixture.hpp"

#include "base/process.hpp"

#include <sys/stat.h>

#include <fstream>

namespace brisel::store::testing {
namespace {

class StoreSchema : public StoreTest {};

TEST_F(StoreSchema, NewFileEndsAtVersion16WithIncrementalVacuum) {
  auto store = open_store();
  EXPECT_EQ(query_int(store, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations"), 16);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM schema_migrations"), 16);
  EXPECT_EQ(query_int(store, "PRAGMA auto_vacuum"), 2);  // INCREMENTAL
  EXPECT_EQ(query_text(store, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(store, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(query_int(store, "SELECT generation FROM skill_catalog_meta WHERE singleton=1"), 0);
  EXPECT_EQ(query_int(store, "SELECT total FROM event_totals"), 0);
  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(db_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StoreSchema, ReopeningAPreparedStoreWritesNothing) {
  auto first = open_store();
  const int64_t before = query_int(first, "PRAGMA data_version");
  { auto second = open_store(); }
  // data_version changes on this connection only when another connection commits.
  EXPECT_EQ(query_int(first, "PRAGMA data_version"), before);
}

TEST_F(StoreSchema, Sqlite3ShellSeesTheSchema) {
  { auto store = open_store(); }
  auto sqlite3 = base::process::find_program("sqlite3", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  ASSERT_TRUE(sqlite3) << "sqlite3 is missing: run scripts/bootstrap";
  base::process::Options o;
  o.argv = {sqlite3->string(), db_path().string(),
            "SELECT name FROM sqlite_schema WHERE type IN ('table','trigger') ORDER BY name; "
            "SELECT MAX(version) FROM schema_migrations;"};
  auto out = base::process::run(o, std::chrono::seconds(20));
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(out->status.success()) << out->err;
  for (const char* name :
       {"events", "user_memories", "project_memories", "global_memories", "skills", "vault_notes", "team_messages",
        "import_ledger", "session_messages", "memories_fts", "event_totals", "memory_replication_state",
        "memory_vectors", "memory_topics", "memory_topic_members", "memory_dream_reviewed", "skill_vectors",
        "skill_packages", "skill_peer_availability", "skill_project_provenance", "skill_revision_metadata",
        "skill_context_handles", "skill_read_receipts", "skill_project_repositories", "skill_project_legacy_ids",
        "memory_sleep_buckets",
        "memory_event_authors", "peer_session_outbox", "mesh_colleagues", "user_memories_au",
        "events_total_insert", "global_memories_sleep_ad"})
    EXPECT_NE(("\n" + out->out).find(std::string("\n") + name + "\n"), std::string::npos) << name;
  EXPECT_NE(out->out.find("\n16\n"), std::string::npos);
}

TEST_F(StoreSchema, EventTotalsFollowEventsAndRefuseAMissingRow) {
  auto store = open_store();
  auto& db = store.db();
  ASSERT_TRUE(db.exec("INSERT INTO events (event_id, uri, action, payload, timestamp, origin_device, signature) "
                      "VALUES ('e1','brisel://team/x','team_send','{}',1,'d','local-assertion')"));
  EXPECT_EQ(query_int(store, "SELECT total FROM event_totals"), 1);
  ASSERT_TRUE(db.exec("DELETE FROM events WHERE event_id='e1'"));
  EXPECT_EQ(query_int(store, "SELECT total FROM event_totals"), 0);
  ASSERT_TRUE(db.exec("DELETE FROM event_totals"));
  auto r = db.exec("INSERT INTO events (event_id, uri, action, payload, timestamp, origin_device, signature) "
                   "VALUES ('e2','brisel://team/x','team_send','{}',1,'d','local-assertion')");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("Event total missing"), std::string::npos);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM events"), 0);
}

TEST_F(StoreSchema, FullTextFollowsUpdatesAndDeletesOfTheSameCollection) {
  auto store = open_store();
  ASSERT_TRUE(store.remember_user("alice", "uses vim keybindings", {}, "dev"));
  ASSERT_TRUE(store.remember_project("repo", "uses vim keybindings", {}, "dev"));
  auto& db = store.db();
  ASSERT_TRUE(db.exec("UPDATE user_memories SET content='uses emacs keybindings'"));
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memories_fts WHERE memories_fts MATCH 'vim'"), 1);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memories_fts WHERE memories_fts MATCH 'emacs'"), 1);
  ASSERT_TRUE(db.exec("DELETE FROM user_memories"));
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memories_fts WHERE memories_fts MATCH 'emacs'"), 0);
  EXPECT_EQ(query_text(store, "SELECT uri FROM memories_fts WHERE memories_fts MATCH 'vim'"), "brisel://project/repo");
}

TEST_F(StoreSchema, WidenedModesAreNarrowedOnOpen) {
  { auto store = open_store(); }
  std::ofstream(db_path().string() + "-wal").put('\0');
  ASSERT_EQ(::chmod(db_path().c_str(), 0644), 0);
  ASSERT_EQ(::chmod((db_path().string() + "-wal").c_str(), 0664), 0);
  { auto store = open_store(); }
  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (::stat((db_path().string() + "-wal").c_str(), &st) == 0) {
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(StoreSchema, LegacyTeamIdentifierAndTeamMessagesMoveToTheTeamName) {
  {
    auto store = open_store();
    auto& db = store.db();
    // Take the store back to version 14, holding data of the legacy team.
    ASSERT_TRUE(db.exec_script(
        "DELETE FROM schema_migrations WHERE version IN (15, 16);"
        "DROP INDEX idx_team_messages_scope_channel; ALTER TABLE team_messages DROP COLUMN scope;"
        "CREATE INDEX idx_team_messages_channel ON team_messages(channel);"
        "DROP TABLE mesh_colleagues;"
        "INSERT INTO team_messages (channel, sender, content, timestamp) VALUES ('general','bob','hi',1);"
        "INSERT INTO memory_replication_scopes VALUES ('team:team_5e0c7a31-2d44-4b9e-8f16-a7c3b2e90d58', 7);"
        "INSERT INTO memory_replication_scopes VALUES ('team:kestrum', 9);"
        "INSERT INTO memory_replication_cursors VALUES ('peer1','team:team_5e0c7a31-2d44-4b9e-8f16-a7c3b2e90d58', 12);"
        "INSERT INTO skill_projects VALUES ('p1','P','team','team_5e0c7a31-2d44-4b9e-8f16-a7c3b2e90d58',1,'now');"
        "INSERT INTO skill_migration_map VALUES ('old','pkg',"
        "'brisel://skills/team/team_5e0c7a31-2d44-4b9e-8f16-a7c3b2e90d58/x','now');"
        "INSERT INTO skill_shared_grants VALUES ('team:team_5e0c7a31-2d44-4b9e-8f16-a7c3b2e90d58','tok');"));
  }
  auto store = open_store();
  EXPECT_EQ(query_int(store, "SELECT MAX(version) FROM schema_migrations"), 16);
  EXPECT_EQ(query_text(store, "SELECT scope FROM team_messages"), "kestrum");
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_replication_scopes"), 1);
  EXPECT_EQ(query_int(store, "SELECT replication_floor FROM memory_replication_scopes WHERE scope='team:kestrum'"), 7);
  EXPECT_EQ(query_int(store, "SELECT cursor FROM memory_replication_cursors WHERE scope='team:kestrum'"), 12);
  EXPECT_EQ(query_text(store, "SELECT owner_id FROM skill_projects"), "kestrum");
  EXPECT_EQ(query_text(store, "SELECT canonical_uri FROM skill_migration_map"), "brisel://skills/team/kestrum/x");
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM skill_shared_grants"), 0);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM mesh_colleagues"), 0);  // recreated
}

TEST(StoreLocations, EnvironmentAndFallbacks) {
  struct Case {
    const char* name;
    const char* agent_dir;
    const char* home;
    const char* db;
    std::string want_db;
  } cases[] = {
      {"db trimmed", nullptr, "/h", "  /x/my.db  ", "/x/my.db"},
      {"db blank falls back", nullptr, "/h", "   ", "/h/.pi/agent/brisel/brisel.db"},
      {"agent dir", " /agent ", "/h", nullptr, "/agent/brisel/brisel.db"},
      {"no home", nullptr, nullptr, nullptr, "./.pi/agent/brisel/brisel.db"},
  };
  const char* saved_home = std::getenv("HOME");
  std::string home_copy = saved_home ? saved_home : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = [](const char* k, const char* v) { v ? ::setenv(k, v, 1) : ::unsetenv(k); };
    set("PI_CODING_AGENT_DIR", c.agent_dir);
    set("HOME", c.home);
    set("BRISEL_DB", c.db);
    EXPECT_EQ(BriselStore::default_db_path().string(), c.want_db);
  }
  ::unsetenv("PI_CODING_AGENT_DIR");
  ::unsetenv("BRISEL_DB");
  if (saved_home) ::setenv("HOME", home_copy.c_str(), 1);
}

TEST(StoreInMemory, CloneOfAnInMemoryStoreIsEmpty) {
  auto store = BriselStore::open_in_memory();
  ASSERT_TRUE(store.ok()) << store.error().message;
  ASSERT_TRUE(store->remember_global("t", "hello", {}, "dev"));
  auto clone = store->try_clone();
  ASSERT_TRUE(clone.ok());
  EXPECT_EQ(query_int(*clone, "SELECT count(*) FROM global_memories"), 0);
  EXPECT_EQ(query_int(*clone, "SELECT MAX(version) FROM schema_migrations"), 16);
}

}  // namespace
}  // namespace brisel::store::testing
