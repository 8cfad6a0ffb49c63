#include "engine/store/consolidation.hpp"
#include "engine/store/sleep.hpp"
#include "engine/store/tests/store_fixture.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace brisel::store::testing {
namespace {

Operation op(std::string kind, std::vector<int64_t> ids, std::optional<std::string> content = std::nullopt,
             std::vector<std::string> contents = {}) {
  Operation o;
  o.op = std::move(kind);
  o.ids = std::move(ids);
  o.content = std::move(content);
  o.contents = std::move(contents);
  return o;
}

std::string shape(const std::vector<Operation>& ops) {
  std::string s;
  for (const auto& o : ops) {
    s += o.op + "(";
    for (size_t i = 0; i < o.ids.size(); ++i) s += (i ? "," : "") + std::to_string(o.ids[i]);
    s += ") ";
  }
  return s;
}

TEST(StoreConsolidationNormalize, ClaimsAndFallbacks) {
  const struct {
    const char* name;
    std::vector<Operation> ops;
    std::string want;
  } cases[] = {
      {"nothing named", {op("delete", {99})}, "keep(5) keep(6) "},
      {"keep beats delete", {op("delete", {5}), op("keep", {5})}, "keep(5) keep(6) "},
      {"first merge wins", {op("merge", {5, 6}, "m"), op("update", {5}, "u")}, "merge(5,6) "},
      {"merge left with one id", {op("keep", {6}), op("merge", {5, 6}, "m")}, "keep(6) update(5) "},
      {"split of two ids", {op("split", {5, 6}, {}, {"a part here", "b part here"})}, "keep(5) keep(6) "},
      {"blank update ignored", {op("update", {5}, "  ")}, "keep(5) keep(6) "},
      {"duplicate ids once", {op("delete", {5, 5, 6})}, "delete(5,6) "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalize(c.ops, {5, 6});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(shape(*r), c.want);
  }
  auto bad = normalize({op("rename", {5})}, {5});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "unknown consolidation operation");
}

TEST(StoreConsolidationTokens, CriticalTokensAndSplits) {
  EXPECT_EQ(extract_critical_tokens("Run make install --prefix in /srv/app (port 8080)."),
            (std::set<std::string>{"--prefix", "/srv/app", "8080"}));
  EXPECT_EQ(extract_critical_tokens("FooBar"), std::set<std::string>{"foobar"});
  EXPECT_TRUE(extract_critical_tokens("NEWER Run x_y 5").empty());
  EXPECT_EQ(extract_critical_tokens("x_yz a::b"), (std::set<std::string>{"x_yz", "a::b"}));
  const std::string text = "Deploy with --force to /srv/app on port 8080 and restart nginx";
  EXPECT_TRUE(verify_split_preserves_tokens(text, {"Deploy with --force to /srv/app", "listen on port 8080 please"}));
  EXPECT_FALSE(verify_split_preserves_tokens(text, {"Deploy with --force to /srv/app", "listen on the usual port"}));
  EXPECT_FALSE(verify_split_preserves_tokens(text, {"Deploy --force /srv/app 8080", "short"}));
  EXPECT_FALSE(verify_split_preserves_tokens(text, {"Deploy \xE2\x80\x94 --force /srv/app", "listen on port 8080 now"}));
}

// A scripted "decision tier": the operations a model returned for one quiet bucket.
class StoreConsolidation : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_.emplace(open_store());
    ASSERT_TRUE(configure_sleep_device(*store_, "laptop"));
    for (const char* text : {"prefers tabs", "likes tabs for indentation", "uses zsh", "old note about python 2.7"})
      ASSERT_TRUE(store_->remember_user("alice", text, {"t"}, "laptop"));
    ASSERT_TRUE(store_->db().exec("UPDATE memory_sleep_buckets SET last_write = last_write - 3600"));
  }
  std::vector<Entry> sources() {
    std::vector<Entry> out;
    for (int64_t id = 1; id <= 4; ++id) out.push_back(**read_consolidation_entry(*store_, "brisel://user/alice", id));
    return out;
  }
  std::optional<BriselStore> store_;
};

TEST_F(StoreConsolidation, SleepApplyMergesDeletesArchivesAndIsIdempotent) {
  auto& store = *store_;
  const std::vector<Operation> decision = {op("merge", {1, 2}, "prefers tabs for indentation"), op("delete", {4}),
                                           op("keep", {3})};
  const auto before = sources();
  auto applied = apply_consolidation_inner(store, "user/alice", before, decision, "laptop", {true, true});
  ASSERT_TRUE(applied.ok()) << applied.error().message;
  EXPECT_EQ(*applied, 4);  // two removed, one written, one deleted
  auto rows = store.get_user_memories("alice");
  ASSERT_TRUE(rows.ok());
  std::set<std::string> contents;
  for (const auto& r : *rows) contents.insert(r.content);
  EXPECT_EQ(contents, (std::set<std::string>{"prefers tabs for indentation", "uses zsh"}));
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_sleep_dirty"), 0);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_consolidation_applied"), 1);
  EXPECT_TRUE(sleep_due(store, 1LL << 40)->empty());

  const std::string archive = query_text(store, "SELECT archive_path FROM memory_consolidation_applied");
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  ASSERT_EQ(::stat(std::filesystem::path(archive).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(archive);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  EXPECT_EQ(text.rfind(R"({"bucket":"user/alice","model":"kestrum-flash","operations":[{"by":[],"content":"prefers tabs for indentation","contents":[],"ids":[1,2],"op":"merge","reason":null})", 0), 0u)
      << text;
  EXPECT_NE(text.find(R"("originals":[{"content":"prefers tabs","id":1,"tags":["t"],"updated_at":)"),
            std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  // The same model output again changes nothing.
  const int64_t events = query_int(store, "SELECT count(*) FROM events");
  auto again = apply_consolidation_inner(store, "user/alice", before, decision, "laptop", {true, false});
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM events"), events);
}

TEST_F(StoreConsolidation, RefusalsLeaveEverythingAsItWas) {
  auto& store = *store_;
  auto src = sources();
  const int64_t events = query_int(store, "SELECT count(*) FROM events");
  const std::vector<Operation> decision = {op("delete", {1, 2, 3, 4})};

  auto changed = src;
  changed[2].content = "uses bash";
  auto r = apply_consolidation_inner(store, "user/alice", changed, decision, "laptop", {true, true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "consolidation pre-image changed while model was running");

  r = apply_consolidation_inner(store, "user/alice", src, decision, "phone", {true, true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "sleep cannot change foreign-device entries");

  ASSERT_TRUE(store.db().exec("UPDATE memory_sleep_buckets SET last_write = strftime('%s','now')"));
  r = apply_consolidation_inner(store, "user/alice", src, decision, "laptop", {true, true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "bucket is no longer quiet");

  r = apply_consolidation_inner(store, "project/x", src, decision, "laptop", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "consolidation source IDs must be unique in one bucket");
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM user_memories"), 4);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM events"), events);

  // A hand-edited archive of the same digest is never overwritten or trusted.
  const auto normalized = *normalize(decision, {1, 2, 3, 4});
  const auto digest = consolidation_digest("user/alice", src, normalized);
  const auto dir = db_path().parent_path() / "memory-sleep";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / (digest + ".jsonl")) << "{}\n";
  r = apply_consolidation_inner(store, "user/alice", src, decision, "laptop", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "retained archive differs from immutable pre-image");
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM user_memories"), 4);
}

TEST_F(StoreConsolidation, PlanModeRewritesKeptEntriesAndSplitsKeepTokens) {
  auto& store = *store_;
  ASSERT_TRUE(store.remember_user("alice", "Deploy with --force to /srv/app on port 8080 and restart nginx after", {}, "laptop"));
  records::Plan plan;
  plan.kind = "user";
  plan.name = "alice";
  for (const auto& e : sources()) plan.originals.push_back({e.id, e.content, e.updated_at, std::nullopt, std::nullopt});
  auto five = **read_consolidation_entry(store, "brisel://user/alice", 5);
  plan.originals.push_back({5, five.content, five.updated_at, std::nullopt, std::nullopt});
  plan.operations = {op("split", {5}, {}, {"Deploy with --force to /srv/app", "it listens on port 8080; restart nginx"}),
                     op("update", {4}, "uses zsh"), op("keep", {1})};
  const int64_t events = query_int(store, "SELECT count(*) FROM events");
  // Another origin device than the writes above: events of one second and one device
  // with identical payloads would share an id.
  auto r = apply_consolidation_plan(store, plan, "cli");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // update onto an existing text removes the entry; split rewrites one and adds one;
  // keeps (ids 1, 2, 3) are rewritten with a new event each.
  EXPECT_EQ(*r, 6);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM user_memories WHERE id = 4"), 0);
  EXPECT_EQ(query_text(store, "SELECT content FROM user_memories WHERE id = 5"), "Deploy with --force to /srv/app");
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM user_memories WHERE content LIKE 'it listens%'"), 1);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM events"), events + 6);
  records::Plan bad = plan;
  bad.kind = "team";
  EXPECT_EQ(apply_consolidation_plan(store, bad, "laptop").error().message, "Not found: unknown consolidation bucket");
}

TEST(StoreConsolidationInMemory, NeedsADatabaseFile) {
  auto store = BriselStore::open_in_memory();
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store->remember_global("global", "a note", {}, "d"));
  auto e = **read_consolidation_entry(*store, "brisel://memory/global", 1);
  auto r = apply_consolidation_inner(*store, "global", {e}, {}, "d", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "consolidation requires an on-disk store for immutable pre-images");
}

}  // namespace
}  // namespace brisel::store::testing

namespace brisel::store::testing {
namespace {

class StoreSleepRegion : public StoreTest {};

TEST_F(StoreSleepRegion, ChangedThenRelatedWithinTheBound) {
  auto store = open_store();
  EXPECT_TRUE(sleep_working_region_or_prune_stale(store, "user/alice")->empty());  // no sleep device yet
  ASSERT_TRUE(configure_sleep_device(store, "laptop"));
  ASSERT_TRUE(store.remember_user("alice", "deploys go through the staging cluster", {}, "laptop"));
  ASSERT_TRUE(store.remember_user("alice", "prefers tabs", {}, "laptop"));
  ASSERT_TRUE(store.remember_user("bob", "deploys on fridays", {}, "laptop"));
  // Entry 1 is consolidated already; entry 2 is new.
  ASSERT_TRUE(store.db().exec("DELETE FROM memory_sleep_dirty WHERE row_id = 1"));
  ASSERT_TRUE(store.remember_user("alice", "staging cluster deploys need approval", {}, "laptop"));
  auto region = sleep_working_region_or_prune_stale(store, "user/alice");
  ASSERT_TRUE(region.ok()) << region.error().message;
  std::vector<int64_t> ids;
  for (const auto& e : *region) ids.push_back(e.id);
  // Changed entries in change order, then the text-related older entry of the same user.
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 4, 1}));

  const std::string big(30000, 'x');
  ASSERT_TRUE(store.remember_user("carol", big + "1", {}, "laptop"));
  ASSERT_TRUE(store.remember_user("carol", big + "2", {}, "laptop"));
  auto carol = sleep_working_region_or_prune_stale(store, "user/carol");
  ASSERT_TRUE(carol.ok());
  EXPECT_EQ(carol->size(), 1u);  // the second waits for a later pass
  ASSERT_TRUE(store.remember_user("dave", std::string(60000, 'y'), {}, "laptop"));
  EXPECT_EQ(sleep_working_region_or_prune_stale(store, "user/dave").error().message,
            "new memory exceeds sleep context bound");
}

TEST_F(StoreSleepRegion, StaleDirtyMarksArePruned) {
  auto store = open_store();
  ASSERT_TRUE(configure_sleep_device(store, "laptop"));
  ASSERT_TRUE(store.remember_user("alice", "prefers tabs", {}, "laptop"));
  ASSERT_TRUE(store.db().exec("UPDATE memory_sleep_owned SET device = 'phone'"));
  ASSERT_TRUE(store.db().exec("UPDATE memory_sleep_buckets SET last_write = 0"));
  EXPECT_EQ(sleep_due(store, 100000)->size(), 1u);
  auto region = sleep_working_region_or_prune_stale(store, "user/alice");
  ASSERT_TRUE(region.ok());
  EXPECT_TRUE(region->empty());
  EXPECT_TRUE(sleep_due(store, 100000)->empty());
  EXPECT_EQ(sleep_working_region_or_prune_stale(store, "team/x").error().message, "unknown bucket");
}

}  // namespace
}  // namespace brisel::store::testing
