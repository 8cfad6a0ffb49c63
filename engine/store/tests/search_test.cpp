#include "engine/store/grounding.hpp"
#include "engine/store/tests/store_fixture.hpp"
#include "engine/vector/tests/fake_embedding_model.hpp"
#include "engine/store/vector_index.hpp"
#include "engine/vector/primitives.hpp"
#include "testing/fake-embedding-server/fake_embedding.hpp"

#include <cmath>
#include <fstream>

namespace brisel::store::testing {
namespace {

constexpr size_t kDim = 64;

std::vector<float> fake_unit(std::string_view text) {
  return vector::mrl_project_unit(fake_embedding::embed(text, kDim), kDim);
}

std::vector<std::string> uris_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.uri + "#" + std::to_string(h.id));
  return out;
}

class StoreSearch : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ::setenv("BRISEL_DISABLE_LOCAL_EMBED", "1", 1);
  }
  // Stores a vector for the content the way the index sync would.
  void embed(BriselStore& store, std::string_view content, std::vector<float> v) {
    ASSERT_TRUE(upsert_memory_vector(store, "space", vector::content_sha256(content), v, 1));
  }
};

TEST_F(StoreSearch, FixedCorpusRanksByFusedSignals) {
  auto store = open_store();
  const struct {
    const char* kind;
    const char* key;
    const char* text;
  } corpus[] = {
      {"project", "velinto", "Build the project with ninja and cmake presets"},
      {"project", "velinto", "Use cmake presets for release builds"},
      {"user", "alice", "Alice prefers dark themes in the editor"},
      {"global", "global", "The coffee machine is on the third floor"},
      {"global", "global", "Ninja parallel jobs are limited to two"},
  };
  int64_t t = 100;
  for (const auto& c : corpus) {
    std::string kind = c.kind;
    auto id = kind == "project" ? store.remember_project(c.key, c.text, {"build"}, "d")
              : kind == "user"  ? store.remember_user(c.key, c.text, {}, "d")
                                : store.remember_global(c.key, c.text, {}, "d");
    ASSERT_TRUE(id.ok());
    embed(store, c.text, fake_unit(c.text));
  }
  ASSERT_TRUE(store.db().exec("UPDATE project_memories SET updated_at = 100 + id"));
  ASSERT_TRUE(store.db().exec("UPDATE global_memories SET updated_at = 200 + id"));
  (void)t;
  QueryEmbedding q{fake_unit("cmake presets"), "space"};
  auto hits = search_memories_hybrid(store, "cmake presets", q, 10, {});
  ASSERT_TRUE(hits.ok()) << hits.error().message;
  ASSERT_EQ(hits->size(), 2u);
  // Both match all three signals; the shorter entry wins full text and is newer.
  EXPECT_EQ(uris_of(*hits), (std::vector<std::string>{"brisel://project/velinto#2", "brisel://project/velinto#1"}));
  EXPECT_EQ((*hits)[0].title, "Use cmake presets for release builds");

  // Full text alone reaches "ninja" in two scopes; a project filter keeps one.
  auto ninja = search_memories_hybrid(store, "ninja", std::nullopt, 10, {});
  ASSERT_TRUE(ninja.ok());
  EXPECT_EQ(ninja->size(), 2u);
  SearchFilters project;
  project.project = "velinto";
  EXPECT_EQ(uris_of(*search_memories_hybrid(store, "ninja", std::nullopt, 10, project)),
            std::vector<std::string>{"brisel://project/velinto#1"});
  // Letter case does not matter to the substring signal.
  EXPECT_EQ(search_memories_hybrid(store, "COFFEE MACHINE", std::nullopt, 10, {})->size(), 1u);
  // A user filter hides other users' memories only.
  SearchFilters bob;
  bob.user = "bob";
  EXPECT_TRUE(search_memories_hybrid(store, "alice prefers", std::nullopt, 10, bob)->empty());
  EXPECT_EQ(search_memories_hybrid(store, "ninja", std::nullopt, 10, bob)->size(), 2u);
  SearchFilters tag;
  tag.tag = "absent";
  EXPECT_TRUE(search_memories_hybrid(store, "ninja", std::nullopt, 10, tag)->empty());
  tag.tag = "build";
  EXPECT_EQ(search_memories_hybrid(store, "ninja", std::nullopt, 10, tag)->size(), 1u);
  SearchFilters bad;
  bad.target = "team";
  auto err = search_memories_hybrid(store, "ninja", std::nullopt, 10, bad);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, "Unknown memory target");
}

TEST_F(StoreSearch, VectorFloorAndTiesNewestFirst) {
  auto store = open_store();
  ASSERT_TRUE(store.remember_global("a", "alpha entry", {}, "d"));
  ASSERT_TRUE(store.remember_global("b", "alpha entry", {}, "d"));
  ASSERT_TRUE(store.remember_global("c", "below the floor", {}, "d"));
  ASSERT_TRUE(store.db().exec("UPDATE global_memories SET updated_at = 10 * id"));
  std::vector<float> q(kDim, 0.0f), near(kDim, 0.0f), far(kDim, 0.0f);
  q[0] = 1;
  near[0] = 0.6f;
  near[1] = 0.8f;
  far[0] = 0.51f;
  far[1] = std::sqrt(1 - 0.51f * 0.51f);
  embed(store, "alpha entry", near);
  embed(store, "below the floor", far);
  // "zz" gives no full-text or substring signal: only vectors count, by list position
  // (equal similarities keep database order), and 0.51 stays below the floor.
  auto hits = search_memories_hybrid(store, "zz", QueryEmbedding{q, "space"}, 10, {});
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(uris_of(*hits), (std::vector<std::string>{"brisel://memory/a#1", "brisel://memory/b#2"}));
  EXPECT_EQ(search_memories_hybrid(store, "zz", QueryEmbedding{q, "space"}, 1, {})->size(), 1u);
  // The same text in two topics: the substring signal lists the newer one first.
  auto same = search_memories_hybrid(store, "alpha entry", std::nullopt, 10, {});
  ASSERT_TRUE(same.ok());
  ASSERT_EQ(same->size(), 2u);
  EXPECT_EQ((*same)[0].uri, "brisel://memory/b");
  // A change is seen by the next search (the cached view notices it).
  ASSERT_TRUE(store.db().exec("DELETE FROM global_memories WHERE id = 1"));
  EXPECT_EQ(uris_of(*search_memories_hybrid(store, "zz", QueryEmbedding{q, "space"}, 10, {})),
            std::vector<std::string>{"brisel://memory/b#2"});
  auto other = store.try_clone();
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->remember_global("d", "alpha entry", {}, "d"));
  EXPECT_EQ(search_memories_hybrid(store, "zz", QueryEmbedding{q, "space"}, 10, {})->size(), 2u);
}

TEST_F(StoreSearch, GroundingBudgetsSectionsAndTrailer) {
  auto store = open_store();
  GroundingRequest req;
  req.repo = "velinto";
  req.user = "alice";
  req.budget_chars = 100;
  auto empty = build_grounding(store, req, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->text);
  EXPECT_EQ(empty->repo, "velinto");
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(store.remember_project("velinto", "project fact " + std::to_string(i) + (i == 3 ? " about deploys" : ""),
                                       {}, "d"));
  ASSERT_TRUE(store.remember_user("alice", "alice likes short answers", {}, "d"));
  ASSERT_TRUE(store.remember_global("global", "the CI runs on two cores", {}, "d"));
  ASSERT_TRUE(store.remember_global("elsewhere", "never part of grounding", {}, "d"));
  ASSERT_TRUE(store.db().exec("UPDATE project_memories SET updated_at = id"));
  req.budget_chars = 50000;
  auto g = build_grounding(store, req, std::nullopt);
  ASSERT_TRUE(g.ok()) << g.error().message;
  ASSERT_TRUE(g->text);
  EXPECT_EQ(g->project_total, 12);
  EXPECT_EQ(g->project_admitted, 10);
  EXPECT_EQ(g->user_admitted, 1);
  EXPECT_EQ(g->global_total, 1);
  EXPECT_EQ(g->text->rfind("The following is background context", 0), 0u);
  EXPECT_NE(g->text->find("### Project [velinto] Context\n- [p#12] project fact 11\n"), std::string::npos);
  EXPECT_NE(g->text->find("### User Preferences\n- [u#1] alice likes short answers\n"), std::string::npos);
  EXPECT_EQ(g->text->find("never part of grounding"), std::string::npos);
  EXPECT_NE(g->text->find("[Additional memory records available via memory_search.]"), std::string::npos);
  // With a task, full text pulls the matching entry to the front.
  req.task = "deploying";
  g = build_grounding(store, req, std::nullopt);
  ASSERT_TRUE(g.ok());
  EXPECT_NE(g->text->find("### Project [velinto] Context\n- [p#4] project fact 3 about deploys\n"), std::string::npos)
      << *g->text;
  // The smallest budget (800) still admits what fits in its 45% share.
  req.budget_chars = 100;
  g = build_grounding(store, req, std::nullopt);
  ASSERT_TRUE(g.ok());
  EXPECT_LT(g->text->size(), 800u);
}

// The index sync against the real fake server, started by the embedder on demand.
TEST_F(StoreSearch, SyncEmbedsOnceClustersAndFeedsSearch) {
  ::unsetenv("BRISEL_DISABLE_LOCAL_EMBED");
  ::setenv("FAKE_EMBEDDING_IDLE_EXIT_MS", "3000", 1);
  vector::testing::install_fake_embedding_model(dir_ / "models", 64);
  auto embedder = vector::LocalEmbedder::discover(dir_ / "locks");
  ASSERT_TRUE(embedder.ok() && *embedder) << (embedder ? "" : embedder.error().message);

  auto store = open_store();
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(store.remember_project("velinto", "compiler warning number " + std::to_string(i), {}, "d"));
  ASSERT_TRUE(store.remember_global("a", "shared text", {}, "d"));
  ASSERT_TRUE(store.remember_global("b", "shared text", {}, "d"));
  auto stats = sync_index(store, **embedder, std::nullopt);
  ASSERT_TRUE(stats.ok()) << stats.error().message;
  EXPECT_EQ(stats->total_memories, 12);
  EXPECT_EQ(stats->embedded_memories, 11);  // identical texts share one vector
  EXPECT_EQ(stats->buckets_clustered, 2);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_topic_members WHERE bucket='global'"), 2);
  // Two points make two singleton topics; ten make at most three.
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_topics WHERE bucket='global'"), 2);
  EXPECT_LE(query_int(store, "SELECT count(*) FROM memory_topics WHERE bucket='project/velinto'"), 3);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_topics"), stats->topics_created);
  const std::string topics_before = query_text(store, "SELECT group_concat(member_hash) FROM memory_topics");
  auto again = sync_index(store, **embedder, std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->embedded_memories, 0);
  EXPECT_EQ(query_text(store, "SELECT group_concat(member_hash) FROM memory_topics"), topics_before);

  // A new write is embedded right away now that the store holds vectors.
  ASSERT_TRUE(store.remember_project("velinto", "linker flags for release", {}, "d"));
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_vectors"), 12);
  auto hits = search_filtered(store, "compiler warning number 7", 3, {});
  ASSERT_TRUE(hits.ok()) << hits.error().message;
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].title, "compiler warning number 7");
  auto t = telemetry(store);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->space_id, "fake-v1");
  EXPECT_EQ(t->memory_vectors, 12);
  EXPECT_GT(t->topic_count, 0);
}

TEST(StoreText, HeadlinesAndFullTextQueries) {
  EXPECT_EQ(deterministic_headline("- Use ninja. Then test"), "Use ninja");
  EXPECT_EQ(deterministic_headline("a\u2014b & c; rest"), "a,b and c");
  const std::string long_text(100, 'x');
  EXPECT_EQ(deterministic_headline(long_text), std::string(81, 'x') + "...");
  EXPECT_EQ(build_fts_query_pub("How do the CMake presets work?"), "\"cmake\" OR \"presets\" OR \"work\"");
  EXPECT_FALSE(build_fts_query_pub("a to of"));
  EXPECT_EQ(fts_query("Fix the Build now!"), "\"build\"");
}

}  // namespace
}  // namespace brisel::store::testing
