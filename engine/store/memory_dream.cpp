#include "engine/store/memory_dream.hpp"
#include "engine/store/clock.hpp"

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "engine/store/blob_split.hpp"
#include "engine/store/gateway_http.hpp"
#include "engine/store/json_text.hpp"
#include "engine/store/schema_steps.hpp"
#include "engine/store/sleep.hpp"
#include "engine/store/vector_index.hpp"
#include "engine/vector/primitives.hpp"

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <system_error>

namespace brisel::store {

namespace json = boost::json;

namespace {
constexpr double kPairConfidence = 0.58, kSharedRuleConfidence = 0.65, kTriviaConfidence = 0.70;
constexpr float kSharedRuleSimilarity = 0.83f;
constexpr size_t kShortEntry = 84, kOversizedEntry = 1000, kPairCap = 256, kChunk = 16, kSplitGroup = 8;

// The device of this machine when no sleep device is configured yet.
std::string resolve_device() {
  if (const char* d = std::getenv("BRISEL_DEVICE")) return d;
  if (const char* u = std::getenv("USER")) return u;
  return "local-surface";
}

// Question objects keyed in lexicographic order, as the servers expect ordered maps.
std::string questions_json(const std::vector<std::pair<std::string, json::object>>& questions) {
  auto sorted = questions;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object o;
  for (auto& [key, q] : sorted) o[key] = std::move(q);
  return json::serialize(o);
}

json::object question(const std::string& criteria, std::string instructions) {
  json::object q;
  q["criteria"] = json::parse(criteria);
  q["instructions"] = std::move(instructions);
  q["type"] = "choice";
  return q;
}

std::string hygiene_criteria() {
  json::object c;
  c["empty_trivia"] =
      "CANDIDATE MEMORY is a vague activity diary ('user worked on X', 'fixed bug') containing zero concrete technical "
      "facts, preferences, paths, versions, or rules.";
  c["keep"] = "CANDIDATE MEMORY states a specific durable fact, preference, fix, location, or constraint worth keeping.";
  c["restates_shared_agents_md"] =
      "Every concrete fact or instruction in CANDIDATE MEMORY is already explicitly stated in SHARED AGENTS.MD RULE.";
  return json::serialize(c);
}

struct Review {
  std::string digest, left_uri, left_hash, right_uri, right_hash, relation;
};
}  // namespace

bool tcp_listening(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::poll(&p, 1, 20) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

namespace {
// The answers of a parsed reply, or nullopt when they are missing or malformed.
std::optional<AnswerSet> primovane_choices(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  auto* answers = v.as_object().if_contains("answers");
  if (!answers || !answers->is_object()) return std::nullopt;
  AnswerSet out;
  for (const auto& [key, entry] : answers->as_object()) {
    if (!entry.is_object()) return std::nullopt;
    const auto& o = entry.as_object();
    const json::value* label = o.if_contains("choice");
    if (!label) label = o.if_contains("answer");
    if (!label) label = o.if_contains("value");
    if (!label || !label->is_string()) return std::nullopt;
    ChoiceDecision d{std::string(label->as_string()), 0.8};
    if (auto* c = o.if_contains("confidence"); c && c->is_number()) d.confidence = c->to_number<double>();
    out[std::string(key)] = std::move(d);
  }
  return out;
}
}  // namespace

std::optional<AnswerSet> parse_primovane_choices(std::string_view body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec) return std::nullopt;
  return primovane_choices(v);
}

namespace {

Result<std::pair<AnswerSet, std::string>> ask_remote_tier(const RemoteTier& remote, const std::string& body) {
  auto url = url_with_path(remote.profile.provider_base_url, "/v1/primovane");
  if (!url) return message_error(learning_error_text(url.error()));
  auto reply = provider_post_json(*url, remote.api_key, body, provider_request_timeout(remote.profile));
  if (!reply) return message_error(learning_error_text(reply.error()));
  boost::system::error_code ec;
  auto parsed = json::parse(*reply, ec);
  if (ec) return message_error("parse kestrum-orn JSON: " + ec.message());
  auto answers = primovane_choices(parsed);
  if (!answers) return message_error("kestrum-orn response missing answers: " + base::utf8::first_chars(*reply, 240));
  return std::make_pair(std::move(*answers), std::string("remote_orn"));
}
}  // namespace

Result<std::optional<RemoteTier>> resolve_remote_tier(const std::filesystem::path& store_dir) {
  auto loaded = load_learning_profile(store_dir);
  if (!loaded) return message_error(learning_error_text(loaded.error()));
  LearningProfile profile = loaded->has_value() ? std::move(**loaded) : default_learning_profile(false);
  auto key = read_pi_gateway_api_key(profile);
  if (!key) return std::optional<RemoteTier>{};
  return std::optional<RemoteTier>(RemoteTier{std::move(profile), std::move(*key)});
}

Result<std::pair<AnswerSet, std::string>> request_primovane_choices(const std::string& state_json,
                                                                    const std::string& questions,
                                                                    const QuestionTiers& tiers) {
  const std::string body = R"({"model":"kestrum-orn","questions":)" + questions + R"(,"state":)" + state_json + "}";
  const struct {
    bool enabled;
    uint16_t port;
    int timeout_ms;
    const char* label;
  } locals[] = {{tiers.corvantis, tiers.corvantis_port, 350, "local_corvantis"},
                {tiers.tavrel, tiers.tavrel_port, 400, "local_tavrel"}};
  for (const auto& tier : locals) {
    if (!tier.enabled) continue;
    auto reply = vector::post_json(tiers.host, tier.port, "/v1/primovane", body, std::chrono::milliseconds(100),
                                   std::chrono::milliseconds(tier.timeout_ms));
    if (!reply || reply->status < 200 || reply->status > 299) continue;
    auto answers = parse_primovane_choices(reply->body);
    if (!answers || answers->empty()) continue;
    return std::make_pair(std::move(*answers), std::string(tier.label));
  }
  if (tiers.local_only) return message_error("local-only mode set and no local Primovane server responded");
  if (!tiers.remote) return message_error("no Tolvane API key available for remote kestrum-orn");
  return ask_remote_tier(*tiers.remote, body);
}

std::string pair_relation_criteria() {
  json::object c;
  c["distinct"] = "Different components, workflows, clients, or complementary facts that must both be kept.";
  c["exact_duplicate"] = "Both entries state the exact same durable fact with no extra concrete detail in either one.";
  c["left_supersedes_right"] = "OLDER already states every durable fact in NEWER more completely and remains current.";
  c["partial_overlap"] =
      "Both govern the same component and share redundant text, while each also contains distinct still-true facts.";
  c["right_supersedes_left"] =
      "NEWER directly updates, replaces, or invalidates an outdated version, limit, path, or status in OLDER for the "
      "exact same subject, and NEWER alone carries all still-valid facts.";
  return json::serialize(c);
}

std::string pair_digest(std::string_view space, std::string_view left_uri, std::string_view left_hash,
                        std::string_view right_uri, std::string_view right_hash) {
  base::digest::Sha256 h;
  for (auto part : {space, left_uri, left_hash, right_uri, right_hash}) {
    h.update(part);
    h.update(std::string_view("\0", 1));
  }
  return base::digest::to_hex(h.finish());
}

Result<std::map<std::string, std::vector<OwnedRow>>> load_bucket_owned_rows(BriselStore& store, std::string_view space,
                                                                             size_t dim, std::string_view device,
                                                                             const std::optional<std::string>& bucket) {
  auto& db = store.db();
  std::map<std::string, std::vector<float>> vectors;
  {
    auto st = db.prepare("SELECT content_sha256, vec_f16 FROM memory_vectors WHERE space_id = ?1 AND dim = ?2");
    if (!st) return database_error(st.error());
    (void)st->bind_all(space, static_cast<int64_t>(dim));
    while (true) {
      auto row = st->step();
      if (!row) return database_error(row.error());
      if (!*row) break;
      std::vector<float> v(dim);
      if (vector::decode_f16_le(st->column_blob(1), v)) vectors.emplace(st->column_text(0), std::move(v));
    }
  }
  std::map<std::pair<std::string, int64_t>, int64_t> topics;
  {
    auto st = db.prepare("SELECT bucket, row_id, topic_id FROM memory_topic_members WHERE space_id = ?1");
    if (!st) return database_error(st.error());
    (void)st->bind(1, space);
    while (true) {
      auto row = st->step();
      if (!row) return database_error(row.error());
      if (!*row) break;
      topics[{st->column_text(0), st->column_int64(1)}] = st->column_int64(2);
    }
  }
  auto st = db.prepare(
      "SELECT bucket, uri, id, content, tags, updated_at, EXISTS(SELECT 1 FROM memory_sleep_owned o WHERE o.uri = r.uri "
      "AND o.row_id = r.id AND o.device = ?1) FROM (SELECT 'user/' || user_id AS bucket, 'brisel://user/' || user_id "
      "AS uri, id, content, tags, updated_at FROM user_memories UNION ALL SELECT 'global', 'brisel://memory/' || topic, "
      "id, content, tags, updated_at FROM global_memories UNION ALL SELECT 'project/' || repo, 'brisel://project/' || "
      "repo, id, content, tags, updated_at FROM project_memories) r ORDER BY bucket, updated_at, id");
  if (!st) return database_error(st.error());
  (void)st->bind(1, device);
  std::map<std::string, std::vector<OwnedRow>> out;
  while (true) {
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) break;
    OwnedRow r;
    r.bucket = st->column_text(0);
    if (bucket && *bucket != r.bucket) continue;
    r.content = st->column_text(3);
    r.content_sha256 = vector::content_sha256(r.content);
    auto v = vectors.find(r.content_sha256);
    if (v == vectors.end()) continue;
    r.uri = st->column_text(1);
    r.id = st->column_int64(2);
    r.tags = parse_string_array(st->column_text(4));
    r.updated_at = st->column_int64(5);
    r.owned = st->column_int64(6) != 0;
    r.vector = v->second;
    if (auto t = topics.find({r.bucket, r.id}); t != topics.end()) r.topic_id = t->second;
    out[r.bucket].push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> load_shared_agents_paragraphs(const std::optional<std::string>& repo) {
  auto read = [](const std::filesystem::path& p) -> std::optional<std::string> {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  auto paragraphs = [](std::string_view text, std::vector<std::string>& out) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find("\n\n", start);
      auto piece = trim_view(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (piece.size() >= 40) out.emplace_back(piece);
      if (end == std::string_view::npos) break;
      start = end + 2;
    }
  };
  std::vector<std::string> out;
  if (auto global = read(BriselStore::resolve_agent_dir() / "AGENTS.md")) {
    const std::string marker = "<!-- END kestrum global rules -->";
    if (size_t end = global->find(marker); end != std::string::npos) paragraphs(global->substr(0, end), out);
  }
  if (repo)
    if (const char* home = std::getenv("HOME"))
      if (auto project = read(std::filesystem::path(home) / "works/repos" / *repo / "AGENTS.md")) paragraphs(*project, out);
  return out;
}

float load_calibrated_floor(const std::filesystem::path& store_dir, std::string_view space) {
  std::ifstream in(store_dir / "memory-dream-calibration.json");
  if (!in) return 0.74f;
  std::stringstream s;
  s << in.rdbuf();
  boost::system::error_code ec;
  auto v = json::parse(s.str(), ec);
  if (ec || !v.is_object()) return 0.74f;
  const auto& o = v.as_object();
  auto* id = o.if_contains("space_id");
  auto* floor = o.if_contains("recommended_cosine_floor");
  if (!id || !id->is_string() || id->as_string() != space || !floor || !floor->is_number()) return 0.74f;
  return std::clamp(static_cast<float>(floor->to_number<double>()), 0.68f, 0.88f);
}

std::string dream_report_json(const DreamReport& r) {
  char floor[32];
  std::snprintf(floor, sizeof floor, "%g", static_cast<double>(r.cosine_floor));
  std::string s = "{\n  \"dry_run\": " + std::string(r.dry_run ? "true" : "false") + ",\n  \"space_id\": " +
                  json::serialize(json::value(r.space_id)) + ",\n  \"cosine_floor\": " + floor;
  const std::pair<const char*, uint64_t> counts[] = {
      {"buckets_scanned", r.buckets_scanned},       {"pairs_evaluated", r.pairs_evaluated},
      {"duplicates_removed", r.duplicates_removed}, {"superseded_replaced", r.superseded_replaced},
      {"superseded_removed", r.superseded_removed}, {"agents_md_pruned", r.agents_md_pruned},
      {"trivia_pruned", r.trivia_pruned},           {"blobs_split", r.blobs_split},
      {"split_rejected_token_check", r.split_rejected_token_check},
      {"total_mutations_applied", r.total_mutations_applied},
      {"before_rows", r.before_rows},               {"after_rows", r.after_rows}};
  for (const auto& [k, v] : counts) s += ",\n  \"" + std::string(k) + "\": " + std::to_string(v);
  return s + "\n}";
}

namespace {
std::string float_text(float f) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(f));
  return buf;
}
}  // namespace

std::string calibration_report_json(const CalibrationReport& r) {
  std::string s = "{\n  \"space_id\": " + json::serialize(json::value(r.space_id)) +
                  ",\n  \"sampled_pairs\": " + std::to_string(r.sampled_pairs) +
                  ",\n  \"classified_pairs\": " + std::to_string(r.classified_pairs) +
                  ",\n  \"tier_used\": " + json::serialize(json::value(r.tier_used)) +
                  ",\n  \"recommended_cosine_floor\": " + float_text(r.recommended_cosine_floor) + ",\n  \"bands\": [";
  for (size_t i = 0; i < r.bands.size(); ++i) {
    const auto& b = r.bands[i];
    s += std::string(i ? "," : "") + "\n    {\n      \"min_cos\": " + float_text(b.min_cos) +
         ",\n      \"max_cos\": " + float_text(b.max_cos) + ",\n      \"total\": " + std::to_string(b.total) +
         ",\n      \"actionable\": " + std::to_string(b.actionable) + ",\n      \"duplicates\": " +
         std::to_string(b.duplicates) + ",\n      \"supersedes\": " + std::to_string(b.supersedes) +
         ",\n      \"partial_overlaps\": " + std::to_string(b.partial_overlaps) + "\n    }";
  }
  s += std::string(r.bands.empty() ? "]" : "\n  ]") + ",\n  \"calibrated_at\": " + std::to_string(r.calibrated_at) + "\n}";
  return s;
}

namespace {
// The remote tier (from the profile unless the caller gave one), then the local probes,
// once per run.
Result<QuestionTiers> question_tiers(const std::filesystem::path& store_dir, const DreamOptions& options) {
  QuestionTiers tiers;
  if (options.gateway) {
    tiers.remote = options.gateway;
  } else {
    auto remote = resolve_remote_tier(store_dir);
    if (!remote) return remote.error();
    tiers.remote = std::move(*remote);
  }
  tiers.host = options.tier_host;
  tiers.corvantis_port = options.corvantis_port;
  tiers.tavrel_port = options.tavrel_port;
  tiers.corvantis = tcp_listening(options.tier_host, options.corvantis_port);
  tiers.tavrel = tcp_listening(options.tier_host, options.tavrel_port);
  tiers.local_only = options.local_only;
  return tiers;
}
}  // namespace

Result<CalibrationReport> calibrate_cutoffs(BriselStore& store, const vector::LocalEmbedder& embedder,
                                            uint64_t target_samples, const DreamOptions& options) {
  if (!store.path() || store.path()->parent_path().empty()) return message_error("calibrate requires an on-disk store");
  const auto store_dir = store.path()->parent_path();
  auto configured = configured_sleep_device(store);
  if (!configured) return configured.error();
  const std::string device = configured->value_or(resolve_device());
  if (auto r = configure_sleep_device(store, device); !r) return r.error();
  if (auto r = sync_index(store, embedder, std::nullopt); !r) return r.error();
  auto entries = load_bucket_owned_rows(store, embedder.space_id(), embedder.dimension(), device, std::nullopt);
  if (!entries) return entries.error();
  constexpr float kLow[] = {0.62f, 0.70f, 0.76f, 0.82f, 0.88f};
  constexpr float kHigh[] = {0.70f, 0.76f, 0.82f, 0.88f, 1.01f};
  const size_t per_band = std::max<size_t>(target_samples / 5, 6), cap = 4 * per_band;
  struct Sample {
    float cosine;
    const OwnedRow *older, *newer;
    size_t band;
  };
  std::vector<Sample> candidates[5];
  for (const auto& [bucket, rows] : *entries)
    for (size_t i = 0; i < rows.size(); ++i)
      for (size_t j = i + 1; j < rows.size(); ++j) {
        if (!rows[i].owned && !rows[j].owned) continue;
        const float c = vector::dot_product_f32(rows[i].vector, rows[j].vector);
        for (size_t b = 0; b < 5; ++b)
          if (c >= kLow[b] && c < kHigh[b]) {
            if (candidates[b].size() < cap) candidates[b].push_back({c, &rows[i], &rows[j], b});
            break;
          }
      }
  std::vector<Sample> samples;
  for (size_t b = 0; b < 5; ++b) {
    const auto& list = candidates[b];
    const size_t step = std::max<size_t>(list.size() / per_band, 1);
    for (size_t pos = 0, taken = 0; pos < list.size() && taken < per_band; pos += step, ++taken) samples.push_back(list[pos]);
  }
  CalibrationReport report;
  report.space_id = embedder.space_id();
  report.sampled_pairs = samples.size();
  for (size_t b = 0; b < 5; ++b) report.bands.push_back({kLow[b], std::min(kHigh[b], 1.0f), 0, 0, 0, 0, 0});
  auto tiers = question_tiers(store_dir, options);
  if (!tiers) return tiers.error();
  for (size_t start = 0; start < samples.size(); start += kChunk) {
    const size_t n = std::min(kChunk, samples.size() - start);
    std::vector<std::pair<std::string, json::object>> qs;
    for (size_t i = 0; i < n; ++i) {
      const auto& smp = samples[start + i];
      char cos[16];
      std::snprintf(cos, sizeof cos, "%.3f", static_cast<double>(smp.cosine));
      qs.emplace_back("p_" + std::to_string(i),
                      question(pair_relation_criteria(),
                               "Compare older memory (date " + std::to_string(smp.older->updated_at) +
                                   ") vs newer memory (date " + std::to_string(smp.newer->updated_at) + ", cosine " +
                                   cos + ") in bucket '" + smp.older->bucket + "':\nOLDER: " + smp.older->content +
                                   "\nNEWER: " + smp.newer->content + "\nHow do they relate?"));
    }
    auto answers = request_primovane_choices(
        R"({"task":"Classify operational relationship between pairs of engineering agent memories from the same scope."})",
        questions_json(qs), *tiers);
    if (!answers) return answers.error();
    report.tier_used = answers->second;
    for (size_t i = 0; i < n; ++i) {
      auto it = answers->first.find("p_" + std::to_string(i));
      if (it == answers->first.end()) continue;
      auto& band = report.bands[samples[start + i].band];
      ++report.classified_pairs;
      ++band.total;
      if (it->second.confidence < 0.55) continue;
      const auto& c = it->second.choice;
      if (c == "exact_duplicate") {
        ++band.actionable;
        ++band.duplicates;
      } else if (c == "right_supersedes_left" || c == "left_supersedes_right") {
        ++band.actionable;
        ++band.supersedes;
      } else if (c == "partial_overlap") {
        ++band.actionable;
        ++band.partial_overlaps;
      }
    }
  }
  float floor = 0.82f;
  for (const auto& b : report.bands)
    if (b.total > 2 && static_cast<float>(b.actionable) / static_cast<float>(b.total) >= 0.12f) {
      floor = b.min_cos;
      break;
    }
  report.recommended_cosine_floor = std::clamp(floor, 0.68f, 0.86f);
  report.calibrated_at = now_seconds();
  const auto file = store.path()->parent_path() / "memory-dream-calibration.json";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << calibration_report_json(report);
  out.close();
  if (!out) return message_error("write " + file.string() + ": cannot write");
  return report;
}

Result<DreamReport> run_dream(BriselStore& store, const vector::LocalEmbedder& embedder, const DreamOptions& options) {
  if (!store.path() || store.path()->parent_path().empty()) return message_error("dream requires an on-disk store");
  const auto store_dir = store.path()->parent_path();
  auto& db = store.db();
  auto configured = configured_sleep_device(store);
  if (!configured) return configured.error();
  const std::string device = configured->value_or(resolve_device());
  if (auto r = configure_sleep_device(store, device); !r) return r.error();
  if (auto r = sync_index(store, embedder, options.bucket, options.skill_blob_root); !r) return r.error();
  const std::string space = embedder.space_id();
  const size_t dim = embedder.dimension();
  const float floor = load_calibrated_floor(store_dir, space);
  auto tiers = question_tiers(store_dir, options);
  if (!tiers) return tiers.error();
  std::set<std::string> reviewed;
  {
    auto st = db.prepare("SELECT pair_digest FROM memory_dream_reviewed WHERE space_id = ?1");
    if (!st) return database_error(st.error());
    (void)st->bind(1, space);
    while (true) {
      auto row = st->step();
      if (!row) return database_error(row.error());
      if (!*row) break;
      reviewed.insert(st->column_text(0));
    }
  }
  auto entries = load_bucket_owned_rows(store, space, dim, device, options.bucket);
  if (!entries) return entries.error();
  DreamReport report;
  report.dry_run = options.dry_run;
  report.space_id = space;
  report.cosine_floor = floor;
  report.buckets_scanned = entries->size();
  for (const auto& [_, rows] : *entries) report.before_rows += rows.size();
  report.after_rows = report.before_rows;

  struct Paragraph {
    std::string text;
    std::vector<float> vector;
  };
  std::vector<Paragraph> global_paragraphs;
  if (auto texts = load_shared_agents_paragraphs(std::nullopt); !texts.empty())
    if (auto vs = embedder.embed_batch(texts, true); vs && vs->size() == texts.size())
      for (size_t i = 0; i < texts.size(); ++i) global_paragraphs.push_back({texts[i], (*vs)[i]});

  for (const auto& [bucket, rows] : *entries) {
    std::vector<const OwnedRow*> owned;
    for (const auto& r : rows)
      if (r.owned) owned.push_back(&r);
    if (owned.empty()) continue;
    std::set<int64_t> removed;
    std::map<int64_t, std::string> replaced;
    std::vector<Review> reviews;
    auto paragraphs = global_paragraphs;
    if (bucket.rfind("project/", 0) == 0) {
      auto all = load_shared_agents_paragraphs(bucket.substr(8));
      if (all.size() > global_paragraphs.size()) {
        std::vector<std::string> extra(all.begin() + static_cast<std::ptrdiff_t>(global_paragraphs.size()), all.end());
        if (auto vs = embedder.embed_batch(extra, true); vs && vs->size() == extra.size())
          for (size_t i = 0; i < extra.size(); ++i) paragraphs.push_back({extra[i], (*vs)[i]});
      }
    }

    // Hygiene: entries that restate a shared rule or say nothing concrete.
    struct Candidate {
      const OwnedRow* row;
      const Paragraph* best;
    };
    std::vector<Candidate> candidates;
    for (const auto* r : owned) {
      const Paragraph* best = nullptr;
      float best_cos = 0;
      for (const auto& p : paragraphs) {
        float c = vector::dot_product_f32(r->vector, p.vector);
        if (c >= kSharedRuleSimilarity && (!best || c > best_cos)) {
          best = &p;
          best_cos = c;
        }
      }
      const bool trivia = r->content.size() <= kShortEntry && extract_critical_tokens(r->content).empty();
      if (!best && !trivia) continue;
      if (reviewed.count(pair_digest(space, r->uri, r->content_sha256, "hygiene:v1", "agents_or_trivia"))) continue;
      candidates.push_back({r, best});
    }
    for (size_t start = 0; start < candidates.size(); start += kChunk) {
      const size_t n = std::min(kChunk, candidates.size() - start);
      std::vector<std::pair<std::string, json::object>> qs;
      for (size_t i = 0; i < n; ++i) {
        const auto& c = candidates[start + i];
        std::string body = c.best ? "SHARED AGENTS.MD RULE:\n" + c.best->text + "\n\nCANDIDATE MEMORY:\n" + c.row->content
                                  : "SHARED AGENTS.MD RULE: (none)\n\nCANDIDATE MEMORY:\n" + c.row->content;
        qs.emplace_back("h_" + std::to_string(i), question(hygiene_criteria(), body + "\nShould this memory be pruned or kept?"));
      }
      auto answers = request_primovane_choices(
          R"({"task":"Audit single memory entries for exact redundancy with shared AGENTS.md or zero-information trivia."})",
          questions_json(qs), *tiers);
      if (!answers) continue;
      for (size_t i = 0; i < n; ++i) {
        const auto* r = candidates[start + i].row;
        auto it = answers->first.find("h_" + std::to_string(i));
        if (it == answers->first.end()) continue;
        const auto& d = it->second;
        if (d.choice == "restates_shared_agents_md" && d.confidence >= kSharedRuleConfidence) {
          removed.insert(r->id);
          ++report.agents_md_pruned;
        } else if (d.choice == "empty_trivia" && d.confidence >= kTriviaConfidence) {
          removed.insert(r->id);
          ++report.trivia_pruned;
        } else {
          reviews.push_back({pair_digest(space, r->uri, r->content_sha256, "hygiene:v1", "agents_or_trivia"), r->uri,
                             r->content_sha256, "hygiene:v1", "agents_or_trivia", d.choice});
        }
      }
    }

    // Pairs: near neighbours judged as duplicates, supersessions or distinct facts.
    struct Pair {
      const OwnedRow* older;
      const OwnedRow* newer;
      float cosine;
    };
    std::vector<Pair> pairs;
    for (size_t i = 0; i < rows.size(); ++i)
      for (size_t j = i + 1; j < rows.size(); ++j) {
        const auto &a = rows[i], &b = rows[j];
        if (removed.count(a.id) || removed.count(b.id) || (!a.owned && !b.owned)) continue;
        const float c = vector::dot_product_f32(a.vector, b.vector);
        float pair_floor = floor;
        if (a.topic_id && b.topic_id && *a.topic_id == *b.topic_id) pair_floor = std::max(floor - 0.03f, 0.68f);
        if (c < pair_floor) continue;
        if (reviewed.count(pair_digest(space, a.uri, a.content_sha256, b.uri, b.content_sha256))) continue;
        pairs.push_back({&a, &b, c});
      }
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.cosine > y.cosine; });
    if (pairs.size() > kPairCap) pairs.resize(kPairCap);
    auto touched = [&](const OwnedRow* r) { return removed.count(r->id) || replaced.count(r->id); };
    for (size_t start = 0; start < pairs.size(); start += kChunk) {
      std::vector<std::pair<std::string, json::object>> qs;
      std::vector<const Pair*> asked;
      for (size_t i = start; i < std::min(pairs.size(), start + kChunk); ++i) {
        const Pair& p = pairs[i];
        if (touched(p.older) || touched(p.newer)) continue;
        char cos[16];
        std::snprintf(cos, sizeof cos, "%.3f", static_cast<double>(p.cosine));
        qs.emplace_back("q_" + std::to_string(asked.size()),
                        question(pair_relation_criteria(),
                                 "Compare OLDER memory (updated_at=" + std::to_string(p.older->updated_at) +
                                     ") and NEWER memory (updated_at=" + std::to_string(p.newer->updated_at) +
                                     ", cos=" + cos + ") in '" + bucket + "':\nOLDER: " + p.older->content +
                                     "\nNEWER: " + p.newer->content + "\nSelect their exact relationship."));
        asked.push_back(&p);
      }
      if (asked.empty()) continue;
      report.pairs_evaluated += asked.size();
      auto answers = request_primovane_choices(
          R"({"task":"Identify exact duplicates and direct version/state supersessions in engineering memory."})",
          questions_json(qs), *tiers);
      if (!answers) continue;
      for (size_t i = 0; i < asked.size(); ++i) {
        const Pair& p = *asked[i];
        if (touched(p.older) || touched(p.newer)) continue;
        auto it = answers->first.find("q_" + std::to_string(i));
        if (it == answers->first.end()) continue;
        const auto& d = it->second;
        const bool confident = d.confidence >= kPairConfidence;
        if (d.choice == "exact_duplicate" && confident) {
          removed.insert(p.newer->owned ? p.newer->id : p.older->id);
          ++report.duplicates_removed;
        } else if (d.choice == "right_supersedes_left" && confident && p.older->owned) {
          if (p.newer->owned && p.newer->uri == p.older->uri) {
            replaced[p.older->id] = p.newer->content;
            removed.insert(p.newer->id);
            ++report.superseded_replaced;
          } else {
            removed.insert(p.older->id);
            ++report.superseded_removed;
          }
        } else if (d.choice == "left_supersedes_right" && confident && p.newer->owned) {
          removed.insert(p.newer->id);
          ++report.superseded_removed;
        } else {
          reviews.push_back({pair_digest(space, p.older->uri, p.older->content_sha256, p.newer->uri,
                                         p.newer->content_sha256),
                             p.older->uri, p.older->content_sha256, p.newer->uri, p.newer->content_sha256, d.choice});
        }
      }
    }
    // Split: oversized entries the fast model cuts into atomic ones; a split is kept only
    // when every critical token of the entry survives in its parts.
    std::map<int64_t, std::vector<std::string>> splits;
    if (!options.local_only && tiers->remote) {
      const RemoteTier& remote = *tiers->remote;
      auto split_digest = [&](const OwnedRow* r) {
        return pair_digest(space, r->uri, r->content_sha256, "split:v1", "oversized");
      };
      std::vector<const OwnedRow*> oversized;
      for (const auto* r : owned)
        if (r->content.size() > kOversizedEntry && !removed.count(r->id) && !replaced.count(r->id) &&
            !reviewed.count(split_digest(r)))
          oversized.push_back(r);
      for (size_t start = 0; start < oversized.size(); start += kSplitGroup) {
        const size_t n = std::min(kSplitGroup, oversized.size() - start);
        std::vector<std::future<Result<std::vector<std::string>>>> requests;
        for (size_t i = 0; i < n; ++i) {
          auto ask = [&remote, r = oversized[start + i]] {
            return request_blob_split(remote.profile, remote.api_key, r->content);
          };
          try {
            requests.push_back(std::async(std::launch::async, ask));
          } catch (const std::system_error&) {  // no thread to spare: ask when collected
            requests.push_back(std::async(std::launch::deferred, ask));
          }
        }
        for (size_t i = 0; i < n; ++i) {
          const OwnedRow* r = oversized[start + i];
          auto parts = requests[i].get();
          if (!parts) continue;  // asked again by a later run
          std::string relation;
          if (parts->empty()) {
            relation = "atomic_keep";
          } else if (verify_split_preserves_tokens(r->content, *parts)) {
            splits[r->id] = std::move(*parts);
            ++report.blobs_split;
            continue;
          } else {
            ++report.split_rejected_token_check;
            relation = "split_rejected_tokens";
          }
          reviews.push_back({split_digest(r), r->uri, r->content_sha256, "split:v1", "oversized", relation});
        }
      }
    }

    if (!options.dry_run && !reviews.empty()) {
      const int64_t now = now_seconds();
      auto r = in_transaction(db, true, [&]() -> Result<void> {
        for (const auto& rv : reviews)
          if (auto w = db.exec("INSERT OR REPLACE INTO memory_dream_reviewed(pair_digest, space_id, left_uri, "
                               "left_hash, right_uri, right_hash, relation, reviewed_at)\nVALUES (?1, ?2, ?3, ?4, ?5, "
                               "?6, ?7, ?8)",
                               rv.digest, space, rv.left_uri, rv.left_hash, rv.right_uri, rv.right_hash, rv.relation, now);
              !w)
            return w;
        return {};
      });
      if (!r) return database_error(r.error());
    }
    std::vector<Operation> ops;
    std::vector<Entry> sources;
    for (const auto* r : owned) {
      Operation op;
      op.ids = {r->id};
      if (removed.count(r->id)) {
        op.op = "delete";
        op.reason = "dream_verified_redundant_or_superseded";
      } else if (auto it = replaced.find(r->id); it != replaced.end()) {
        op.op = "update";
        op.content = it->second;
        op.reason = "dream_verbatim_supersede";
      } else if (auto split = splits.find(r->id); split != splits.end()) {
        op.op = "split";
        op.contents = split->second;
        op.reason = "dream_token_verified_split";
      } else {
        continue;
      }
      ops.push_back(std::move(op));
      Entry e;
      e.id = r->id;
      e.uri = r->uri;
      e.content = r->content;
      e.tags = r->tags;
      e.updated_at = r->updated_at;
      sources.push_back(std::move(e));
    }
    if (!options.dry_run && !ops.empty()) {
      auto applied = apply_consolidation_inner(store, bucket, sources, ops, device, {true, false});
      if (!applied) return message_error("apply dream in " + bucket + ": " + applied.error().message);
      report.total_mutations_applied += static_cast<uint64_t>(*applied);
    }
  }
  if (!options.dry_run && report.total_mutations_applied > 0)
    if (auto r = sync_index(store, embedder, options.bucket); !r) return r.error();
  auto after = load_bucket_owned_rows(store, space, dim, device, options.bucket);
  if (!after) return after.error();
  report.after_rows = 0;
  for (const auto& [_, rows] : *after) report.after_rows += rows.size();
  if (options.dry_run) {
    const uint64_t gone = report.trivia_pruned + report.duplicates_removed + report.superseded_replaced +
                          report.superseded_removed + report.agents_md_pruned;
    report.after_rows = report.before_rows > gone ? report.before_rows - gone : 0;
  }
  return report;
}

}  // namespace brisel::store
