#include "engine/store/tests/store_fixture.hpp"
#include "engine/store/vector_index.hpp"
#include "engine/vector/primitives.hpp"

#include <random>

namespace brisel::store::testing {
namespace {

// A store large enough that the search scans its rows on several threads: the shares
// must join back into database order, and filters must hold in every share.
class LargeSearch : public StoreTest {
 protected:
  static constexpr int kRows = 12000;
  static constexpr size_t kDim = 8;

  void SetUp() override {
    StoreTest::SetUp();
    ::setenv("BRISEL_DISABLE_LOCAL_EMBED", "1", 1);
    store_.emplace(open_store());
    auto& db = store_->db();
    auto tx = db.begin();
    ASSERT_TRUE(tx.ok());
    std::vector<float> same(kDim, 0.0f);
    same[0] = 1;
    // Every row holds "zq" (too short for full text) and the same vector; one user in
    // three rows is alice, the others are bob's, and every third row is a project's.
    for (int i = 0; i < kRows; ++i) {
      const std::string text = "zq note " + std::to_string(i);
      if (i % 3 == 2) {
        ASSERT_TRUE(db.exec("INSERT INTO project_memories(repo, content, tags, updated_at) VALUES ('velinto', ?1, "
                            "'[]', 5)",
                            text));
      } else {
        ASSERT_TRUE(db.exec("INSERT INTO user_memories(user_id, content, tags, updated_at) VALUES (?1, ?2, '[]', 5)",
                            i % 3 == 0 ? "alice" : "bob", text));
      }
      ASSERT_TRUE(upsert_memory_vector(*store_, "space", vector::content_sha256(text), same, 1));
    }
    ASSERT_TRUE(tx->commit());
  }
  std::vector<std::string> contents(const SearchFilters& filters, bool with_vector, int64_t limit = 10) {
    std::optional<QueryEmbedding> q;
    if (with_vector) {
      std::vector<float> v(kDim, 0.0f);
      v[0] = 1;
      q = QueryEmbedding{v, "space"};
    }
    auto hits = search_memories_hybrid(*store_, "zq", q, limit, filters);
    EXPECT_TRUE(hits.ok()) << hits.error().message;
    std::vector<std::string> out;
    if (hits)
      for (const auto& h : *hits) out.push_back(h.snippet);
    return out;
  }
  std::optional<BriselStore> store_;
};

TEST_F(LargeSearch, SharesJoinInDatabaseOrder) {
  // Equal similarities and equal times: list positions follow database order (user
  // rows first, then project rows), whichever thread scanned them.
  SearchFilters everyone;
  everyone.user = "bob";
  const struct {
    const char* name;
    bool with_vector;
  } cases[] = {{"substring only", false}, {"vectors and substring", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = contents(everyone, c.with_vector, 3);
    EXPECT_EQ(got, (std::vector<std::string>{"zq note 1", "zq note 4", "zq note 7"}));
  }
  // A limit of 200 takes 600 vector and 200 substring matches, still in order.
  auto wide = contents(everyone, true, 200);
  ASSERT_EQ(wide.size(), 200u);
  for (size_t r = 0; r < wide.size(); ++r) ASSERT_EQ(wide[r], "zq note " + std::to_string(1 + 3 * r));
}

TEST_F(LargeSearch, FiltersHoldInEveryShare) {
  SearchFilters alice;
  alice.user = "alice";
  auto mine = contents(alice, true, 200);
  ASSERT_EQ(mine.size(), 200u);
  for (const auto& text : mine) {
    const int i = std::stoi(text.substr(8));
    EXPECT_NE(i % 3, 1) << text;  // never bob's
  }
  SearchFilters project;
  project.project = "velinto";
  auto projects = contents(project, false, 5);
  EXPECT_EQ(projects, (std::vector<std::string>{"zq note 2", "zq note 5", "zq note 8", "zq note 11", "zq note 14"}));
  project.project = "unknown";
  EXPECT_TRUE(contents(project, true).empty());
  SearchFilters nobody;
  nobody.user = "carol";
  nobody.target = "user";
  EXPECT_TRUE(contents(nobody, true).empty());
}

class CachedSimilarities : public StoreTest {};

TEST_F(CachedSimilarities, MatchTheStoredVectorsBitForBit) {
  ::setenv("BRISEL_DISABLE_LOCAL_EMBED", "1", 1);
  auto store = open_store();
  const std::vector<float> near = {0.6f, 0.8f, 0, 0, 0}, far = {0, 0, 0.28f, 0.96f, 0};
  ASSERT_TRUE(store.remember_global("a", "near text", {}, "d"));
  ASSERT_TRUE(store.remember_global("b", "far text", {}, "d"));
  ASSERT_TRUE(store.remember_global("c", "text without vector", {}, "d"));
  ASSERT_TRUE(upsert_memory_vector(store, "space", vector::content_sha256("near text"), near, 1));
  ASSERT_TRUE(upsert_memory_vector(store, "space", vector::content_sha256("far text"), far, 1));
  // A vector whose content no memory holds is not served.
  ASSERT_TRUE(upsert_memory_vector(store, "space", vector::content_sha256("gone"), near, 1));
  const QueryEmbedding q{{0.8f, 0.6f, 0.0f, 0.0f, 0.0f}, "space"};
  auto expected = [&](const std::vector<float>& v) {
    std::vector<float> stored(v.size());
    const std::string blob = vector::encode_f16_le(v);
    EXPECT_TRUE(vector::decode_f16_le(std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()), stored));
    return vector::dot_product_f32(q.vector, stored);
  };
  auto sims = cached_similarities(store, q, {"far text", "gone", "near text", "text without vector", "near text"});
  ASSERT_TRUE(sims.ok()) << sims.error().message;
  const std::vector<std::optional<float>> want = {expected(far), std::nullopt, expected(near), std::nullopt,
                                                  expected(near)};
  EXPECT_EQ(*sims, want);
  // Another space, or a deleted memory, has no vector to offer.
  EXPECT_EQ(*cached_similarities(store, QueryEmbedding{q.vector, "other"}, {"near text"}),
            std::vector<std::optional<float>>{std::nullopt});
  ASSERT_TRUE(store.db().exec("DELETE FROM global_memories WHERE content = 'near text'"));
  EXPECT_EQ(*cached_similarities(store, q, {"near text"}), std::vector<std::optional<float>>{std::nullopt});
}

// The vector signal of a search is exactly the rows whose stored vectors reach the
// floor, best first, however the scan gets there: rows are built with similarities
// packed around the floor.
TEST_F(CachedSimilarities, VectorSignalKeepsEveryRowAtTheFloor) {
  ::setenv("BRISEL_DISABLE_LOCAL_EMBED", "1", 1);
  auto store = open_store();
  constexpr size_t kDim = 64;
  std::mt19937 rng(9);
  std::normal_distribution<float> gauss(0, 1);
  std::uniform_real_distribution<float> near(0.505f, 0.535f);
  auto unit = [&](bool peaked) {
    std::vector<float> v(kDim);
    for (auto& x : v) x = gauss(rng);
    if (peaked) v[5] *= 30;  // one large value: coarse steps for all the others
    vector::normalize_prescaled(v);
    return v;
  };
  const auto q = unit(false);
  std::vector<std::pair<int64_t, float>> reaching;  // id, exact similarity, in row order
  auto tx = store.db().begin();
  ASSERT_TRUE(tx.ok());
  for (int i = 0; i < 3000; ++i) {
    auto noise = unit(true);
    const float along = vector::dot_product_f32(q, noise);
    for (size_t k = 0; k < kDim; ++k) noise[k] -= along * q[k];
    vector::normalize_prescaled(noise);
    const float c = i % 3 == 0 ? gauss(rng) * 0.1f : near(rng);
    std::vector<float> row(kDim);
    for (size_t k = 0; k < kDim; ++k) row[k] = c * q[k] + std::sqrt(1 - c * c) * noise[k];
    const std::string text = "note " + std::to_string(i);
    ASSERT_TRUE(store.db().exec(
        "INSERT INTO project_memories(repo, content, tags, updated_at) VALUES ('velinto', ?1, '[]', ?2)", text,
        static_cast<int64_t>(i)));
    ASSERT_TRUE(upsert_memory_vector(store, "space", vector::content_sha256(text), row, 1));
    std::vector<uint16_t> halves(kDim);
    for (size_t k = 0; k < kDim; ++k) halves[k] = vector::f32_to_f16(row[k]);
    const float exact = vector::dot_product_f16(q, halves.data());
    if (exact >= 0.52f) reaching.emplace_back(store.db().last_insert_rowid(), exact);
  }
  ASSERT_TRUE(tx->commit());
  std::stable_sort(reaching.begin(), reaching.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const int64_t limit = 600;  // the vector signal then takes up to 1800 rows
  ASSERT_GT(reaching.size(), 800u);
  ASSERT_LT(reaching.size(), 1800u);
  // "zz" is too short for full text and in no content.
  auto hits = search_memories_hybrid(store, "zz", QueryEmbedding{q, "space"}, limit, {});
  ASSERT_TRUE(hits.ok()) << hits.error().message;
  std::vector<int64_t> got, want;
  for (const auto& h : *hits) got.push_back(h.id);
  for (size_t r = 0; r < reaching.size() && want.size() < static_cast<size_t>(limit); ++r)
    want.push_back(reaching[r].first);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace brisel::store::testing
