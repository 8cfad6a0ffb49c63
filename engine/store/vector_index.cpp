#include "engine/store/vector_index.hpp"
#include "engine/store/ascii_lower.hpp"
#include "engine/store/clock.hpp"
#include "engine/store/fts_rank.hpp"
#include "engine/store/skill_vectors.hpp"

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "engine/store/json_text.hpp"
#include "engine/vector/cluster.hpp"
#include "engine/vector/primitives.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace brisel::store {

namespace {

bool word_char(unsigned char c, bool underscore) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
         (underscore && c == '_');
}

std::vector<std::string> split_white(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

size_t utf8_chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}


Result<int64_t> scalar(base::sqlite::Database& db, base::sqlite::Sql sql) {
  auto st = db.prepare(sql);
  if (!st) return database_error(st.error());
  auto row = st->step();
  if (!row) return database_error(row.error());
  return *row ? st->column_int64(0) : 0;
}

std::optional<std::vector<float>> decode_blob(const std::vector<uint8_t>& blob, size_t dim) {
  std::vector<float> v(dim);
  if (!vector::decode_f16_le(blob, v)) return std::nullopt;
  return v;
}

}  // namespace

// ---- full-text queries ----

std::optional<std::string> build_fts_query_pub(std::string_view text) {
  static const std::set<std::string, std::less<>> kStop = {
      "a",     "an",    "and",  "are",   "as",    "at",    "be",    "but",   "by",   "can",  "did",  "do",    "does",
      "for",   "from",  "had",  "has",   "have",  "how",   "if",    "in",    "into", "is",   "it",   "its",   "not",
      "of",    "on",    "or",   "so",    "than",  "that",  "the",   "their", "then", "there", "these", "they", "this",
      "to",    "was",   "we",   "were",  "what",  "when",  "where", "which", "with", "you"};
  std::vector<std::string> kept;
  for (const auto& w : split_white(text)) {
    std::string clean;
    for (char c : w)
      if (word_char(static_cast<unsigned char>(c), true)) clean += c;
    clean = ascii_lower(clean);
    if (utf8_chars(clean) < 3 || kStop.count(clean)) continue;
    kept.push_back("\"" + clean + "\"");
  }
  if (kept.empty()) return std::nullopt;
  std::string q;
  for (size_t i = 0; i < kept.size(); ++i) q += (i ? " OR " : "") + kept[i];
  return q;
}

std::string fts_query(std::string_view text) {
  std::string q;
  int n = 0;
  for (const auto& w : split_white(text)) {
    std::string clean;
    for (char c : w)
      if (word_char(static_cast<unsigned char>(c), false)) clean += c;
    clean = ascii_lower(clean);
    if (clean.size() < 4) continue;
    if (n == 40) break;
    q += (n++ ? " OR \"" : "\"") + clean + "\"";
  }
  return q;
}

std::string deterministic_headline(std::string_view content) {
  std::string s;
  for (size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (c == '\n' || c == '\r' || c == '\t') {
      s += ' ';
    } else if (content.substr(i, 3) == "\xE2\x80\x93" || content.substr(i, 3) == "\xE2\x80\x94") {
      s += ',';
      i += 2;
    } else {
      s += c;
    }
  }
  for (size_t p; (p = s.find(" & ")) != std::string::npos;) s.replace(p, 3, " and ");
  std::string joined;
  for (const auto& w : split_white(s)) joined += (joined.empty() ? "" : " ") + w;
  size_t cut = std::min(joined.find(". "), joined.find("; "));
  if (cut != std::string::npos) joined = joined.substr(0, cut);
  joined = std::string(trim_view(joined));
  while (!joined.empty()) {
    if (joined[0] == '-' || joined[0] == '*' || joined[0] == ' ') joined.erase(0, 1);
    else if (joined.rfind("\xE2\x80\xA2", 0) == 0) joined.erase(0, 3);
    else break;
  }
  if (utf8_chars(joined) <= 84) return joined;
  std::string head = base::utf8::first_chars(joined, 81);
  size_t space = head.rfind(' ');
  if (space != std::string::npos && space > 40) head = head.substr(0, space);
  return head + "...";
}

// ---- vectors ----

Result<void> upsert_memory_vector(BriselStore& store, std::string_view space_id, std::string_view hash,
                                  const std::vector<float>& unit, int64_t now) {
  const std::string blob = vector::encode_f16_le(unit);
  auto r = store.db().exec(
      "INSERT OR REPLACE INTO memory_vectors(space_id, content_sha256, dim, vec_f16, updated_at) VALUES (?1, ?2, ?3, "
      "?4, ?5)",
      space_id, hash, static_cast<int64_t>(unit.size()),
      base::sqlite::Blob{std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())}, now);
  if (!r) return database_error(r.error());
  return {};
}

namespace {
Result<std::unordered_map<std::string, std::vector<float>>> load_vectors(base::sqlite::Database& db,
                                                                         std::string_view space, size_t dim) {
  auto st = db.prepare("SELECT content_sha256, vec_f16 FROM memory_vectors WHERE space_id = ?1 AND dim = ?2");
  if (!st) return database_error(st.error());
  (void)st->bind_all(space, static_cast<int64_t>(dim));
  std::unordered_map<std::string, std::vector<float>> out;
  while (true) {
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) break;
    if (auto v = decode_blob(st->column_blob(1), dim)) out.emplace(st->column_text(0), std::move(*v));
  }
  return out;
}

struct SyncRow {
  int64_t id;
  std::string bucket;
  std::string content;
  std::string hash;
};

size_t topic_count_for(size_t n) {
  if (n < 8) return n;
  size_t a = n / 3;
  size_t b = static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(n) / 2.0)));
  return std::max<size_t>(2, std::min({a, b, size_t{128}}));
}
}  // namespace

Result<IndexStats> sync_index(BriselStore& store, const vector::LocalEmbedder& embedder,
                              const std::optional<std::string>& bucket,
                              std::optional<std::filesystem::path> skill_blob_root) {
  auto& db = store.db();
  IndexStats stats;
  stats.space_id = embedder.space_id();
  const size_t dim = embedder.dimension();
  std::vector<SyncRow> rows;
  {
    auto st = db.prepare(
        "SELECT id, 'user/' || user_id, content FROM user_memories UNION ALL SELECT id, 'global', content FROM "
        "global_memories UNION ALL SELECT id, 'project/' || repo, content FROM project_memories ORDER BY 2, 1");
    if (!st) return database_error(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return database_error(row.error());
      if (!*row) break;
      std::string content = st->column_text(2);
      rows.push_back({st->column_int64(0), st->column_text(1), content, vector::content_sha256(content)});
    }
  }
  stats.total_memories = static_cast<int64_t>(rows.size());
  auto passes = [&](const SyncRow& r) { return !bucket || r.bucket == *bucket; };
  std::set<std::string> embedded;
  {
    auto st = db.prepare("SELECT content_sha256 FROM memory_vectors WHERE space_id = ?1 AND dim = ?2");
    if (!st) return database_error(st.error());
    (void)st->bind_all(stats.space_id, static_cast<int64_t>(dim));
    while (true) {
      auto row = st->step();
      if (!row) return database_error(row.error());
      if (!*row) break;
      embedded.insert(st->column_text(0));
    }
  }
  std::vector<const SyncRow*> pending;
  for (const auto& r : rows)
    if (passes(r) && embedded.insert(r.hash).second) pending.push_back(&r);
  for (size_t start = 0; start < pending.size(); start += 32) {
    const size_t count = std::min<size_t>(32, pending.size() - start);
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) texts.push_back(pending[start + i]->content);
    auto vectors = embedder.embed_batch(texts, true);
    if (!vectors) return vectors.error();
    const int64_t now = now_seconds();
    auto tx = db.begin();
    if (!tx) return database_error(tx.error());
    const size_t stored = std::min(vectors->size(), count);
    for (size_t i = 0; i < stored; ++i)
      if (auto r = upsert_memory_vector(store, stats.space_id, pending[start + i]->hash, (*vectors)[i], now); !r)
        return r.error();
    if (auto r = tx->commit(); !r) return database_error(r.error());
    stats.embedded_memories += static_cast<int64_t>(stored);
  }
  auto vectors = load_vectors(db, stats.space_id, dim);
  if (!vectors) return vectors.error();
  std::map<std::string, std::vector<const SyncRow*>> buckets;
  std::vector<const SyncRow*> all_with_vectors;
  for (const auto& r : rows) {
    if (!vectors->count(r.hash)) continue;
    all_with_vectors.push_back(&r);
    if (passes(r)) buckets[r.bucket].push_back(&r);
  }
  const int64_t now = now_seconds();
  auto write_topics = [&](const std::string& name, const std::vector<const SyncRow*>& members,
                          bool with_members) -> Result<std::string> {
    const size_t n = members.size();
    std::vector<float> matrix(n * dim);
    for (size_t i = 0; i < n; ++i) {
      const auto& v = vectors->at(members[i]->hash);
      std::copy(v.begin(), v.end(), matrix.begin() + static_cast<std::ptrdiff_t>(i * dim));
    }
    auto result = vector::cluster_spherical(matrix, n, dim, topic_count_for(n), 0);
    if (with_members) {
      if (auto r = db.exec("DELETE FROM memory_topics WHERE bucket = ?1 AND space_id = ?2", name, stats.space_id); !r)
        return database_error(r.error());
      if (auto r = db.exec("DELETE FROM memory_topic_members WHERE bucket = ?1 AND space_id = ?2", name, stats.space_id);
          !r)
        return database_error(r.error());
    } else if (auto r = db.exec("DELETE FROM memory_topics WHERE bucket = '__all__' AND space_id = ?1", stats.space_id);
               !r) {
      return database_error(r.error());
    }
    for (size_t t = 0; t < result.k; ++t) {
      if (result.counts[t] == 0) continue;
      const SyncRow* medoid = members[result.medoids[t].value_or(0)];
      std::string member_hash;
      if (with_members) {
        base::digest::Sha256 h;
        for (size_t j = 0; j < n; ++j)
          if (result.assignments[j] == t) {
            h.update(members[j]->hash);
            h.update(std::string_view("\0", 1));
          }
        member_hash = base::digest::to_hex(h.finish());
      }
      const std::string centroid =
          vector::encode_f16_le(std::span<const float>(result.centroids.data() + t * dim, dim));
      auto r = db.exec(
          "INSERT INTO memory_topics(bucket, space_id, topic_id, centroid_f16, member_count, member_hash, medoid_id, "
          "headline, algorithm, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
          name, stats.space_id, static_cast<int64_t>(t),
          base::sqlite::Blob{std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(centroid.data()), centroid.size())},
          static_cast<int64_t>(result.counts[t]), member_hash, medoid->id, deterministic_headline(medoid->content),
          result.algorithm, now);
      if (!r) return database_error(r.error());
      if (with_members) ++stats.topics_created;
    }
    if (with_members)
      for (size_t j = 0; j < n; ++j)
        if (auto r = db.exec("INSERT INTO memory_topic_members(bucket, space_id, row_id, topic_id, similarity) VALUES "
                             "(?1, ?2, ?3, ?4, ?5)",
                             name, stats.space_id, members[j]->id, static_cast<int64_t>(result.assignments[j]),
                             static_cast<double>(result.similarities[j]));
            !r)
          return database_error(r.error());
    return result.algorithm;
  };
  {
    auto tx = db.begin();
    if (!tx) return database_error(tx.error());
    for (const auto& [name, members] : buckets) {
      auto r = write_topics(name, members, true);
      if (!r) return r.error();
      ++stats.buckets_clustered;
    }
    if (auto r = tx->commit(); !r) return database_error(r.error());
  }
  if (bucket) return stats;
  if (all_with_vectors.size() > 4095) {
    auto tx = db.begin();
    if (!tx) return database_error(tx.error());
    auto algorithm = write_topics("__all__", all_with_vectors, false);
    if (!algorithm) return algorithm.error();
    if (auto r = tx->commit(); !r) return database_error(r.error());
    stats.full_store_algorithm = *algorithm;
  }
  if (skill_blob_root) {
    auto skills = sync_skill_vectors(store, embedder);
    if (!skills) return skills.error();
    stats.embedded_skills = *skills;
  }
  return stats;
}

// ---- hybrid search ----

// The memories as a search needs them, kept per connection and rebuilt only when the
// database changed: a commit of another connection moves data_version, a write of this
// one total_changes. Vectors are kept as binary16, as stored: half the memory of floats,
// and the scan reads half the bytes.
struct SearchSnapshot {
  int64_t data_version = -1;
  int64_t total_changes = -1;
  struct Row {
    int64_t id;
    std::string uri;
    std::string content;
    std::vector<std::string> tags;
    int64_t updated_at;
  };
  std::vector<Row> rows;
  // What the scan of every row reads, packed so that it streams through memory rather
  // than following each row's strings: target and interned scope per row, and all the
  // lower-cased contents one after another (row i at lowered_at[i] .. lowered_at[i+1]).
  struct Packed {
    uint32_t scope;
    int32_t target;  // 0 user, 1 memory, 2 project
  };
  std::vector<Packed> packed;
  std::unordered_map<std::string, uint32_t> scope_ids;
  std::string lowered;
  std::vector<size_t> lowered_at;
  std::string space_id;
  size_t dim = 0;
  std::vector<int64_t> vector_of;  // per row: slot in halves, or -1
  std::vector<uint16_t> halves;    // slots x dim
  // A byte per value of each slot and its scale: the scan screens rows on these, half
  // the bytes of the halves, and reads the halves only of rows that may pass.
  std::vector<int8_t> codes;  // slots x dim
  std::vector<float> scales;  // per slot
  std::unordered_map<std::string_view, int64_t> slot_by_content;  // views into rows
  bool vectors_loaded = false;
  // (memories_fts rowid, row) for every row whose uri and content that full-text row
  // holds, by rowid: a full-text hit is then a rowid, with no text to read back.
  std::vector<std::pair<int64_t, size_t>> rows_of_fts;
  std::optional<FtsRowSizes> fts_sizes;  // spares the full-text ranking a lookup per row
  bool fts_loaded = false;

  const uint16_t* vector_at(int64_t slot) const { return halves.data() + static_cast<size_t>(slot) * dim; }
  const int8_t* codes_at(int64_t slot) const { return codes.data() + static_cast<size_t>(slot) * dim; }
};

namespace {
Result<std::shared_ptr<SearchSnapshot>> snapshot(BriselStore& store) {
  auto& db = store.db();
  auto version = scalar(db, "PRAGMA data_version");
  if (!version) return version.error();
  auto changes = scalar(db, "SELECT total_changes()");
  if (!changes) return changes.error();
  auto& slot = store.search_snapshot();
  if (slot && slot->data_version == *version && slot->total_changes == *changes) return slot;
  auto snap = std::make_shared<SearchSnapshot>();
  snap->data_version = *version;
  snap->total_changes = *changes;
  auto st = db.prepare(
      "WITH records AS (SELECT id, 0 AS target, user_id AS scope, 'brisel://user/' || user_id AS uri, content, tags, "
      "updated_at FROM user_memories UNION ALL SELECT id, 1, topic, 'brisel://memory/' || topic, content, tags, "
      "updated_at FROM global_memories UNION ALL SELECT id, 2, repo, 'brisel://project/' || repo, content, tags, "
      "updated_at FROM project_memories) SELECT id, target, scope, uri, content, tags, updated_at FROM records");
  if (!st) return database_error(st.error());
  while (true) {
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) break;
    SearchSnapshot::Row r{st->column_int64(0), st->column_text(3), st->column_text(4),
                          parse_string_array(st->column_text(5)), st->column_int64(6)};
    snap->lowered_at.push_back(snap->lowered.size());
    snap->lowered += ascii_lower(r.content);
    auto scope = snap->scope_ids.emplace(st->column_text(2), static_cast<uint32_t>(snap->scope_ids.size())).first;
    snap->packed.push_back({scope->second, static_cast<int32_t>(st->column_int64(1))});
    snap->rows.push_back(std::move(r));
  }
  snap->lowered_at.push_back(snap->lowered.size());
  slot = snap;
  return snap;
}

Result<void> ensure_vectors(BriselStore& store, SearchSnapshot& snap, const std::string& space, size_t dim) {
  if (snap.vectors_loaded && snap.space_id == space && snap.dim == dim) return {};
  // Stored vectors are keyed by the hash of the content. They come in key order and are
  // laid out again in row order, so that a scan over the rows reads them front to back.
  struct Staged {
    int64_t at = -1;    // offset in staged, once read
    int64_t slot = -1;  // slot in halves, once laid out: one per distinct content
  };
  std::vector<std::string> hashes;
  hashes.reserve(snap.rows.size());
  for (const auto& r : snap.rows) hashes.push_back(vector::content_sha256(r.content));
  std::unordered_map<std::string_view, Staged> staged_at;
  for (const auto& hash : hashes) staged_at.emplace(hash, Staged{});
  std::vector<uint16_t> staged;
  auto st = store.db().prepare("SELECT content_sha256, vec_f16 FROM memory_vectors WHERE space_id = ?1 AND dim = ?2");
  if (!st) return database_error(st.error());
  if (auto b = st->bind_all(space, static_cast<int64_t>(dim)); !b) return database_error(b.error());
  while (true) {
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) break;
    auto it = staged_at.find(st->column_text(0));
    if (it == staged_at.end() || it->second.at >= 0) continue;  // no memory holds that content now
    const std::vector<uint8_t> blob = st->column_blob(1);
    if (blob.size() != 2 * dim) continue;  // unreadable vectors are skipped
    it->second.at = static_cast<int64_t>(staged.size());
    for (size_t i = 0; i < dim; ++i) staged.push_back(static_cast<uint16_t>(blob[2 * i] | (blob[2 * i + 1] << 8)));
  }
  snap.space_id = space;
  snap.dim = dim;
  snap.halves.clear();
  snap.halves.reserve(staged.size());
  snap.vector_of.assign(snap.rows.size(), -1);
  snap.slot_by_content.clear();
  for (size_t i = 0; i < snap.rows.size(); ++i) {
    Staged& staged_row = staged_at.at(hashes[i]);
    if (staged_row.at < 0) continue;
    if (staged_row.slot < 0) {
      staged_row.slot = static_cast<int64_t>(snap.halves.size() / std::max<size_t>(dim, 1));
      const auto from = staged.begin() + staged_row.at;
      snap.halves.insert(snap.halves.end(), from, from + static_cast<int64_t>(dim));
    }
    snap.vector_of[i] = staged_row.slot;
    snap.slot_by_content.emplace(snap.rows[i].content, staged_row.slot);
  }
  const size_t slots = dim ? snap.halves.size() / dim : 0;
  snap.codes.assign(slots * dim, 0);
  snap.scales.assign(slots, 0.0f);
  for (size_t k = 0; k < slots; ++k)
    snap.scales[k] = vector::quantize_i8(snap.halves.data() + k * dim, dim, snap.codes.data() + k * dim);
  snap.vectors_loaded = true;
  return {};
}

// False when the full-text table cannot be read; the search then has no full-text signal.
bool ensure_fts_rows(BriselStore& store, SearchSnapshot& snap) {
  if (snap.fts_loaded) return true;
  auto st = store.db().prepare("SELECT rowid, uri, content FROM memories_fts");
  if (!st) return false;
  std::unordered_multimap<std::string_view, size_t> by_content;
  for (size_t i = 0; i < snap.rows.size(); ++i) by_content.emplace(snap.rows[i].content, i);
  std::vector<std::pair<int64_t, size_t>> rows_of_fts;
  while (true) {
    auto row = st->step();
    if (!row) return false;
    if (!*row) break;
    const std::string uri = st->column_text(1);
    auto range = by_content.equal_range(st->column_text(2));
    for (auto it = range.first; it != range.second; ++it)
      if (snap.rows[it->second].uri == uri) rows_of_fts.emplace_back(st->column_int64(0), it->second);
  }
  std::sort(rows_of_fts.begin(), rows_of_fts.end());
  snap.rows_of_fts = std::move(rows_of_fts);
  snap.fts_sizes = load_fts_row_sizes(store.db());
  snap.fts_loaded = true;
  return true;
}

// Keeps one read transaction over a whole search, so the cached view, the vectors and
// the full-text query all see one database state. A savepoint, so that it also nests in
// a transaction the caller holds.
class SearchReadScope {
 public:
  static Result<SearchReadScope> open(base::sqlite::Database& db) {
    if (auto r = db.exec("SAVEPOINT memory_search"); !r) return database_error(r.error());
    return SearchReadScope(db);
  }
  SearchReadScope(SearchReadScope&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  SearchReadScope& operator=(SearchReadScope&&) = delete;
  ~SearchReadScope() {
    if (db_) (void)db_->exec("RELEASE memory_search");
  }

 private:
  explicit SearchReadScope(base::sqlite::Database& db) : db_(&db) {}
  base::sqlite::Database* db_;
};

// What one share of the rows contributes: candidates found, vector similarities at or
// above the floor and substring matches, each in row order.
struct ScanPart {
  bool any = false;
  std::vector<std::pair<size_t, float>> similar;
  std::vector<size_t> matches;
};

constexpr float kVectorFloor = 0.52f;
// Rows per scanning thread below which another thread does not pay for itself.
constexpr size_t kRowsPerThread = 4096;
constexpr size_t kMaxScanThreads = 4;
constexpr size_t kRowsPerChunk = 2048;
}  // namespace

Result<std::vector<SearchHit>> search_memories_hybrid(BriselStore& store, std::string_view query,
                                                      const std::optional<QueryEmbedding>& embedding, int64_t limit,
                                                      const SearchFilters& filters) {
  int target = -1;
  if (filters.target) {
    if (*filters.target == "user") target = 0;
    else if (*filters.target == "memory") target = 1;
    else if (*filters.target == "project") target = 2;
    else return message_error("Unknown memory target");
  }
  std::optional<std::string> user = filters.user;
  if (!user) {
    if (const char* v = std::getenv("BRISEL_USER")) user = v;
    else if (const char* u = std::getenv("USER")) user = u;
  }
  auto scope = SearchReadScope::open(store.db());
  if (!scope) return scope.error();
  auto snap_result = snapshot(store);
  if (!snap_result) return snap_result.error();
  SearchSnapshot& snap = **snap_result;
  const bool use_vectors = embedding && !embedding->vector.empty();
  const size_t dim = use_vectors ? embedding->vector.size() : 0;
  if (use_vectors)
    if (auto r = ensure_vectors(store, snap, embedding->space_id, dim); !r) return r.error();
  const std::string q = ascii_lower(trim_view(query));
  const size_t n = snap.rows.size();
  // Scopes as their interned ids; a name no row has matches no row.
  auto scope_id = [&](const std::optional<std::string>& name) {
    if (!name) return UINT32_MAX;
    auto it = snap.scope_ids.find(*name);
    return it == snap.scope_ids.end() ? UINT32_MAX : it->second;
  };
  const uint32_t user_scope = scope_id(user), project_scope = scope_id(filters.project);
  std::vector<char> candidate(n, 0);
  float query_l1 = 0;
  if (use_vectors)
    for (float x : embedding->vector) query_l1 += std::abs(x);

  // Skips ahead by up to the query's length where the plain find steps one byte.
  const std::boyer_moore_horspool_searcher contains(q.begin(), q.end());
  // The vector and substring scans of the rows lo..hi, in row order.
  auto scan = [&](size_t lo, size_t hi, ScanPart& out) {
    // Rows are screened on their coarse codes in batches; those that may reach the floor
    // go on to the exact product, still in row order.
    constexpr size_t kBatch = 64;
    size_t coarse_rows[kBatch];
    const int8_t* coarse_codes[kBatch];
    float coarse_scales[kBatch];
    size_t screened = 0;
    size_t batch_rows[kBatch];
    const uint16_t* batch_vectors[kBatch];
    float sims[kBatch];
    size_t batched = 0;
    auto flush = [&] {
      vector::dot_products_f16(embedding->vector, batch_vectors, batched, sims);
      for (size_t j = 0; j < batched; ++j)
        if (sims[j] >= kVectorFloor) out.similar.emplace_back(batch_rows[j], sims[j]);
      batched = 0;
    };
    auto screen = [&] {
      vector::dot_products_i8(embedding->vector, coarse_codes, coarse_scales, screened, sims);
      for (size_t j = 0; j < screened; ++j) {
        if (!vector::may_reach(sims[j], coarse_scales[j], query_l1, kVectorFloor)) continue;
        batch_rows[batched] = coarse_rows[j];
        batch_vectors[batched] = snap.vector_at(snap.vector_of[coarse_rows[j]]);
        ++batched;
      }
      screened = 0;
      flush();
    };
    for (size_t i = lo; i < hi; ++i) {
      const auto& r = snap.packed[i];
      if (target >= 0 && r.target != target) continue;
      if (user && r.target == 0 && r.scope != user_scope) continue;
      if (filters.project && !(r.target == 2 && r.scope == project_scope)) continue;
      if (filters.tag && std::find(snap.rows[i].tags.begin(), snap.rows[i].tags.end(), *filters.tag) ==
                             snap.rows[i].tags.end())
        continue;
      candidate[i] = 1;
      out.any = true;
      if (use_vectors && snap.vector_of[i] >= 0) {
        coarse_rows[screened] = i;
        coarse_codes[screened] = snap.codes_at(snap.vector_of[i]);
        coarse_scales[screened] = snap.scales[static_cast<size_t>(snap.vector_of[i])];
        if (++screened == kBatch) screen();
      }
      if (!q.empty()) {
        const auto begin = snap.lowered.begin() + static_cast<std::ptrdiff_t>(snap.lowered_at[i]);
        const auto end = snap.lowered.begin() + static_cast<std::ptrdiff_t>(snap.lowered_at[i + 1]);
        if (std::search(begin, end, contains) != end) out.matches.push_back(i);
      }
    }
    if (screened) screen();
  };
  // The rows go out in chunks that the threads take in turn, this one too once its
  // full-text query is done; each chunk keeps row order, so joining the chunks in order
  // gives what one pass would.
  const size_t chunks = std::max<size_t>(1, (n + kRowsPerChunk - 1) / kRowsPerChunk);
  std::vector<ScanPart> parts(chunks);
  std::atomic<size_t> next_chunk{0};
  auto scan_chunks = [&] {
    for (size_t c; (c = next_chunk.fetch_add(1)) < chunks;) scan(n * c / chunks, n * (c + 1) / chunks, parts[c]);
  };
  const size_t hardware = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t helpers = std::min({n / kRowsPerThread, kMaxScanThreads, hardware});
  {
    std::vector<std::jthread> threads;
    for (size_t w = 0; w < helpers; ++w) {
      try {
        threads.emplace_back(scan_chunks);
      } catch (const std::system_error&) {
        break;  // no thread to spare: the others and this one share the chunks
      }
    }
    // Full text: the rowids of the best 200 matches, in rank order. Errors of this
    // statement only drop the signal.
    std::vector<int64_t> fts_hits;
    if (auto fts = build_fts_query_pub(query); fts && ensure_fts_rows(store, snap))
      fts_hits = best_fts_rowids(store, *fts, snap.fts_sizes ? &*snap.fts_sizes : nullptr).rowids;
    scan_chunks();
    threads.clear();  // joins

    bool any = false;
    for (const auto& p : parts) any = any || p.any;
    if (!any) return std::vector<SearchHit>{};
    std::vector<double> score(n, 0.0);
    std::vector<char> scored(n, 0);
    const size_t lim = static_cast<size_t>(std::max<int64_t>(limit, 0));
    if (use_vectors) {
      std::vector<std::pair<size_t, float>> sims;
      for (auto& p : parts) sims.insert(sims.end(), p.similar.begin(), p.similar.end());
      std::stable_sort(sims.begin(), sims.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
      const size_t take = std::min(sims.size(), 3 * std::max<size_t>(lim, 40));
      for (size_t r = 0; r < take; ++r) {
        score[sims[r].first] += 1.0 / (60.0 + static_cast<double>(r)) + 0.004 * sims[r].second;
        scored[sims[r].first] = 1;
      }
    }
    for (size_t r = 0; r < fts_hits.size(); ++r) {
      auto range = std::equal_range(snap.rows_of_fts.begin(), snap.rows_of_fts.end(),
                                    std::pair<int64_t, size_t>{fts_hits[r], 0},
                                    [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto it = range.first; it != range.second; ++it) {
        if (!candidate[it->second]) continue;
        score[it->second] += 1.35 / (60.0 + static_cast<double>(r));
        scored[it->second] = 1;
      }
    }
    if (!q.empty()) {
      std::vector<size_t> matches;
      for (auto& p : parts) matches.insert(matches.end(), p.matches.begin(), p.matches.end());
      std::stable_sort(matches.begin(), matches.end(),
                       [&](size_t a, size_t b) { return snap.rows[a].updated_at > snap.rows[b].updated_at; });
      const size_t take = std::min(matches.size(), std::max<size_t>(lim, 20));
      for (size_t r = 0; r < take; ++r) {
        score[matches[r]] += 0.03 / (1.0 + 0.1 * static_cast<double>(r));
        scored[matches[r]] = 1;
      }
    }
    std::vector<size_t> order;
    for (size_t i = 0; i < n; ++i)
      if (scored[i]) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (score[a] != score[b]) return score[a] > score[b];
      return snap.rows[a].updated_at > snap.rows[b].updated_at;
    });
    std::vector<SearchHit> hits;
    for (size_t i = 0; i < order.size() && hits.size() < lim; ++i) {
      const auto& r = snap.rows[order[i]];
      hits.push_back({r.id, r.uri, base::utf8::first_chars(r.content, 100), base::utf8::first_chars(r.content, 1500), r.updated_at});
    }
    return hits;
  }
}

Result<std::vector<std::optional<float>>> cached_similarities(BriselStore& store, const QueryEmbedding& query,
                                                              const std::vector<std::string>& contents) {
  auto snap = snapshot(store);
  if (!snap) return snap.error();
  const size_t dim = query.vector.size();
  if (auto r = ensure_vectors(store, **snap, query.space_id, dim); !r) return r.error();
  const SearchSnapshot& view = **snap;
  // The view holds the vectors of the memories' contents only, so a content is found by
  // its text (equal texts have equal hashes) without hashing it.
  std::vector<size_t> found;
  std::vector<const uint16_t*> vectors;
  for (size_t i = 0; i < contents.size(); ++i) {
    auto it = view.slot_by_content.find(contents[i]);
    if (it == view.slot_by_content.end()) continue;
    found.push_back(i);
    vectors.push_back(view.vector_at(it->second));
  }
  std::vector<float> sims(found.size());
  vector::dot_products_f16(query.vector, vectors.data(), vectors.size(), sims.data());
  std::vector<std::optional<float>> out(contents.size());
  for (size_t j = 0; j < found.size(); ++j) out[found[j]] = sims[j];
  return out;
}

Result<std::vector<SearchHit>> search_filtered(BriselStore& store, std::string_view query, int64_t limit,
                                               const SearchFilters& filters) {
  std::optional<QueryEmbedding> embedding;
  auto any = scalar(store.db(), "SELECT EXISTS(SELECT 1 FROM memory_vectors LIMIT 1)");
  if (any && *any) {
    auto embedder = vector::LocalEmbedder::discover(std::nullopt);
    if (embedder && *embedder) {
      auto v = (*embedder)->embed_one(query, false);
      if (v) embedding = QueryEmbedding{std::move(*v), (*embedder)->space_id()};
    }
  }
  return search_memories_hybrid(store, query, embedding, limit, filters);
}

// ---- telemetry ----

Result<VectorTelemetry> telemetry(BriselStore& store) {
  auto& db = store.db();
  VectorTelemetry t;
  if (auto e = vector::LocalEmbedder::discover(std::nullopt); e && *e) {
    t.space_id = (*e)->space_id();
  } else {
    auto st = db.prepare("SELECT space_id FROM memory_vectors GROUP BY space_id ORDER BY COUNT(*) DESC LIMIT 1");
    if (st) {
      auto row = st->step();
      if (row && *row) t.space_id = st->column_text(0);
    }
  }
  if (t.space_id) {
    auto count = [&](base::sqlite::Sql sql) -> Result<int64_t> {
      auto st = db.prepare(sql);
      if (!st) return database_error(st.error());
      (void)st->bind(1, *t.space_id);
      auto row = st->step();
      if (!row) return database_error(row.error());
      return st->column_int64(0);
    };
    auto m = count("SELECT COUNT(*) FROM memory_vectors WHERE space_id = ?1");
    if (!m) return m.error();
    auto s = count("SELECT COUNT(DISTINCT revision_digest) FROM skill_vectors WHERE space_id = ?1");
    if (!s) return s.error();
    auto c = count("SELECT COUNT(*) FROM memory_topics WHERE space_id = ?1 AND bucket <> '__all__'");
    if (!c) return c.error();
    t.memory_vectors = *m;
    t.skill_vectors = *s;
    t.topic_count = *c;
  }
  auto orphans = scalar(
      db,
      "SELECT COUNT(*) FROM memory_sleep_owned o WHERE (o.uri LIKE 'brisel://project/%' AND NOT EXISTS (SELECT 1 FROM "
      "project_memories m WHERE m.id = o.row_id AND 'brisel://project/' || m.repo = o.uri)) OR (o.uri LIKE "
      "'brisel://user/%' AND NOT EXISTS (SELECT 1 FROM user_memories m WHERE m.id = o.row_id AND 'brisel://user/' || "
      "m.user_id = o.uri)) OR (o.uri LIKE 'brisel://memory/%' AND NOT EXISTS (SELECT 1 FROM global_memories m WHERE "
      "m.id = o.row_id AND 'brisel://memory/' || m.topic = o.uri))");
  if (!orphans) return orphans.error();
  t.orphan_owned_rows = *orphans;
  auto st = db.prepare("SELECT MAX(applied_at) FROM memory_consolidation_applied");
  if (!st) return database_error(st.error());
  auto row = st->step();
  if (!row) return database_error(row.error());
  t.last_consolidation_at = st->column_optional_int64(0);
  return t;
}

}  // namespace brisel::store
