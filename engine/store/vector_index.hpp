// The memory vector index: bringing memory_vectors and the bucket topics up to date
// (sync_index), hybrid search that fuses vector, full-text and substring signals, the
// daemon's telemetry, and the full-text query builders both use.
//
//   auto stats = sync_index(store, embedder, std::nullopt);
//   auto hits = search_memories_hybrid(store, "build flags", query_vec, 10, {});
#pragma once

#include "engine/store/store.hpp"
#include "engine/vector/embedder.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisel::store {

// Full-text OR queries over memories_fts. build_fts_query_pub drops words under 3
// characters and stop words; fts_query drops words under 4 bytes and keeps 40.
std::optional<std::string> build_fts_query_pub(std::string_view text);
std::string fts_query(std::string_view text);

// A short single-line title of a memory text.
std::string deterministic_headline(std::string_view content);

struct IndexStats {
  std::string space_id;
  int64_t embedded_memories = 0;
  int64_t total_memories = 0;
  int64_t embedded_skills = 0;
  int64_t buckets_clustered = 0;
  int64_t topics_created = 0;
  std::optional<std::string> full_store_algorithm;
};
// Embeds contents that have no vector yet (32 per request, one transaction each) and
// rebuilds the topics of every bucket (or only `bucket`); from 4096 vectors also the
// whole-store topics. `skill_blob_root` is the root of the skill blob store when the
// caller has it open: then, without a bucket filter, new skill texts are embedded too
// (the blob store itself is not read). Errors are plain texts.
Result<IndexStats> sync_index(BriselStore& store, const vector::LocalEmbedder& embedder,
                              const std::optional<std::string>& bucket,
                              std::optional<std::filesystem::path> skill_blob_root = std::nullopt);

struct QueryEmbedding {
  std::vector<float> vector;  // unit length
  std::string space_id;
};

struct SearchFilters {
  std::optional<std::string> target;  // "user", "memory" or "project"
  std::optional<std::string> project;
  std::optional<std::string> tag;
  std::optional<std::string> user;
};

struct SearchHit {
  int64_t id = 0;
  std::string uri;
  std::string title;    // first 100 characters
  std::string snippet;  // first 1500 characters
  int64_t timestamp = 0;
};

// Memories of all three scopes ranked by reciprocal-rank fusion of vector similarity
// (when a query embedding is given), bm25 full text and substring matches.
Result<std::vector<SearchHit>> search_memories_hybrid(BriselStore& store, std::string_view query,
                                                      const std::optional<QueryEmbedding>& embedding, int64_t limit,
                                                      const SearchFilters& filters);

// The store's filtered search: embeds the query when the store holds vectors and an
// embedder answers, else searches without the vector signal.
Result<std::vector<SearchHit>> search_filtered(BriselStore& store, std::string_view query, int64_t limit,
                                               const SearchFilters& filters);

// The similarity of each content's stored vector to the query, or nullopt where the
// content has none; served from the search's cached view of the store.
Result<std::vector<std::optional<float>>> cached_similarities(BriselStore& store, const QueryEmbedding& query,
                                                              const std::vector<std::string>& contents);

struct VectorTelemetry {
  std::optional<std::string> space_id;
  int64_t memory_vectors = 0;
  int64_t skill_vectors = 0;
  int64_t topic_count = 0;
  int64_t orphan_owned_rows = 0;
  std::optional<int64_t> last_consolidation_at;
};
Result<VectorTelemetry> telemetry(BriselStore& store);

// Upserts one memory vector (the statement the sync uses).
Result<void> upsert_memory_vector(BriselStore& store, std::string_view space_id, std::string_view content_sha256,
                                  const std::vector<float>& unit, int64_t now);

}  // namespace brisel::store
