// The memory dream: a model-judged maintenance pass over every bucket. Entries that
// restate the shared agent rules or carry no concrete information are pruned, duplicate
// and superseded pairs are resolved, oversized entries are split by the gateway's fast
// model when the split keeps every critical token, and the result is applied through the
// consolidation apply (archived, idempotent, refusing changed entries). Judgements that
// change nothing are logged so the same question is not asked again while its entries
// stay the same.
//
//   DreamOptions o; o.dry_run = true;
//   auto report = run_dream(store, embedder, o);
#pragma once

#include "engine/store/consolidation.hpp"
#include "engine/store/learning_profile.hpp"
#include "engine/vector/embedder.hpp"

#include <filesystem>
#include <map>

namespace brisel::store {

struct ChoiceDecision {
  std::string choice;
  double confidence = 0.8;
};
using AnswerSet = std::map<std::string, ChoiceDecision>;

// The remote gateway tier: the learning profile and the user's gateway key, which is
// sent only as the bearer token of the gateway's requests.
struct RemoteTier {
  LearningProfile profile;
  std::string api_key;
};

// Where Primovane question batches go: the two local model servers in order, then the
// remote gateway when one is configured and local-only is off.
struct QuestionTiers {
  std::string host = "127.0.0.1";
  uint16_t corvantis_port = 8129;
  uint16_t tavrel_port = 8123;
  bool corvantis = false;  // enabled by a successful probe
  bool tavrel = false;
  bool local_only = false;
  std::optional<RemoteTier> remote;
};

// The remote tier of a store directory: its learning profile (the default one when the
// store has none) with the Pi gateway key, or nullopt when no key can be read. A profile
// that fails to load is an error ("CODE: message").
Result<std::optional<RemoteTier>> resolve_remote_tier(const std::filesystem::path& store_dir);

bool tcp_listening(const std::string& host, uint16_t port);
// The answers of the first tier that gives a non-empty answer set, with its label.
Result<std::pair<AnswerSet, std::string>> request_primovane_choices(const std::string& state_json,
                                                                    const std::string& questions_json,
                                                                    const QuestionTiers& tiers);
std::optional<AnswerSet> parse_primovane_choices(std::string_view body);
// The criteria object (JSON text) of every pair question.
std::string pair_relation_criteria();

// Lowercase hex SHA-256 of the five texts, each followed by a zero byte.
std::string pair_digest(std::string_view space, std::string_view left_uri, std::string_view left_hash,
                        std::string_view right_uri, std::string_view right_hash);

struct OwnedRow {
  int64_t id = 0;
  std::string bucket;
  std::string uri;
  std::string content;
  std::string content_sha256;
  std::vector<std::string> tags;
  std::vector<float> vector;
  int64_t updated_at = 0;
  bool owned = false;
  std::optional<int64_t> topic_id;
};
Result<std::map<std::string, std::vector<OwnedRow>>> load_bucket_owned_rows(BriselStore& store, std::string_view space,
                                                                             size_t dim, std::string_view device,
                                                                             const std::optional<std::string>& bucket);
std::vector<std::string> load_shared_agents_paragraphs(const std::optional<std::string>& repo);
// The calibrated pair floor for this space (0.74 without a calibration), kept in 0.68..0.88.
float load_calibrated_floor(const std::filesystem::path& store_dir, std::string_view space);

struct DreamReport {
  bool dry_run = false;
  std::string space_id;
  float cosine_floor = 0;
  uint64_t buckets_scanned = 0, pairs_evaluated = 0, duplicates_removed = 0, superseded_replaced = 0,
           superseded_removed = 0, agents_md_pruned = 0, trivia_pruned = 0, blobs_split = 0,
           split_rejected_token_check = 0, total_mutations_applied = 0, before_rows = 0, after_rows = 0;
};
std::string dream_report_json(const DreamReport& report);  // pretty, keys in report order

struct DreamOptions {
  std::optional<std::string> bucket;
  bool dry_run = false;
  bool local_only = false;
  // Ports of the local question servers; the run probes them once.
  std::string tier_host = "127.0.0.1";
  uint16_t corvantis_port = 8129;
  uint16_t tavrel_port = 8123;
  // A remote tier to use in place of the one the store directory's profile gives.
  std::optional<RemoteTier> gateway;
  // The skill blob store's root when the caller has it open: the dream's index sync
  // then embeds new skill texts too (as sync_index does with it, without a bucket).
  std::optional<std::filesystem::path> skill_blob_root;
};

struct BandSummary {
  float min_cos = 0, max_cos = 0;
  uint64_t total = 0, actionable = 0, duplicates = 0, supersedes = 0, partial_overlaps = 0;
};
struct CalibrationReport {
  std::string space_id;
  uint64_t sampled_pairs = 0, classified_pairs = 0;
  std::string tier_used = "none";
  float recommended_cosine_floor = 0.82f;
  std::vector<BandSummary> bands;
  int64_t calibrated_at = 0;
};
std::string calibration_report_json(const CalibrationReport& report);  // pretty, keys in report order

// Samples pairs per cosine band, asks the question tiers how they relate, recommends the
// dream's pair floor and writes "memory-dream-calibration.json" beside the database.
Result<CalibrationReport> calibrate_cutoffs(BriselStore& store, const vector::LocalEmbedder& embedder,
                                            uint64_t target_samples, const DreamOptions& tiers);

Result<DreamReport> run_dream(BriselStore& store, const vector::LocalEmbedder& embedder, const DreamOptions& options);

}  // namespace brisel::store
