// brisel memory index|ground|calibrate|dream against the fake embedding server, started
// by brisel itself from a model folder the way a real local model is found.
#include "engine/cli/tests/brisel_fixture.hpp"
#include "engine/vector/tests/fake_embedding_model.hpp"

#include <boost/json.hpp>

namespace brisel::cli {
namespace {

namespace json = boost::json;

class VectorVerbs : public testing::BriselTest {
 protected:
  void SetUp() override {
    env_["FAKE_EMBEDDING_IDLE_EXIT_MS"] = "3000";
    auto s = open_store();
    ids_.push_back(*s.remember_project("velinto", "cmake presets drive every build", {}, "seed"));
    ids_.push_back(*s.remember_global("global", "quokka marsupial habitat", {}, "seed"));
    ids_.push_back(*s.remember_user("tester", "prefers terse answers", {}, "seed"));
  }
  void install_model() {
    vector::testing::install_fake_embedding_model(dir() / "models", 128);
    env_["KESTRUM_MODELS_DIR"] = (dir() / "models").string();
  }
  std::vector<int64_t> ids_;
};

TEST_F(VectorVerbs, WithoutAModelTheModelVerbsFailAndChangeNothing) {
  for (std::vector<std::string> verb : {std::vector<std::string>{"index"}, {"dream", "--dry-run"}, {"calibrate"}}) {
    SCOPED_TRACE(verb[0]);
    verb.insert(verb.begin(), "memory");
    auto r = run(verb);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Arguments error: kestrum-embed-current is not installed under ~/Models\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_vectors"), 0);
  EXPECT_FALSE(std::filesystem::exists(db().parent_path() / "memory-dream-calibration.json"));
}

TEST_F(VectorVerbs, GroundWorksWithoutVectors) {
  auto r = run({"memory", "ground", "--repo", "velinto", "--user", "tester", "--task", "fix the build", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json::value g = json::parse(r.out);
  EXPECT_EQ(g.at("repo"), "velinto");
  EXPECT_EQ(g.at("project_total"), 1);
  EXPECT_NE(std::string(g.at("text").as_string()).find("cmake presets drive every build"), std::string::npos);
  EXPECT_EQ(r.out.rfind("{\"text\":", 0), 0u) << "fields in record order: " << r.out;

  r = run({"memory", "ground", "--repo", "velinto", "--user", "tester"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("cmake presets drive every build"), std::string::npos) << r.out;
}

TEST_F(VectorVerbs, IndexEmbedsEveryMemoryAndGroundUsesTheVectors) {
  install_model();
  auto r = run({"memory", "index"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json::value stats = json::parse(r.out);
  EXPECT_EQ(stats.at("space_id"), "fake-v1");
  EXPECT_EQ(stats.at("embedded_memories"), 3);
  EXPECT_EQ(stats.at("total_memories"), 3);
  EXPECT_NE(r.out.find("\n  \"embedded_memories\": 3,"), std::string::npos) << "pretty, two-space indent: " << r.out;
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_vectors"), 3);

  r = run({"memory", "index"});
  EXPECT_EQ(json::parse(r.out).at("embedded_memories"), 0) << "nothing new to embed";

  r = run({"-j", "memory", "ground", "--repo", "velinto", "--user", "tester", "--task", "cmake build"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out).at("space_id"), "fake-v1") << r.out;

  // A replaced text gets its vector right away once the store holds vectors.
  r = run({"memory", "update", "--target", "brisel://project/velinto", "--id", std::to_string(ids_[0]), "--new",
           "ninja drives every build"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_vectors"), 4);
}

TEST_F(VectorVerbs, CalibrateWritesTheReportItPrints) {
  install_model();
  auto r = run({"memory", "calibrate", "--samples", "10", "--local-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto file = db().parent_path() / "memory-dream-calibration.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  const json::value printed = json::parse(r.out);
  EXPECT_EQ(json::parse(base::testing::read_file(file)), printed);
  // Three unrelated memories give no pair worth asking about.
  EXPECT_EQ(printed.at("sampled_pairs"), 0);
  EXPECT_EQ(printed.at("tier_used"), "none");
  EXPECT_EQ(printed.at("bands").as_array().size(), 5u);
  EXPECT_EQ(printed.at("space_id"), "fake-v1");
}

}  // namespace
}  // namespace brisel::cli

namespace brisel::cli {
namespace {

class DreamVerb : public VectorVerbs {};

TEST_F(DreamVerb, DryRunReportsAndChangesNothing) {
  install_model();
  const int64_t events = query_int("SELECT COUNT(*) FROM events");
  auto r = run({"memory", "dream", "--dry-run", "--local-only", "--bucket", "global"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json::value report = json::parse(r.out);
  EXPECT_EQ(report.at("dry_run"), true);
  EXPECT_EQ(report.at("space_id"), "fake-v1");
  EXPECT_EQ(report.at("total_mutations_applied"), 0);
  EXPECT_EQ(report.at("before_rows"), report.at("after_rows"));
  EXPECT_EQ(r.out.rfind("{\n  \"dry_run\": true,\n", 0), 0u) << r.out;
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM events"), events);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM global_memories"), 1);
}

}  // namespace
}  // namespace brisel::cli

#include "engine/skills/blob_store.hpp"
#include "engine/store/tests/older_store.hpp"

namespace brisel::cli {
namespace {

// A store that an older release left at schema version 7 with one stored skill revision:
// brisel's first open indexes the revision through the skills library's SKILL.md reader,
// and `memory index` then embeds the skill's texts from the blob store beside the database.
// (No memories: taking a store back does not take its replication rows back.)
class OlderStore : public testing::BriselTest {
 protected:
  void SetUp() override {
    const std::string user = "usr_0b7f8a2e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
    {
      auto s = open_store();
      store::testing::take_back(s, 7);
      auto blobs = skills::SkillBlobStore::open(db().parent_path());
      ASSERT_TRUE(std::holds_alternative<skills::SkillBlobStore>(blobs));
      auto digest = std::get<skills::SkillBlobStore>(blobs).stage(
          "---\nname: deploy\ndescription: Ship the service to the staging hosts\n---\n# Deploy\n\nRun the pipeline.\n");
      ASSERT_TRUE(std::holds_alternative<skills::Digest>(digest));
      auto& db = s.db();
      ASSERT_TRUE(db.exec("INSERT INTO skill_packages VALUES ('pkg-deploy', 'personal', ?1, 'deploy', 'now')", user));
      ASSERT_TRUE(db.exec("INSERT INTO skill_revisions VALUES ('rev-deploy', 'pkg-deploy', '{}', 'content', "
                          "'manifest-deploy', 'now')"));
      ASSERT_TRUE(db.exec("INSERT INTO skill_files VALUES ('manifest-deploy', 'SKILL.md', ?1, 1, 0, 'text/markdown')",
                          std::get<skills::Digest>(digest).text()));
      ASSERT_TRUE(db.exec("INSERT INTO skill_heads VALUES ('pkg-deploy', 'rev-deploy')"));
    }
    vector::testing::install_fake_embedding_model(dir() / "models", 128);
    env_["FAKE_EMBEDDING_IDLE_EXIT_MS"] = "3000";
  }
};

TEST_F(OlderStore, WithASkillIsUpgradedAndIndexed) {
  auto r = run({"memory", "index"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(query_int("SELECT MAX(version) FROM schema_migrations"), 16);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM skill_revision_metadata WHERE revision_digest = 'rev-deploy'"), 1);
  // The upgrade indexes the metadata card, and the card gets its vector.
  EXPECT_EQ(json::parse(r.out).at("embedded_skills"), 1) << r.out;
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM skill_vectors WHERE revision_digest = 'rev-deploy'"), 1);
}

TEST_F(OlderStore, DreamOverAllBucketsBringsSkillVectorsUpToDate) {
  auto r = run({"memory", "dream", "--dry-run", "--local-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM skill_vectors WHERE revision_digest = 'rev-deploy'"), 1);
  r = run({"memory", "index"});
  EXPECT_EQ(json::parse(r.out).at("embedded_skills"), 0) << "already embedded by the dream: " << r.out;
}

}  // namespace
}  // namespace brisel::cli
