#include "engine/store/memory_dream.hpp"
#include "engine/store/tests/store_fixture.hpp"
#include "engine/vector/tests/fake_embedding_model.hpp"

#include "base/http/server.hpp"

#include <boost/json.hpp>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace brisel::store::testing {
namespace {

using vector::testing::free_port;

// A scripted decision tier standing in for the local question model: it answers by
// looking at the texts it is asked about.
class ScriptedTier {
 public:
  ScriptedTier() {
    server_.route("POST", "/v1/primovane", [this](const base::http::Request& req) {
      ++requests_;
      auto body = boost::json::parse(req.body).as_object();
      boost::json::object answers;
      for (const auto& [key, q] : body.at("questions").as_object()) {
        const std::string text(q.as_object().at("instructions").as_string());
        const std::string k(key);
        std::string choice = k[0] == 'h' ? "keep" : "distinct";
        if (text.find("worked on stuff") != std::string::npos) choice = "empty_trivia";
        if (text.find("OLDER: Use ninja") != std::string::npos) choice = "exact_duplicate";
        if (text.find("OLDER: The API server listens on port 8080") != std::string::npos) choice = "right_supersedes_left";
        boost::json::object a;
        a["choice"] = choice;
        a["confidence"] = 0.9;
        answers[key] = std::move(a);
      }
      boost::json::object out;
      out["answers"] = std::move(answers);
      return base::http::Response::json(200, boost::json::serialize(out));
    });
    port_ = *server_.start();
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  base::http::Server server_;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
};

class StoreDream : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ::setenv("FAKE_EMBEDDING_IDLE_EXIT_MS", "3000", 1);
    ::setenv("BRISEL_DEVICE", "laptop", 1);
    ::setenv("PI_CODING_AGENT_DIR", (dir_ / "agent").c_str(), 1);
    vector::testing::install_fake_embedding_model(dir_ / "models", 128);
    auto e = vector::LocalEmbedder::discover(dir_ / "locks");
    ASSERT_TRUE(e.ok() && *e);
    embedder_.emplace(**e);
    store_.emplace(open_store());
    for (const char* text : {"Use ninja for builds", "Use ninja for builds.",
                             "The API server listens on port 8080 in staging",
                             "The API server listens on port 9090 in staging", "worked on stuff"})
      ASSERT_TRUE(store_->remember_project("velinto", text, {}, "laptop"));
    options_.corvantis_port = tier_.port();
    options_.tavrel_port = free_port();  // nothing listens: skipped
    options_.local_only = true;
  }
  ScriptedTier tier_;
  std::optional<vector::LocalEmbedder> embedder_;
  std::optional<BriselStore> store_;
  DreamOptions options_;
};

TEST_F(StoreDream, DryRunCountsButChangesNothing) {
  options_.dry_run = true;
  auto report = run_dream(*store_, *embedder_, options_);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->before_rows, 5u);
  EXPECT_EQ(report->trivia_pruned, 1u);
  EXPECT_EQ(report->duplicates_removed, 1u);
  EXPECT_EQ(report->superseded_replaced, 1u);
  EXPECT_EQ(report->after_rows, 2u);
  EXPECT_EQ(report->total_mutations_applied, 0u);
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM project_memories"), 5);
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_dream_reviewed"), 0);
  EXPECT_EQ(dream_report_json(*report).rfind("{\n  \"dry_run\": true,\n  \"space_id\": \"fake-v1\",\n  \"cosine_floor\": 0.74,", 0), 0u);
}

TEST_F(StoreDream, AppliesJudgementsArchivesAndDoesNotAskAgain) {
  auto report = run_dream(*store_, *embedder_, options_);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->total_mutations_applied, 4u);
  EXPECT_EQ(report->after_rows, 2u);
  std::set<std::string> left;
  auto rows = store_->get_project_memories("velinto");
  ASSERT_TRUE(rows.ok());
  for (const auto& r : *rows) left.insert(r.content);
  EXPECT_EQ(left, (std::set<std::string>{"Use ninja for builds", "The API server listens on port 9090 in staging"}));
  // The older port entry keeps its row and takes the newer text.
  EXPECT_EQ(query_text(*store_, "SELECT content FROM project_memories WHERE id = 3"),
            "The API server listens on port 9090 in staging");
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_consolidation_applied"), 1);
  EXPECT_GE(query_int(*store_, "SELECT count(*) FROM memory_dream_reviewed WHERE relation = 'keep'"), 1);

  const int asked = tier_.requests();
  auto again = run_dream(*store_, *embedder_, options_);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->total_mutations_applied, 0u);
  EXPECT_EQ(again->pairs_evaluated, 0u);
  EXPECT_EQ(tier_.requests(), asked);  // logged judgements are not asked again
}

TEST_F(StoreDream, WithoutATierNothingIsDecided) {
  options_.corvantis_port = free_port();
  auto report = run_dream(*store_, *embedder_, options_);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->total_mutations_applied, 0u);
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM project_memories"), 5);
  QuestionTiers none;
  none.local_only = true;
  EXPECT_EQ(request_primovane_choices("{}", "{}", none).error().message,
            "local-only mode set and no local Primovane server responded");
  none.local_only = false;
  EXPECT_EQ(request_primovane_choices("{}", "{}", none).error().message,
            "no Tolvane API key available for remote kestrum-orn");
}

TEST(StoreDreamParts, AnswersFloorAndDigest) {
  auto a = parse_primovane_choices(R"({"answers":{"q_0":{"answer":"distinct"},"q_1":{"value":"keep","confidence":1}}})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("q_0").confidence, 0.8);
  EXPECT_EQ(a->at("q_1").choice, "keep");
  EXPECT_FALSE(parse_primovane_choices(R"({"answers":{"q_0":{"choice":3}}})"));
  EXPECT_FALSE(parse_primovane_choices(R"([1])"));
  const auto dir = std::filesystem::temp_directory_path() / ("dream-floor-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_EQ(load_calibrated_floor(dir, "s"), 0.74f);
  std::ofstream(dir / "memory-dream-calibration.json") << R"({"space_id":"s","recommended_cosine_floor":0.95})";
  EXPECT_EQ(load_calibrated_floor(dir, "s"), 0.88f);
  EXPECT_EQ(load_calibrated_floor(dir, "other"), 0.74f);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(pair_digest("a", "b", "c", "d", "e"), pair_digest("a", "b", "c", "d", "e"));
  EXPECT_NE(pair_digest("a", "b", "c", "d", "e"), pair_digest("a", "bc", "", "d", "e"));
}

}  // namespace
}  // namespace brisel::store::testing

namespace brisel::store::testing {
namespace {

TEST_F(StoreDream, CalibrationWritesTheFloorTheDreamReads) {
  auto report = calibrate_cutoffs(*store_, *embedder_, 40, options_);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->tier_used, "local_corvantis");
  EXPECT_EQ(report->bands.size(), 5u);
  EXPECT_EQ(report->bands[4].max_cos, 1.0f);
  EXPECT_GT(report->sampled_pairs, 0u);
  EXPECT_EQ(report->classified_pairs, report->sampled_pairs);
  const auto file = db_path().parent_path() / "memory-dream-calibration.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(load_calibrated_floor(db_path().parent_path(), "fake-v1"), report->recommended_cosine_floor);
  EXPECT_GE(report->recommended_cosine_floor, 0.68f);
  EXPECT_LE(report->recommended_cosine_floor, 0.86f);
  options_.corvantis_port = free_port();
  std::filesystem::remove(file);
  auto failed = calibrate_cutoffs(*store_, *embedder_, 40, options_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "local-only mode set and no local Primovane server responded");
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace brisel::store::testing
