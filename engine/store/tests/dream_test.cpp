#include "engine/store/memory_dream.hpp"
#include "engine/store/tests/store_fixture.hpp"
#include "engine/vector/tests/fake_embedding_model.hpp"

#include "base/http/server.hpp"

#include <boost/json.hpp>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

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
      {
        std::lock_guard lock(tasks_mutex_);
        tasks_.insert(std::string(body.at("state").at("task").as_string()));
      }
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
  std::set<std::string> tasks() const {
    std::lock_guard lock(tasks_mutex_);
    return tasks_;
  }

 private:
  base::http::Server server_;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  mutable std::mutex tasks_mutex_;
  std::set<std::string> tasks_;  // the "task" of every batch's state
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
  EXPECT_EQ(tier_.tasks(),
            (std::set<std::string>{
                "Audit single memory entries for exact redundancy with shared AGENTS.md or zero-information trivia.",
                "Identify exact duplicates and direct version/state supersessions in engineering memory."}));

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

#include "engine/store/blob_split.hpp"
#include "testing/peers/peers.hpp"

#include <mutex>
#include <random>

namespace brisel::store::testing {
namespace {

constexpr const char* kGatewayKey = "sk-tolvane-test-4242";

// A loopback gateway that answers every request with one canned response and records
// what it was sent.
class GatewayFake {
 public:
  struct Seen {
    std::string target, authorization, body;
  };
  GatewayFake() {
    server_.route("*", "*", [this](const base::http::Request& req) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.target, std::string(req.headers.get("Authorization").value_or("")), req.body});
      return reply_;
    });
    port_ = *server_.start();
  }
  void answer(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(mutex_);
    reply_ = base::http::Response::json(status, std::move(body));
    reply_.headers.set("Content-Type", content_type);
  }
  void redirect_to(const std::string& location) {
    std::lock_guard lock(mutex_);
    reply_ = base::http::Response::json(307, "{}");
    reply_.headers.set("Location", location);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  base::http::Server server_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  base::http::Response reply_ = base::http::Response::json(200, R"({"answers":{}})");
  std::vector<Seen> seen_;
};

RemoteTier remote_at(const std::string& base_url) {
  RemoteTier t{default_learning_profile(false), kGatewayKey};
  t.profile.provider_base_url = base_url;
  return t;
}

TEST(DreamRemoteTier, AsksTheGatewayWithTheBearerKey) {
  GatewayFake gateway;
  gateway.answer(200, R"({"answers":{"q_0":{"choice":"distinct","confidence":0.9}}})");
  QuestionTiers tiers;
  tiers.remote = remote_at(gateway.base_url() + "/some/base/v1/");
  // The longest time-out a profile may hold works like any other.
  tiers.remote->profile.provider_request_timeout_seconds = std::numeric_limits<int64_t>::max();
  auto r = request_primovane_choices(R"({"task":"t"})", R"({"q_0":{"type":"choice"}})", tiers);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->second, "remote_orn");
  EXPECT_EQ(r->first.at("q_0").choice, "distinct");
  auto seen = gateway.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/primovane");
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kGatewayKey);
  EXPECT_EQ(seen[0].body, R"({"model":"kestrum-orn","questions":{"q_0":{"type":"choice"}},"state":{"task":"t"}})");

  tiers.local_only = true;  // the gateway is never asked then
  EXPECT_EQ(request_primovane_choices("{}", "{}", tiers).error().message,
            "local-only mode set and no local Primovane server responded");
  EXPECT_EQ(gateway.seen().size(), 1u);
}

TEST(DreamRemoteTier, EmptyLocalAnswerFallsThroughToTheGateway) {
  GatewayFake local, gateway;
  local.answer(200, R"({"answers":{}})");
  gateway.answer(200, R"({"answers":{}})");
  QuestionTiers tiers;
  tiers.corvantis = true;
  tiers.corvantis_port = static_cast<uint16_t>(std::stoi(local.base_url().substr(17)));
  tiers.remote = remote_at(gateway.base_url() + "/v1");
  auto r = request_primovane_choices("{}", "{}", tiers);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->second, "remote_orn");  // the gateway's empty set is accepted as it is
  EXPECT_TRUE(r->first.empty());
  EXPECT_EQ(local.seen().size(), 1u);
  EXPECT_EQ(gateway.seen().size(), 1u);
}

TEST(DreamRemoteTier, GatewayFailures) {
  GatewayFake gateway;
  const std::string long_body = R"({"note":")" + std::string(1000, 'x') + R"("})";
  struct Case {
    int status;
    std::string body, content_type;
    std::string error;  // whole message, or its start when it ends with "*"
  };
  const Case cases[] = {
      {503, "busy", "text/plain", "PROVIDER_TRANSIENT: provider returned 503: busy"},
      {429, "slow down", "text/plain", "PROVIDER_TRANSIENT: provider returned 429: slow down"},
      {401, "bad key", "text/plain", "PROVIDER_ERROR: provider returned 401: bad key"},
      {200, "not json", "text/plain", "parse kestrum-orn JSON: *"},
      {200, long_body, "application/json", "kestrum-orn response missing answers: " + long_body.substr(0, 240)},
      {200, R"({"answers":{"q_0":"distinct"}})", "application/json", "kestrum-orn response missing answers: *"},
      {200, R"({"answers":{}})", "application/json; charset=koi8-r",
       "PROVIDER_ERROR: provider body unreadable: unsupported charset koi8-r"},
  };
  QuestionTiers tiers;
  tiers.remote = remote_at(gateway.base_url() + "/v1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    gateway.answer(c.status, c.body, c.content_type);
    auto r = request_primovane_choices("{}", "{}", tiers);
    ASSERT_FALSE(r.ok());
    if (c.error.back() == '*') {
      EXPECT_EQ(r.error().message.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // A Latin-1 body is read as text in its own charset.
  gateway.answer(200, "{\"answers\":{\"q_0\":{\"choice\":\"caf\xE9\"}}}", "application/json; charset=ISO-8859-1");
  auto latin = request_primovane_choices("{}", "{}", tiers);
  ASSERT_TRUE(latin.ok()) << latin.error().message;
  EXPECT_EQ(latin->first.at("q_0").choice, "caf\xC3\xA9");

  tiers.remote = remote_at("http://127.0.0.1:" + std::to_string(free_port()) + "/v1");
  auto closed = request_primovane_choices("{}", "{}", tiers);
  EXPECT_EQ(closed.error().message.rfind("PROVIDER_TRANSIENT: provider request failed: ", 0), 0u)
      << closed.error().message;
  tiers.remote = remote_at("http://[bad");
  EXPECT_EQ(request_primovane_choices("{}", "{}", tiers).error().message.rfind("PROFILE_INVALID: ", 0), 0u);
}

// A redirect would hand the key to whatever host it names: it is refused, not followed.
TEST(DreamRemoteTier, RedirectsAreNotFollowed) {
  GatewayFake gateway, elsewhere;
  gateway.redirect_to(elsewhere.base_url() + "/v1/primovane");
  QuestionTiers tiers;
  tiers.remote = remote_at(gateway.base_url() + "/v1");
  auto asked = request_primovane_choices("{}", "{}", tiers);
  EXPECT_EQ(asked.error().message, "PROVIDER_ERROR: provider returned 307: {}");
  auto split = request_blob_split(tiers.remote->profile, kGatewayKey, "text");
  EXPECT_EQ(split.error().message, "PROVIDER_ERROR: provider returned 307: {}");
  EXPECT_EQ(gateway.seen().size(), 2u);
  EXPECT_TRUE(elsewhere.seen().empty());
}

// Random and cut replies of the gateway are refused with a text, never a crash.
TEST(DreamRemoteTier, RandomAndTruncatedReplies) {
  GatewayFake gateway;
  QuestionTiers tiers;
  tiers.remote = remote_at(gateway.base_url() + "/v1");
  const std::string answers = R"({"answers":{"q_0":{"choice":"distinct","confidence":0.7},"q_1":{"value":"keep"}}})";
  const std::string split =
      R"({"choices":[{"message":{"role":"assistant","content":"{\"parts\":[\"one part here\",\"two\"]}"}}]})";
  std::mt19937 rng(5);
  auto noisy = [&](std::string text) {
    for (int k = 0; k < 3; ++k) text[rng() % text.size()] = static_cast<char>(rng() % 256);
    return text;
  };
  for (size_t n = 0; n <= split.size(); n += 3) {
    gateway.answer(200, answers.substr(0, std::min(n, answers.size())));
    auto r = request_primovane_choices("{}", "{}", tiers);
    EXPECT_EQ(r.ok(), n >= answers.size()) << n;
    gateway.answer(200, split.substr(0, n));
    auto parts = request_blob_split(tiers.remote->profile, kGatewayKey, "entry");
    if (parts.ok()) {
      EXPECT_TRUE(parts->empty() || parts->size() >= 2);
    }
    gateway.answer(200, noisy(answers));
    (void)request_primovane_choices("{}", "{}", tiers);
    gateway.answer(200, noisy(split));
    (void)request_blob_split(tiers.remote->profile, kGatewayKey, "entry");
  }
  gateway.answer(200, split);
  EXPECT_EQ(*request_blob_split(tiers.remote->profile, kGatewayKey, "entry"),
            (std::vector<std::string>{"one part here", "two"}));
}

std::string chat_reply_script(const std::vector<std::pair<std::string, std::string>>& turns) {
  boost::json::array list;
  for (const auto& [marker, text] : turns)
    list.push_back(
        {{"match", {{"api", "chat"}, {"user_contains", marker}}}, {"reply", {{"text", text}}}, {"repeat", true}});
  return boost::json::serialize(boost::json::object{{"turns", std::move(list)}});
}

std::vector<boost::json::object> chat_requests(const testbed::peers::ScriptedEndpoint& endpoint) {
  std::vector<boost::json::object> out;
  for (const auto& line : endpoint.log_lines()) {
    auto o = boost::json::parse(line).as_object();
    if (o.at("path") == "/v1/chat/completions") out.push_back(std::move(o));
  }
  return out;
}

TEST(DreamBlobSplit, RequestAndReplyForms) {
  auto endpoint = testbed::peers::ScriptedEndpoint::start(chat_reply_script({
      {"case-dashes", R"(Here you go: {"parts":["  first part — with a dash ", "", "second – part"]})"},
      {"case-whole", R"({"parts":[]})"},
      {"case-one", R"({"parts":["only one part"]})"},
      {"case-prose", "I would keep this entry whole."},
  }));
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().message;
  auto& ep = **endpoint;
  auto profile = default_learning_profile(false);
  profile.provider_base_url = ep.base_url() + "/v1/";
  profile.flash_model = " profile-flash ";
  ::unsetenv("BRISEL_FLASH_MODEL");
  ::unsetenv("KESTRUM_FLASH_MODEL");

  auto dashes = request_blob_split(profile, kGatewayKey, "case-dashes entry");
  ASSERT_TRUE(dashes.ok()) << dashes.error().message;
  EXPECT_EQ(*dashes, (std::vector<std::string>{"first part , with a dash", "second , part"}));
  EXPECT_TRUE(request_blob_split(profile, kGatewayKey, "case-whole entry")->empty());
  EXPECT_TRUE(request_blob_split(profile, kGatewayKey, "case-one entry")->empty());
  EXPECT_EQ(request_blob_split(profile, kGatewayKey, "case-prose entry").error().message,
            "split reply holds no JSON object");

  auto requests = chat_requests(ep);
  ASSERT_EQ(requests.size(), 4u);
  const auto& body = requests[0].at("body").as_object();
  EXPECT_EQ(body.at("model"), "profile-flash");
  EXPECT_EQ(body.at("temperature"), 0);
  EXPECT_EQ(body.at("max_tokens"), 1800);
  EXPECT_EQ(body.at("response_format"), (boost::json::object{{"type", "json_object"}}));
  const auto& messages = body.at("messages").as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("role"), "system");
  EXPECT_EQ(messages[0].at("content").as_string().size(), 552u);
  EXPECT_EQ(std::string(messages[0].at("content").as_string()), blob_split_instruction());
  EXPECT_EQ(messages[1].at("content"), "case-dashes entry");

  ::setenv("BRISEL_FLASH_MODEL", " env-flash ", 1);
  ASSERT_TRUE(request_blob_split(profile, kGatewayKey, "case-whole again").ok());
  ::unsetenv("BRISEL_FLASH_MODEL");
  EXPECT_EQ(chat_requests(ep).back().at("body").at("model"), "env-flash");

  // Faults of the provider and a reply without text.
  ASSERT_TRUE(ep.load_script(R"({"turns":[{"match":{"api":"chat"},"fault":{"status":500,"body":"down"}},
      {"match":{"api":"chat"},"reply":{"tool_calls":[{"name":"Bash","arguments":{"command":"ls"}}]}}]})")
                  .ok());
  EXPECT_EQ(request_blob_split(profile, kGatewayKey, "x").error().message, "PROVIDER_TRANSIENT: provider returned 500: down");
  EXPECT_EQ(request_blob_split(profile, kGatewayKey, "x").error().message, "missing assistant content");

  // The key went out only as the bearer token: no request line or body carries it.
  EXPECT_EQ(base::testing::read_file(ep.log_path()).find(kGatewayKey), std::string::npos);
}

std::string padded(std::string text, size_t size) {
  const std::string filler = " it is told here in plain words so the record grows long";
  while (text.size() + filler.size() < size) text += filler;
  text += std::string(size - text.size(), '.');
  return text;
}

const std::string kBuildFact = "The build uses cmake 3.25 with the preset ci_fast and writes to /work/build/ci.";
const std::string kServerFact = "The staging server listens on port 8443 and reads /etc/velinto/server.toml at start.";
const std::string kDeployFact = "Deploys run ./scripts/deploy.sh --canary on cluster eu_west_2.";
const std::string kLogFact = "Logs rotate daily under /var/log/velinto for every service.";

class StoreDreamSplit : public StoreDream {
 protected:
  void SetUp() override {
    StoreDream::SetUp();
    auto endpoint = testbed::peers::ScriptedEndpoint::start(chat_reply_script({
        {"SPLIT-OK", boost::json::serialize(boost::json::object{{"parts", {kBuildFact, kServerFact}}})},
        {"SPLIT-LOSSY", R"({"parts":["Deploys run ./scripts/deploy.sh on cluster eu_west_2.", ")" + kLogFact + "\"]}"},
        {"SPLIT-WHOLE", R"({"parts":[]})"},
    }));
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().message;
    endpoint_ = std::move(*endpoint);
    const std::string entries[] = {
        padded("SPLIT-OK " + kBuildFact + " " + kServerFact, 1001),
        padded("SPLIT-LOSSY " + kDeployFact + " " + kLogFact, 1200),
        padded("SPLIT-WHOLE one long story about the release train", 1100),
        padded("SPLIT-EDGE exactly at the limit", 1000),
        padded("SPLIT-FAIL the model answers this one in prose", 1050),  // no script turn
    };
    for (const auto& text : entries) ASSERT_TRUE(store_->remember_project("velinto", text, {}, "laptop"));
    options_.local_only = false;
    options_.gateway = remote_at(endpoint_->base_url() + "/v1");
  }
  size_t split_requests() const { return chat_requests(*endpoint_).size(); }
  std::unique_ptr<testbed::peers::ScriptedEndpoint> endpoint_;
};

TEST_F(StoreDreamSplit, OnlyTokenPreservingSplitsAreApplied) {
  options_.dry_run = true;
  options_.local_only = true;  // no remote tier: no split pass
  ASSERT_TRUE(run_dream(*store_, *embedder_, options_).ok());
  EXPECT_EQ(split_requests(), 0u);

  options_.local_only = false;
  auto dry = run_dream(*store_, *embedder_, options_);
  ASSERT_TRUE(dry.ok()) << dry.error().message;
  EXPECT_EQ(dry->blobs_split, 1u);
  EXPECT_EQ(dry->split_rejected_token_check, 1u);
  EXPECT_EQ(split_requests(), 4u);  // the 1000-byte entry is not a candidate
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_dream_reviewed"), 0);
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM project_memories"), 10);
  for (const auto& r : chat_requests(*endpoint_))
    EXPECT_EQ(r.at("body").at("messages").at(1).at("content").as_string().find("SPLIT-EDGE"), std::string::npos);

  options_.dry_run = false;
  auto report = run_dream(*store_, *embedder_, options_);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->blobs_split, 1u);
  EXPECT_EQ(report->split_rejected_token_check, 1u);
  EXPECT_EQ(split_requests(), 8u);
  std::set<std::string> contents;
  auto rows = store_->get_project_memories("velinto");
  ASSERT_TRUE(rows.ok());
  for (const auto& r : *rows) contents.insert(r.content);
  EXPECT_TRUE(contents.count(kBuildFact));
  EXPECT_TRUE(contents.count(kServerFact));
  for (const auto& c : contents) EXPECT_EQ(c.find("SPLIT-OK"), std::string::npos);
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_dream_reviewed WHERE right_uri = 'split:v1' AND "
                               "relation = 'split_rejected_tokens'"),
            1);
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_dream_reviewed WHERE right_uri = 'split:v1' AND "
                               "relation = 'atomic_keep'"),
            1);
  // The split went through the archived consolidation apply.
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_consolidation_applied"), 1);
  EXPECT_FALSE(std::filesystem::is_empty(db_path().parent_path() / "memory-sleep"));

  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_dream_reviewed WHERE right_uri = 'split:v1'"), 2);

  // Logged judgements are not asked again and the parts are small enough to stay; only
  // the entry whose request failed is asked again.
  auto again = run_dream(*store_, *embedder_, options_);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(split_requests(), 9u);
  EXPECT_NE(chat_requests(*endpoint_).back().at("body").at("messages").at(1).at("content").as_string().find("SPLIT-FAIL"),
            std::string::npos);
  EXPECT_EQ(again->blobs_split, 0u);
  EXPECT_EQ(base::testing::read_file(endpoint_->log_path()).find(kGatewayKey), std::string::npos);
}

TEST_F(StoreDream, RemoteTierComesFromTheProfileAndThePiKey) {
  const auto store_dir = db_path().parent_path();
  auto none = resolve_remote_tier(store_dir);
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(none->has_value());  // no auth.json: no remote tier

  std::filesystem::create_directories(dir_ / "agent");
  base::testing::write_file(dir_ / "agent" / "auth.json", std::string(R"({"tolvane":{"key":")") + kGatewayKey + "\"}}");
  auto by_default = resolve_remote_tier(store_dir);
  ASSERT_TRUE(by_default.ok() && by_default->has_value());
  EXPECT_EQ((*by_default)->api_key, kGatewayKey);
  EXPECT_EQ((*by_default)->profile.provider_base_url, kDefaultGatewayBaseUrl);

  std::filesystem::create_directories(store_dir / "skills");
  base::testing::write_file(store_dir / "skills" / "learning-profile.json", R"({"schema_version":3,"enabled":false,
    "provider_base_url":"https://gw.example/v1","credential":{"source":"pi_auth","provider":"tolvane"},
    "model":"m","orn":{"model":"kestrum-orn","endpoint":"/v1/primovane"},"targets":{},
    "extract_iterations":3,"provider_request_timeout_seconds":45})");
  auto from_file = resolve_remote_tier(store_dir);
  ASSERT_TRUE(from_file.ok() && from_file->has_value());
  EXPECT_EQ((*from_file)->profile.provider_base_url, "https://gw.example/v1");
  EXPECT_EQ((*from_file)->profile.provider_request_timeout_seconds, 45u);

  // A profile that does not load ends the run and the calibration with its text.
  base::testing::write_file(store_dir / "skills" / "learning-profile.json", R"({"schema_version":3,"colour":1})");
  auto failed = run_dream(*store_, *embedder_, options_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.rfind("PROFILE_INVALID: profile invalid: ", 0), 0u) << failed.error().message;
  auto calibration = calibrate_cutoffs(*store_, *embedder_, 40, options_);
  ASSERT_FALSE(calibration.ok());
  EXPECT_EQ(calibration.error().message, failed.error().message);
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM project_memories"), 5);
}

}  // namespace
}  // namespace brisel::store::testing
