#include "engine/store/skill_vectors.hpp"

#include "engine/store/clock.hpp"
#include "engine/vector/primitives.hpp"

#include <algorithm>
#include <set>
#include <tuple>

namespace brisel::store {

namespace {
struct PendingText {
  std::string revision;
  std::string path;
  int64_t level;
  std::string text;
};
}  // namespace

Result<int64_t> sync_skill_vectors(BriselStore& store, const vector::LocalEmbedder& embedder) {
  auto& db = store.db();
  const std::string& space = embedder.space_id();
  const auto dim = static_cast<int64_t>(embedder.dimension());
  std::set<std::tuple<std::string, std::string, int64_t>> known;
  {
    auto st = db.prepare("SELECT revision_digest, path, level FROM skill_vectors WHERE space_id = ?1 AND dim = ?2");
    if (!st) return database_error(st.error());
    if (auto b = st->bind_all(space, dim); !b) return database_error(b.error());
    while (true) {
      auto row = st->step();
      if (!row) return database_error(row.error());
      if (!*row) break;
      known.emplace(st->column_text(0), st->column_text(1), st->column_int64(2));
    }
  }
  std::vector<PendingText> pending;
  {
    auto st = db.prepare(
        "SELECT f.revision, f.path, f.kind, f.text FROM skill_search_fts f "
        "JOIN skill_heads h ON h.revision_digest = f.revision "
        "JOIN skill_revisions sr ON sr.digest = h.revision_digest AND sr.kind = 'content'");
    if (!st) return database_error(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return database_error(row.error());
      if (!*row) break;
      std::string path = st->column_text(1);
      int64_t level;
      if (st->column_text(2) == "metadata") level = kSkillMetadataLevel;
      else if (path == "SKILL.md") level = kSkillBodyLevel;
      else continue;  // other files of a skill are not embedded
      if (!known.emplace(st->column_text(0), path, level).second) continue;
      pending.push_back({st->column_text(0), std::move(path), level, st->column_text(3)});
    }
  }
  const int64_t now = now_seconds();
  int64_t written = 0;
  for (size_t start = 0; start < pending.size(); start += 32) {
    const size_t count = std::min<size_t>(32, pending.size() - start);
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) texts.push_back(pending[start + i].text);
    auto vectors = embedder.embed_batch(texts, true);
    if (!vectors) return vectors.error();
    const size_t stored = std::min(vectors->size(), count);
    for (size_t i = 0; i < stored; ++i) {
      const auto& item = pending[start + i];
      const std::string blob = vector::encode_f16_le((*vectors)[i]);
      auto r = db.exec(
          "INSERT OR REPLACE INTO skill_vectors(revision_digest, path, level, space_id, dim, vec_f16, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          item.revision, item.path, item.level, space, dim,
          base::sqlite::Blob{std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())},
          now);
      if (!r) return database_error(r.error());
      ++written;
    }
  }
  return written;
}

Result<std::map<std::string, SkillScore>> score_skill_vectors(BriselStore& store, std::string_view space_id,
                                                              size_t dim, std::span<const float> query,
                                                              std::span<const int64_t> levels) {
  // Scoring reads dim values of the query for every row: a shorter query would be read
  // past its end, a longer one compared on its first values only.
  if (query.size() != dim)
    return message_error("skill query vector has " + std::to_string(query.size()) + " values, expected " +
                         std::to_string(dim));
  struct Row {
    std::string revision;
    std::string path;
    int64_t level;
  };
  std::vector<Row> rows;
  std::vector<float> matrix;
  {
    auto st = store.db().prepare(
        "SELECT revision_digest, path, level, vec_f16 FROM skill_vectors WHERE space_id = ?1 AND dim = ?2");
    if (!st) return database_error(st.error());
    if (auto b = st->bind_all(space_id, static_cast<int64_t>(dim)); !b) return database_error(b.error());
    std::vector<float> v(dim);
    while (true) {
      auto row = st->step();
      if (!row) return database_error(row.error());
      if (!*row) break;
      const int64_t level = st->column_int64(2);
      if (std::find(levels.begin(), levels.end(), level) == levels.end()) continue;
      if (!vector::decode_f16_le(st->column_blob(3), v)) continue;
      rows.push_back({st->column_text(0), st->column_text(1), level});
      matrix.insert(matrix.end(), v.begin(), v.end());
    }
  }
  std::map<std::string, SkillScore> best;
  if (rows.empty()) return best;
  std::vector<float> scores(rows.size());
  vector::matmul_at_b(matrix, rows.size(), dim, query, 1, scores);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto [it, fresh] = best.try_emplace(rows[i].revision, SkillScore{rows[i].path, rows[i].level, scores[i]});
    if (!fresh && scores[i] > it->second.score) it->second = {rows[i].path, rows[i].level, scores[i]};
  }
  return best;
}

}  // namespace brisel::store
