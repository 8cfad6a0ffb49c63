#include "engine/store/fts_rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

namespace brisel::store {

// One scoring query's state: bm25's per-query figures and every matching row's score,
// in the order the query met them.
struct FtsScoreRun {
  const FtsRowSizes* sizes = nullptr;
  bool prepared = false;
  bool failed = false;  // figures or a row's size could not be read
  double average_tokens = 0;
  std::vector<double> idf;
  std::vector<std::pair<int64_t, double>> scored;  // rowid, score
};

// Registered once per connection; points at the running query's state while one runs.
// The scores are trusted once they have matched bm25 on enough rows of this connection.
struct FtsRankHook {
  FtsScoreRun* active = nullptr;
  enum class Trust { checking, trusted, refused } trust = Trust::checking;
  size_t rows_checked = 0;
};

namespace {

constexpr char kScorerName[] = "brisel_bm25_collect";
// Rows whose scores must have matched bm25 before the plain query stops running too.
constexpr size_t kRowsToTrust = kFtsBestLimit;

// How far a score may stray from bm25's and still count as equal; the scorer computes
// the same sums in the same order, so in practice they are equal.
double tolerance(double score) { return 1e-9 * (1.0 + std::abs(score)); }

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

// bm25's per-query figures: the average row length and each phrase's idf.
bool prepare(const Fts5ExtensionApi* api, Fts5Context* fts, FtsScoreRun& run) {
  sqlite3_int64 rows = 0, tokens = 0;
  if (api->xRowCount(fts, &rows) != SQLITE_OK || api->xColumnTotalSize(fts, -1, &tokens) != SQLITE_OK) return false;
  run.average_tokens = static_cast<double>(tokens) / static_cast<double>(rows);
  const int phrases = api->xPhraseCount(fts);
  run.idf.assign(static_cast<size_t>(std::max(phrases, 0)), 0.0);
  for (int i = 0; i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    if (api->xQueryPhrase(fts, i, &hits, count_row) != SQLITE_OK) return false;
    double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    run.idf[static_cast<size_t>(i)] = idf;
  }
  return true;
}

// bm25 of the current row with the row's length from the sizes, in bm25's own order of
// operations (each phrase instance weighs 1). Nullopt when the row's length is unknown.
std::optional<double> score_row(const Fts5ExtensionApi* api, Fts5Context* fts, const FtsScoreRun& run,
                                int64_t rowid) {
  auto size = run.sizes->of(rowid);
  if (!size) return std::nullopt;
  const double k1 = 1.2, b = 0.75;
  const double length = static_cast<double>(*size);
  double score = 0.0;
  for (size_t p = 0; p < run.idf.size(); ++p) {
    double freq = 0.0;
    Fts5PhraseIter it;
    int column = -1, offset = 0;
    if (api->xPhraseFirst(fts, static_cast<int>(p), &it, &column, &offset) != SQLITE_OK) return std::nullopt;
    for (; column >= 0; api->xPhraseNext(fts, &it, &column, &offset)) freq += 1.0;
    score += run.idf[p] * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * length / run.average_tokens)));
  }
  const double result = -1.0 * score;
  if (!std::isfinite(result)) return std::nullopt;
  return result;
}

// Records the row's score and lets no row through: the query itself returns nothing.
void scorer_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int, sqlite3_value**) {
  sqlite3_result_int(result, 0);
  auto* hook = static_cast<FtsRankHook*>(api->xUserData(fts));
  FtsScoreRun* run = hook ? hook->active : nullptr;
  if (!run || run->failed) return;
  if (!run->prepared) {
    run->prepared = true;
    run->failed = !prepare(api, fts, *run);
    if (run->failed) return;
  }
  const int64_t rowid = api->xRowid(fts);
  if (!run->scored.empty() && run->scored.back().first == rowid) return;  // asked twice for one row
  auto score = score_row(api, fts, *run, rowid);
  if (!score) {
    run->failed = true;
    return;
  }
  run->scored.emplace_back(rowid, *score);
}

FtsRankHook* hook_of(BriselStore& store) {
  auto& hook = store.fts_rank_hook();
  if (hook) return hook;
  auto fresh = std::make_unique<FtsRankHook>();
  auto r = store.db().create_fts5_function(kScorerName, scorer_function, fresh.get(),
                                           [](void* p) { delete static_cast<FtsRankHook*>(p); });
  FtsRankHook* registered = fresh.release();  // the connection owns it now, or has freed it
  if (!r) return nullptr;                      // tried again by the next search
  hook = registered;
  return hook;
}

// The best rows by the plain query, with bm25's scores.
std::vector<std::pair<int64_t, double>> plain_query(BriselStore& store, std::string_view match) {
  std::vector<std::pair<int64_t, double>> out;
  auto st = store.db().prepare(
      "SELECT rowid, bm25(memories_fts) as rank FROM memories_fts WHERE memories_fts MATCH ?1 ORDER BY rank LIMIT 200");
  if (!st || !st->bind(1, match)) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out.emplace_back(st->column_int64(0), st->column_double(1));
  }
  return out;
}

// The best rows by the scorer: lowest score first, equal scores in the order the query
// met them (as the plain query's sort keeps them). Nullopt when a score is missing.
std::optional<std::vector<std::pair<int64_t, double>>> scored_query(BriselStore& store, FtsRankHook& hook,
                                                                    const FtsRowSizes& sizes,
                                                                    std::string_view match) {
  FtsScoreRun run;
  run.sizes = &sizes;
  hook.active = &run;
  struct Detach {
    FtsRankHook& hook;
    ~Detach() { hook.active = nullptr; }
  } detach{hook};
  auto st = store.db().prepare(
      "SELECT rowid FROM memories_fts WHERE memories_fts MATCH ?1 AND brisel_bm25_collect(memories_fts)");
  if (!st || !st->bind(1, match)) return std::nullopt;
  while (true) {
    auto row = st->step();
    if (!row) return std::nullopt;
    if (!*row) break;
  }
  if (run.failed) return std::nullopt;
  std::vector<size_t> order(run.scored.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const size_t keep = std::min(order.size(), kFtsBestLimit);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](size_t a, size_t b) {
                      if (run.scored[a].second != run.scored[b].second) return run.scored[a].second < run.scored[b].second;
                      return a < b;
                    });
  std::vector<std::pair<int64_t, double>> best;
  for (size_t i = 0; i < keep; ++i) best.push_back(run.scored[order[i]]);
  return best;
}

std::vector<int64_t> rowids_of(const std::vector<std::pair<int64_t, double>>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.first);
  return out;
}

// SQLite's variable-length integer: 7 bits per byte, most significant first, the ninth
// byte whole. Advances `at`; nullopt when the bytes end first.
std::optional<uint64_t> read_varint(const std::vector<uint8_t>& bytes, size_t& at) {
  uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= bytes.size()) return std::nullopt;
    const uint8_t byte = bytes[at++];
    if (i == 8) return (value << 8) | byte;
    value = (value << 7) | (byte & 0x7F);
    if (!(byte & 0x80)) return value;
  }
  return value;
}

}  // namespace

std::optional<FtsRowSizes> load_fts_row_sizes(base::sqlite::Database& db) {
  // Each row's record holds one count per column.
  auto st = db.prepare("SELECT id, sz FROM memories_fts_docsize ORDER BY id");
  if (!st) return std::nullopt;
  std::vector<std::pair<int64_t, int32_t>> counted;
  while (true) {
    auto row = st->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    const int64_t rowid = st->column_int64(0);
    const std::vector<uint8_t> record = st->column_blob(1);
    uint64_t total = 0;
    bool readable = true;
    for (size_t at = 0; readable && at < record.size();) {
      auto count = read_varint(record, at);
      readable = count && *count <= INT32_MAX && total + *count <= INT32_MAX;
      if (readable) total += *count;
    }
    if (readable && rowid >= 0) counted.emplace_back(rowid, static_cast<int32_t>(total));
  }
  // Slots for rowids far beyond the row count would be mostly empty.
  const int64_t highest = counted.empty() ? -1 : counted.back().first;
  if (highest > static_cast<int64_t>(2 * counted.size() + 4096)) return std::nullopt;
  FtsRowSizes sizes;
  sizes.tokens.assign(static_cast<size_t>(highest + 1), -1);
  for (const auto& [rowid, tokens] : counted) sizes.tokens[static_cast<size_t>(rowid)] = tokens;
  return sizes;
}

FtsBest best_fts_rowids(BriselStore& store, std::string_view match, const FtsRowSizes* sizes) {
  FtsRankHook* hook = sizes ? hook_of(store) : nullptr;
  if (hook && hook->trust != FtsRankHook::Trust::refused) {
    auto scored = scored_query(store, *hook, *sizes, match);
    if (scored && hook->trust == FtsRankHook::Trust::trusted) return {rowids_of(*scored), true};
    if (scored) {
      // Still checking: the plain query decides, and both must agree row for row.
      auto plain = plain_query(store, match);
      bool same = plain.size() == scored->size();
      for (size_t i = 0; same && i < plain.size(); ++i)
        same = plain[i].first == (*scored)[i].first &&
               std::abs(plain[i].second - (*scored)[i].second) <= tolerance(plain[i].second);
      if (!same) hook->trust = FtsRankHook::Trust::refused;
      else if ((hook->rows_checked += plain.size()) >= kRowsToTrust) hook->trust = FtsRankHook::Trust::trusted;
      return {rowids_of(plain), false};
    }
  }
  return {rowids_of(plain_query(store, match)), false};
}

}  // namespace brisel::store
