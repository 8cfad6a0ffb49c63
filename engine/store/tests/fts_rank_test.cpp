#include "engine/store/fts_rank.hpp"
#include "engine/store/tests/store_fixture.hpp"
#include "engine/store/vector_index.hpp"

#include <random>

namespace brisel::store::testing {
namespace {

// The full-text ranking run plainly: rowids of the best 200 in order.
std::vector<int64_t> plain_best(BriselStore& store, const std::string& match) {
  auto st = store.db().prepare(
      "SELECT rowid, bm25(memories_fts) as rank FROM memories_fts WHERE memories_fts MATCH ?1 ORDER BY rank LIMIT 200");
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(st->bind(1, match));
  std::vector<int64_t> out;
  while (*st->step()) out.push_back(st->column_int64(0));
  return out;
}

class FtsRank : public StoreTest {
 protected:
  // A few thousand memories over a small vocabulary: common and rare words, words
  // repeated within a memory, lengths from one word to thousands (row sizes of one, two
  // and three bytes in the size records), identical texts (equal scores, so the order
  // among them decides), words in the tags, and deleted rows leaving rowid gaps.
  void fill(BriselStore& store) {
    const std::vector<std::string> words = {"ninja",  "cmake",   "preset", "linker", "cache",  "thread", "socket",
                                            "vector", "index",   "commit", "branch", "merge",  "deploy", "kernel",
                                            "docker", "compile", "header", "module", "parser", "buffer", "stream",
                                            "render", "shader",  "theme",  "editor", "coffee", "floor",  "garden"};
    std::mt19937 rng(11);
    // Word i comes about 1/(i+1) as often as the first.
    auto pick = [&] {
      std::uniform_real_distribution<double> u(0, 1);
      double x = u(rng), total = 0;
      for (size_t i = 0; i < words.size(); ++i) total += 1.0 / static_cast<double>(i + 1);
      for (size_t i = 0; i < words.size(); ++i) {
        x -= 1.0 / static_cast<double>(i + 1) / total;
        if (x <= 0) return words[i];
      }
      return words.back();
    };
    auto tx = store.db().begin();
    ASSERT_TRUE(tx.ok());
    std::uniform_int_distribution<int> short_len(1, 12), long_len(100, 400), tag_count(0, 2);
    for (int i = 0; i < 3000; ++i) {
      int n = i % 10 == 0 ? long_len(rng) : short_len(rng);
      if (i == 1500) n = 17000;
      std::string text;
      for (int w = 0; w < n; ++w) text += (w ? " " : "") + pick();
      text += " #" + std::to_string(i);
      std::string tags = "[";
      for (int t = 0, k = tag_count(rng); t < k; ++t) tags += std::string(t ? "," : "") + "\"" + pick() + "\"";
      tags += "]";
      std::string repo = "velinto";
      if (i % 97 == 0) {  // the same text in many projects
        text = "ninja cmake ninja";
        tags = "[]";
        repo += std::to_string(i);
      }
      ASSERT_TRUE(store.db().exec(
          "INSERT INTO project_memories(repo, content, tags, updated_at) VALUES (?1, ?2, ?3, ?4)", repo, text, tags,
          static_cast<int64_t>(i)));
    }
    ASSERT_TRUE(store.db().exec("DELETE FROM project_memories WHERE id % 7 = 3"));
    ASSERT_TRUE(tx->commit());
  }
};

TEST_F(FtsRank, ScoredPassGivesThePlainRankingExactly) {
  auto store = open_store();
  fill(store);
  auto sizes = load_fts_row_sizes(store.db());
  ASSERT_TRUE(sizes.has_value());
  const char* queries[] = {"ninja", "ninja cmake", "garden floor coffee", "coffee shader render ninja preset",
                           "theme editor merge branch commit deploy kernel", "garden", "nothing-matches-this",
                           "ninja ninja cmake", "ninja_cmake garden"};
  // The first round also checks the scores against bm25; the second relies on them.
  for (int round = 0; round < 2; ++round) {
    for (const char* query : queries) {
      SCOPED_TRACE(std::string(query) + " round " + std::to_string(round));
      auto match = build_fts_query_pub(query);
      ASSERT_TRUE(match.has_value());
      const auto expected = plain_best(store, *match);
      const auto best = best_fts_rowids(store, *match, &*sizes);
      EXPECT_EQ(best.rowids, expected);
      if (round == 1) {
        EXPECT_TRUE(best.scored);
      }
      EXPECT_EQ(best_fts_rowids(store, *match, nullptr).rowids, expected);
    }
  }
  EXPECT_EQ(plain_best(store, *build_fts_query_pub("ninja")).size(), 200u);
}

TEST_F(FtsRank, WrongRowSizesKeepThePlainQuery) {
  auto store = open_store();
  fill(store);
  auto sizes = load_fts_row_sizes(store.db());
  ASSERT_TRUE(sizes.has_value());
  for (auto& t : sizes->tokens)
    if (t >= 0) t += 1000;  // as if the counts were stale
  for (const char* query : {"coffee shader render ninja preset", "ninja", "garden"}) {
    SCOPED_TRACE(query);
    auto match = build_fts_query_pub(query);
    const auto best = best_fts_rowids(store, *match, &*sizes);
    const auto expected = plain_best(store, *match);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(best.rowids, expected);
    EXPECT_FALSE(best.scored);
  }
}

TEST_F(FtsRank, RowSizesFollowTheTable) {
  auto store = open_store();
  ASSERT_TRUE(store.remember_project("velinto", "alpha beta gamma", {"delta"}, "d"));
  ASSERT_TRUE(store.remember_project("velinto", "alpha", {}, "d"));
  auto sizes = load_fts_row_sizes(store.db());
  ASSERT_TRUE(sizes.has_value());
  // Content and tags words count; the uri column is not indexed.
  EXPECT_EQ(sizes->of(query_int(store, "SELECT rowid FROM memories_fts WHERE content = 'alpha beta gamma'")), 4);
  EXPECT_EQ(sizes->of(query_int(store, "SELECT rowid FROM memories_fts WHERE content = 'alpha'")), 1);
  EXPECT_EQ(sizes->of(999), std::nullopt);
  EXPECT_EQ(sizes->of(-1), std::nullopt);
}

}  // namespace
}  // namespace brisel::store::testing
