// The best matches of a full-text query over memories_fts: the rowids of
//   SELECT rowid, bm25(memories_fts) AS rank FROM memories_fts WHERE memories_fts MATCH ?1
//   ORDER BY rank LIMIT 200
// in that order.
//
// bm25 looks up each matching row's token count on its own, which is most of the
// query's time when a few thousand rows match. With every row's count read once
// (FtsRowSizes), a scoring function computes the same score in one pass over the
// matches without those lookups, and the best 200 are picked the way the query's sort
// picks them (lowest score first, ties in the order met). Until the scores have matched
// bm25's on 200 rows of a connection, the plain query runs next to it and decides; one
// disagreement and that connection keeps to the plain query.
//
//   auto sizes = load_fts_row_sizes(store.db());
//   auto best = best_fts_rowids(store, "\"ninja\" OR \"cmake\"", sizes ? &*sizes : nullptr);
#pragma once

#include "engine/store/store.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace brisel::store {

constexpr size_t kFtsBestLimit = 200;

// Tokens per memories_fts row over all its columns (what bm25 takes as the row's
// length), by rowid: one slot per rowid from 0 to the highest, -1 where no row is, so
// that a lookup costs one read. Rowids run from 1 upwards, with few gaps.
struct FtsRowSizes {
  std::vector<int32_t> tokens;
  std::optional<int32_t> of(int64_t rowid) const {
    if (rowid < 0 || static_cast<uint64_t>(rowid) >= tokens.size() || tokens[static_cast<size_t>(rowid)] < 0)
      return std::nullopt;
    return tokens[static_cast<size_t>(rowid)];
  }
};
// Nullopt when the counts cannot be read or the rowids are too sparse for one slot
// each; rows whose count is unreadable are left out.
std::optional<FtsRowSizes> load_fts_row_sizes(base::sqlite::Database& db);

struct FtsBest {
  std::vector<int64_t> rowids;  // best first
  bool scored = false;          // the scoring pass gave them (false: the plain query)
};
// Errors of the statements only cut the list short, as they do for the plain query.
// Without sizes the plain query runs.
FtsBest best_fts_rowids(BriselStore& store, std::string_view match, const FtsRowSizes* sizes);

}  // namespace brisel::store
