#include "engine/store/session_search.hpp"
#include "engine/store/sleep.hpp"
#include "engine/store/tests/store_fixture.hpp"

#include "base/process.hpp"

#include <fstream>

namespace brisel::store::testing {
namespace {

class StoreMemory : public StoreTest {};

TEST_F(StoreMemory, RememberingTheSameTextTwiceWritesOnce) {
  auto store = open_store();
  auto a = store.remember_user("alice", "likes tea", {"drink"}, "dev");
  ASSERT_TRUE(a.ok()) << a.error().message;
  ASSERT_TRUE(store.db().exec("UPDATE user_memories SET updated_at = 5"));
  auto b = store.remember_user("alice", "likes tea", {"drink"}, "dev");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(query_int(store, "SELECT updated_at FROM user_memories"), 5);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM events"), 1);
  // Different tags: same row, new tags, one more event.
  auto c = store.remember_user("alice", "likes tea", {"drink", "morning"}, "dev");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, *a);
  EXPECT_EQ(query_text(store, "SELECT tags FROM user_memories"), R"(["drink","morning"])");
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM events"), 2);
  // A user memory is private: no replication rows, timestamp in seconds.
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_replication_local_events"), 0);
  EXPECT_LT(query_int(store, "SELECT MAX(timestamp) FROM events"), int64_t{100000000000});
  EXPECT_EQ(query_text(store, "SELECT payload FROM events ORDER BY id LIMIT 1"),
            R"({"content":"likes tea","tags":["drink"],"user_id":"alice"})");
}

TEST_F(StoreMemory, SharedWritesCarryAVersionedMutationAndStateRow) {
  auto store = open_store();
  ASSERT_TRUE(store.remember_project("velinto", "build with ninja", {}, "dev"));
  ASSERT_TRUE(store.remember_global("a", "same text", {}, "dev"));
  ASSERT_TRUE(store.remember_global("b", "same text", {}, "dev"));
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM global_memories"), 2);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_replication_state"), 3);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_replication_local_events"), 3);
  EXPECT_EQ(query_int(store, "SELECT json_extract(payload,'$.replication_version') FROM events LIMIT 1"), 1);
  // Versioned timestamps are microseconds and never go back for an entity.
  ASSERT_TRUE(store.db().exec("UPDATE memory_replication_state SET timestamp = 9000000000000000 "
                              "WHERE uri = 'brisel://project/velinto'"));
  auto id = query_int(store, "SELECT id FROM project_memories");
  ASSERT_TRUE(store.batch_mutate_memories({{"brisel://project/velinto", id, std::string("build with make")}}, "dev"));
  EXPECT_EQ(query_int(store, "SELECT timestamp FROM events ORDER BY id DESC LIMIT 1"), 9000000000000001);
  EXPECT_EQ(query_text(store, "SELECT content FROM memory_replication_state WHERE uri='brisel://project/velinto'"),
            "build with make");
}

TEST_F(StoreMemory, ListingPagesAndTargets) {
  auto store = open_store();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.remember_global("t" + std::to_string(i), "g" + std::to_string(i), {"x"}, "d"));
  auto global = store.list_memories("global", 0, 2);
  auto memory = store.list_memories("memory", 0, 2);
  ASSERT_TRUE(global.ok() && memory.ok());
  EXPECT_EQ(*global, *memory);
  EXPECT_NE(global->find(R"("next_id":2)"), std::string::npos) << *global;
  EXPECT_NE(global->find(R"("uri":"brisel://memory/t0")"), std::string::npos);
  auto one = store.list_memories("global", 0, 0);
  ASSERT_TRUE(one.ok());
  EXPECT_NE(one->find(R"("next_id":1)"), std::string::npos);
  auto empty = store.list_memories("brisel://memory/t1", 5, 10);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, R"({"memories":[],"next_id":null})");
  EXPECT_FALSE(store.list_memories("brisel://team/x", 0, 1).ok());
}

TEST_F(StoreMemory, BatchIsAllOrNothing) {
  auto store = open_store();
  auto id = store.remember_user("alice", "old text", {}, "dev");
  ASSERT_TRUE(id.ok());
  const int64_t events = query_int(store, "SELECT count(*) FROM events");
  const struct {
    const char* name;
    std::vector<MemoryMutation> ops;
    std::string error;
  } cases[] = {
      {"empty", {}, "Not found: batch requires at least 1 operation"},
      {"second fails", {{"brisel://user/alice", *id, std::string("new text")}, {"brisel://user/alice", 999, {}}},
       "memory ID absent in exact scope"},
      {"wrong scope", {{"brisel://user/bob", *id, {}}}, "memory ID absent in exact scope"},
      {"blank replacement", {{"brisel://user/alice", *id, std::string("  ")}}, "Replacement cannot be empty"},
      {"not a memory URI", {{"brisel://team/x", 1, {}}}, "expected an exact memory URI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store.batch_mutate_memories(c.ops, "dev");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(query_text(store, "SELECT content FROM user_memories"), "old text");
    EXPECT_EQ(query_int(store, "SELECT count(*) FROM events"), events);
  }
  auto ok = store.batch_mutate_memories({{"brisel://user/alice", *id, std::string("new text")}}, "dev");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 1);
  EXPECT_EQ(query_text(store, "SELECT action FROM events ORDER BY id DESC LIMIT 1"), "replace");
}

TEST_F(StoreMemory, SleepMarksOnlyForTheSleepDevice) {
  auto store = open_store();
  ASSERT_TRUE(configure_sleep_device(store, "laptop"));
  ASSERT_TRUE(store.remember_user("alice", "from elsewhere", {}, "phone"));
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_sleep_owned"), 0);
  auto id = store.remember_user("alice", "from here", {}, "laptop");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_sleep_dirty WHERE bucket='user/alice'"), 1);
  const int64_t written = query_int(store, "SELECT last_write FROM memory_sleep_buckets");
  auto due = sleep_due(store, written + 599);
  ASSERT_TRUE(due.ok());
  EXPECT_TRUE(due->empty());
  due = sleep_due(store, written + 600);
  ASSERT_TRUE(due.ok());
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0], "user/alice");
  auto failed = sleep_failed(store, "user/alice", written + 600);
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(*failed);
  EXPECT_TRUE(sleep_due(store, written + 700)->empty());
  EXPECT_TRUE(*sleep_failed(store, "user/alice", written + 2400));
  EXPECT_FALSE(sleep_failed(store, "user/nobody", 0).ok());
  EXPECT_FALSE(*skill_sleep_failed(store, "skills/x", 0));
  // A removal updates ownership but leaves no dirty mark; deleting clears both.
  ASSERT_TRUE(store.db().exec("DELETE FROM memory_sleep_dirty"));
  ASSERT_TRUE(store.batch_mutate_memories({{"brisel://user/alice", *id, {}}}, "laptop"));
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_sleep_dirty"), 0);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_sleep_owned"), 0);
}

TEST(StoreSleepBuckets, BucketNames) {
  const struct {
    const char* bucket;
    std::optional<MemoryTable> table;
    const char* error;
  } cases[] = {{"global", MemoryTable::global, ""},   {"global/", MemoryTable::global, ""},
               {"global/x", MemoryTable::global, ""}, {"user/a", MemoryTable::user, ""},
               {"project/r", MemoryTable::project, ""}, {"user", std::nullopt, "invalid bucket"},
               {"team/x", std::nullopt, "unknown bucket"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket);
    auto r = bucket_scope(c.bucket);
    if (c.table) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.table);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST_F(StoreMemory, TwoWriterProcessesLoseNothing) {
  { auto store = open_store(); }
  const auto writer = std::filesystem::path(VELINTO_BIN_DIR) / "brisel_store_writer";
  auto start = [&](const char* kind, const char* prefix) {
    base::process::Options o;
    o.argv = {writer.string(), db_path().string(), kind, "shared", prefix, "200"};
    return base::process::spawn(o);
  };
  auto cli = start("project", "brisel");
  auto daemon = start("project", "briseld");
  ASSERT_TRUE(cli.ok() && daemon.ok());
  std::string out;
  for (auto* child : {&*cli, &*daemon}) {
    while (child->output_open())
      (void)child->read_output(std::chrono::seconds(30), [&](base::process::Stream, std::string_view d) { out += d; });
    auto status = child->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->success()) << out;
  }
  auto store = open_store();
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM project_memories"), 400);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM events"), 400);
  EXPECT_EQ(query_int(store, "SELECT total FROM event_totals"), 400);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_replication_state"), 400);
}

TEST_F(StoreMemory, RecallReadsNewestFirst) {
  auto store = open_store();
  ASSERT_TRUE(store.remember_global("style", "first", {"a"}, "d"));
  ASSERT_TRUE(store.remember_global("style", "second", {}, "d"));
  ASSERT_TRUE(store.db().exec("UPDATE global_memories SET updated_at = id"));
  ASSERT_TRUE(store.db().exec("UPDATE global_memories SET tags = 'not json' WHERE content = 'second'"));
  auto rows = store.get_global_memories(std::string("style"));
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].content, "second");
  EXPECT_TRUE((*rows)[0].tags.empty());
  EXPECT_EQ((*rows)[1].tags, std::vector<std::string>{"a"});
  EXPECT_EQ(store.get_global_memories(std::nullopt)->size(), 2u);
  EXPECT_TRUE(store.get_user_memories("nobody")->empty());
}

TEST_F(StoreMemory, SessionFilesIndexOnceAndSearchWithSnippets) {
  auto store = open_store();
  const auto dir = dir_ / "myproject";
  std::filesystem::create_directories(dir);
  const auto file = dir / "2026-01-01_abc.jsonl";
  std::ofstream(file) << R"({"type":"message","message":{"role":"user","content":"How do I build Velinto?","timestamp":1000}})"
                      << "\nnot json\n\n"
                      << R"({"type":"message","message":{"role":"assistant","content":"   "}})" << "\n"
                      << R"({"type":"message","message":{"role":"assistant","content":[{"type":"text","text":"Run"},{"type":"image"},{"type":"text","text":"ninja to BUILD."}]},"timestamp":"2026-01-01T00:00:02Z"})"
                      << "\n"
                      << R"({"type":"message","message":{"role":"tool","content":"build log"}})" << "\n";
  auto n = store.index_session_file(file, std::nullopt);
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(*store.index_session_file(file, std::nullopt), 0);
  EXPECT_EQ(query_text(store, "SELECT session_id FROM session_messages LIMIT 1"), "2026-01-01_abc");
  EXPECT_EQ(query_text(store, "SELECT project FROM session_messages LIMIT 1"), "myproject");
  EXPECT_EQ(query_int(store, "SELECT MAX(turn_index) FROM session_messages"), 1);
  auto hits = store.search_sessions("build", std::nullopt, std::nullopt, 10, 0);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].role, "assistant");  // newest first
  EXPECT_EQ((*hits)[0].timestamp, 1767225602000);
  EXPECT_EQ((*hits)[0].content, "Run ninja to BUILD.");
  EXPECT_EQ(store.search_sessions("build", std::string("myproject"), std::string("user"), 10, 0)->size(), 1u);
  EXPECT_TRUE(store.search_sessions("build", std::string("other"), std::nullopt, 10, 0)->empty());
  EXPECT_FALSE(store.index_session_file(dir / "missing.jsonl", std::nullopt).ok());
}

TEST(StoreSessionSnippet, Windows) {
  const std::string text5000 = std::string(2000, 'a') + "NEEDLE" + std::string(2994, 'b');
  const struct {
    const char* name;
    std::string content, query, want;
  } cases[] = {
      {"short stays whole", std::string(1000, 'x'), "q", std::string(1000, 'x')},
      {"window around match", text5000, "needle", "..." + text5000.substr(1700, 1200) + "..."},
      {"match near the start", "xx" + std::string(4998, 'c'), "xx", "..." + ("xx" + std::string(4998, 'c')).substr(0, 1200) + "..."},
      {"no match", std::string(5000, 'z'), "q", std::string(1200, 'z') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_snippet(c.content, c.query, 1200), c.want);
  }
  // A window end inside a multi-byte character moves back to its start.
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "\xC3\xA9";
  auto s = session_snippet(accents, "none", 1201);
  EXPECT_EQ(s.size(), 1200u + 3);
}

}  // namespace
}  // namespace brisel::store::testing
