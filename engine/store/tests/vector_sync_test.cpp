#include "engine/store/skill_vectors.hpp"
#include "engine/store/tests/store_fixture.hpp"
#include "engine/store/vector_index.hpp"
#include "engine/vector/primitives.hpp"
#include "engine/vector/tests/fake_embedding_model.hpp"

namespace brisel::store::testing {
namespace {

// The index sync against the fake embedding server, started by the embedder on demand.
class VectorSync : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ::unsetenv("BRISEL_DISABLE_LOCAL_EMBED");
    ::setenv("FAKE_EMBEDDING_IDLE_EXIT_MS", "3000", 1);
    vector::testing::install_fake_embedding_model(dir_ / "models", 32);
    auto found = vector::LocalEmbedder::discover(dir_ / "locks");
    ASSERT_TRUE(found.ok() && *found) << (found ? "" : found.error().message);
    embedder_.emplace(std::move(**found));
  }
  std::optional<vector::LocalEmbedder> embedder_;
};

TEST_F(VectorSync, WholeStoreTopicsFromFourThousandNinetySixVectors) {
  auto store = open_store();
  const char* words[] = {"compiler", "linker", "deploy", "review", "cache", "shell", "editor", "tests"};
  auto add = [&](int from, int to) {
    auto tx = store.db().begin();
    ASSERT_TRUE(tx.ok());
    for (int i = from; i < to; ++i)
      ASSERT_TRUE(store.db().exec("INSERT INTO project_memories(repo, content, tags, updated_at) VALUES (?1, ?2, '[]', ?3)",
                                  i % 2 ? "velinto" : "brisel",
                                  std::string(words[i % 8]) + " " + words[(i / 8) % 8] + " note " + std::to_string(i),
                                  static_cast<int64_t>(i)));
    ASSERT_TRUE(tx->commit());
  };
  // 4095 vectors: no whole-store topics yet.
  add(0, 4095);
  auto below = sync_index(store, *embedder_, std::nullopt);
  ASSERT_TRUE(below.ok()) << below.error().message;
  EXPECT_EQ(below->embedded_memories, 4095);
  EXPECT_FALSE(below->full_store_algorithm);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_topics WHERE bucket = '__all__'"), 0);

  add(4095, 4096);
  auto first = sync_index(store, *embedder_, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->embedded_memories, 1);
  EXPECT_EQ(first->full_store_algorithm, "spherical_emeans");
  // k = min(4096 / 3, ceil(sqrt(2048)), 128) = 46; empty clusters are not written.
  const int64_t whole = query_int(store, "SELECT count(*) FROM memory_topics WHERE bucket = '__all__'");
  EXPECT_GT(whole, 1);
  EXPECT_LE(whole, 46);
  EXPECT_EQ(query_int(store, "SELECT sum(member_count) FROM memory_topics WHERE bucket = '__all__'"), 4096);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_topics WHERE bucket = '__all__' AND member_hash <> ''"), 0);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_topics WHERE bucket = '__all__' AND algorithm <> "
                             "'spherical_emeans'"),
            0);
  // Bucket topics do not count whole-store ones, and "__all__" has no member rows.
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_topics WHERE bucket <> '__all__'"), first->topics_created);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_topic_members WHERE bucket = '__all__'"), 0);
  // Each project bucket holds 2048 rows: below the mini-batch size, clustered exactly.
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM memory_topics WHERE bucket <> '__all__' AND algorithm <> "
                             "'spherical_kmeans_pp'"),
            0);

  auto topics = [&] {
    return query_text(store,
                      "SELECT group_concat(topic_id || ':' || hex(centroid_f16) || ':' || member_count || ':' || "
                      "medoid_id || ':' || headline, '|') FROM (SELECT * FROM memory_topics ORDER BY bucket, topic_id)");
  };
  const std::string before = topics();
  auto second = sync_index(store, *embedder_, std::nullopt);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->embedded_memories, 0);
  EXPECT_EQ(second->full_store_algorithm, "spherical_emeans");
  EXPECT_EQ(topics(), before);
}

// A skill package whose head is `revision`, with the search rows the skill writer keeps:
// metadata, the SKILL.md definition and a reference file.
void add_skill_revision(BriselStore& store, const std::string& package, const std::string& revision,
                        const std::string& kind, const std::string& words) {
  auto& db = store.db();
  ASSERT_TRUE(db.exec("INSERT OR IGNORE INTO skill_packages VALUES (?1, 'personal', 'usr_a', ?1, 't')", package));
  ASSERT_TRUE(db.exec("INSERT INTO skill_revisions VALUES (?1, ?2, '{}', ?3, NULL, 't')", revision, package, kind));
  ASSERT_TRUE(db.exec("DELETE FROM skill_heads WHERE package_id = ?1", package));
  ASSERT_TRUE(db.exec("INSERT INTO skill_heads VALUES (?1, ?2)", package, revision));
  const std::string uri = "brisel://skills/personal/usr_a/" + package;
  const struct {
    const char* path;
    const char* kind;
    std::string text;
  } rows[] = {
      {"SKILL.md", "metadata", package + ": " + words},
      {"SKILL.md", "definition", "# " + package + "\nHow to " + words},
      {"references/guide.md", "file", "reference notes on " + words},
  };
  for (const auto& r : rows)
    ASSERT_TRUE(db.exec("INSERT INTO skill_search_fts(uri, revision, path, kind, text) VALUES (?1, ?2, ?3, ?4, ?5)",
                        uri, revision, r.path, r.kind, r.text));
}

TEST_F(VectorSync, SkillPassEmbedsMetadataAndDefinitionOfCurrentRevisions) {
  auto store = open_store();
  add_skill_revision(store, "deploy", "blake3:r1", "content", "ship the release build");
  add_skill_revision(store, "retired", "blake3:t1", "tombstone", "an old procedure");
  ASSERT_TRUE(store.remember_global("ops", "deploys run on fridays", {}, "d"));
  auto vectors_of = [&](const char* revision) {
    auto st = store.db().prepare(
        "SELECT group_concat(path || '@' || level, ' ') FROM (SELECT path, level FROM skill_vectors WHERE "
        "revision_digest = ?1 AND space_id = 'fake-v1' AND dim = 32 AND length(vec_f16) = 64 ORDER BY level)");
    EXPECT_TRUE(st.ok());
    (void)st->bind(1, revision);
    EXPECT_TRUE(*st->step());
    return st->column_text(0);
  };

  // Without a skill blob store, or with a bucket filter, the skill pass does not run.
  const struct {
    const char* name;
    std::optional<std::string> bucket;
    std::optional<std::filesystem::path> blobs;
  } skipped[] = {{"no blob store", std::nullopt, std::nullopt}, {"bucket filter", "global", dir_ / "skills"}};
  for (const auto& c : skipped) {
    SCOPED_TRACE(c.name);
    auto stats = sync_index(store, *embedder_, c.bucket, c.blobs);
    ASSERT_TRUE(stats.ok()) << stats.error().message;
    EXPECT_EQ(stats->embedded_skills, 0);
    EXPECT_EQ(query_int(store, "SELECT count(*) FROM skill_vectors"), 0);
  }

  auto first = sync_index(store, *embedder_, std::nullopt, dir_ / "skills");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->embedded_skills, 2);
  // Metadata and SKILL.md only; neither the reference file nor a tombstone head.
  EXPECT_EQ(vectors_of("blake3:r1"), "SKILL.md@0 SKILL.md@2");
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM skill_vectors"), 2);

  auto unchanged = sync_index(store, *embedder_, std::nullopt, dir_ / "skills");
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(unchanged->embedded_skills, 0);

  // The head moves to a new content revision: it gets its own vectors, the old stay.
  add_skill_revision(store, "deploy", "blake3:r2", "content", "ship the release build twice");
  auto moved = sync_index(store, *embedder_, std::nullopt, dir_ / "skills");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->embedded_skills, 2);
  EXPECT_EQ(vectors_of("blake3:r1"), "SKILL.md@0 SKILL.md@2");
  EXPECT_EQ(vectors_of("blake3:r2"), "SKILL.md@0 SKILL.md@2");
  auto t = telemetry(store);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->skill_vectors, 2);  // distinct revisions

  // The definition text scores best against its own embedding.
  auto query = embedder_->embed_one("# deploy\nHow to ship the release build twice", true);
  ASSERT_TRUE(query.ok()) << query.error().message;
  const int64_t body[] = {kSkillBodyLevel};
  auto scores = score_skill_vectors(store, "fake-v1", 32, *query, body);
  ASSERT_TRUE(scores.ok()) << scores.error().message;
  ASSERT_EQ(scores->size(), 2u);
  EXPECT_EQ(scores->at("blake3:r2").level, kSkillBodyLevel);
  EXPECT_GT(scores->at("blake3:r2").score, 0.99f);
  EXPECT_GT(scores->at("blake3:r2").score, scores->at("blake3:r1").score);
}

class SkillScoring : public StoreTest {
 protected:
  void put(BriselStore& store, const char* revision, const char* path, int64_t level, std::vector<float> v,
           int64_t dim = 4) {
    const std::string blob = vector::encode_f16_le(v);
    ASSERT_TRUE(store.db().exec(
        "INSERT INTO skill_vectors(revision_digest, path, level, space_id, dim, vec_f16, updated_at) VALUES (?1, ?2, "
        "?3, 'space', ?4, ?5, 1)",
        revision, path, level, dim,
        base::sqlite::Blob{std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())}));
  }
};

TEST_F(SkillScoring, LevelsTiesAndQueryLength) {
  auto store = open_store();
  const std::vector<float> q = {1, 0, 0, 0};
  auto none = score_skill_vectors(store, "space", 4, q, std::vector<int64_t>{0, 2});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  put(store, "r1", "SKILL.md", 0, {1, 0, 0, 0});
  put(store, "r1", "SKILL.md", 2, {0.6f, 0.8f, 0, 0});
  // Equal scores: the row read first (inserted first) is kept.
  put(store, "r2", "b.md", 2, {0, 1, 0, 0});
  put(store, "r2", "a.md", 2, {0, 1, 0, 0});
  // Neither a blob of the wrong length nor a vector of another dimension is read.
  ASSERT_TRUE(store.db().exec("INSERT INTO skill_vectors VALUES ('r3', 'SKILL.md', 2, 'space', 4, x'0000', 1)"));
  put(store, "r4", "SKILL.md", 2, {1, 0, 0, 0, 0}, 5);

  const struct {
    const char* name;
    std::vector<int64_t> levels;
    std::string r1_path_level;
    float r1_score;
  } cases[] = {
      {"both levels", {0, 2}, "SKILL.md@0", 1.0f},
      {"body only", {2}, "SKILL.md@2", 0.6f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scores = score_skill_vectors(store, "space", 4, q, c.levels);
    ASSERT_TRUE(scores.ok()) << scores.error().message;
    ASSERT_EQ(scores->size(), 2u);
    const auto& r1 = scores->at("r1");
    EXPECT_EQ(r1.path + "@" + std::to_string(r1.level), c.r1_path_level);
    EXPECT_NEAR(r1.score, c.r1_score, 1e-3f);
    EXPECT_EQ(scores->at("r2").path, "b.md");
  }
  auto meta_only = score_skill_vectors(store, "space", 4, q, std::vector<int64_t>{0});
  ASSERT_TRUE(meta_only.ok());
  EXPECT_EQ(meta_only->size(), 1u);

  // A query of another length than dim is refused, not read past its end.
  for (const std::vector<float>& bad : {std::vector<float>{1, 0, 0}, std::vector<float>{1, 0, 0, 0, 0}}) {
    auto refused = score_skill_vectors(store, "space", 4, bad, std::vector<int64_t>{2});
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("expected 4"), std::string::npos) << refused.error().message;
  }
}

}  // namespace
}  // namespace brisel::store::testing
