// Embedding vectors of skill texts, for semantic skill search: the metadata text
// (level 0) and the SKILL.md body (level 2) of every current content revision, stored
// in skill_vectors per embedding space.
//
//   auto written = sync_skill_vectors(store, embedder);
//   auto best = score_skill_vectors(store, embedder.space_id(), dim, query, {0, 2});
#pragma once

#include "engine/store/store.hpp"
#include "engine/vector/embedder.hpp"

#include <map>
#include <span>
#include <string>

namespace brisel::store {

inline constexpr int64_t kSkillMetadataLevel = 0;
inline constexpr int64_t kSkillBodyLevel = 2;

// Embeds the texts of the skills' current revisions that have no vector yet in the
// embedder's space (32 per request, each row written on its own). Returns the number
// of vectors written; vectors written before an error stay.
Result<int64_t> sync_skill_vectors(BriselStore& store, const vector::LocalEmbedder& embedder);

struct SkillScore {
  std::string path;
  int64_t level = 0;
  float score = 0;
};

// The best-scoring stored vector of each revision among the given levels (the first
// row read wins ties), keyed by revision digest. A query whose length is not `dim` is
// refused.
Result<std::map<std::string, SkillScore>> score_skill_vectors(BriselStore& store, std::string_view space_id,
                                                              size_t dim, std::span<const float> query,
                                                              std::span<const int64_t> levels);

}  // namespace brisel::store
