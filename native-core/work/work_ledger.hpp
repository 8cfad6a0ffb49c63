// Work ledger: folds the goal and todo entries of one journal branch into the current work
// state, reduces it to the document that the app and velinto-rt read, writes the short
// snapshot text that compaction digests carry, and projects it for the board.
//
//   kc::WorkFoldResult fold;
//   if (!kc::fold_work(index, file, branch_heads, fold, err)) return fail(err);
//   kc::Json state = kc::reduce_work_state(fold, kc::now_millis());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "journal/session_index.hpp"
#include "json/json.hpp"

namespace kc {

struct WorkFoldResult {
  std::int64_t revision = 0;
  Json goal;                // object, or null when no goal was ever set
  std::vector<Json> todos;  // ledger order
  std::int64_t last_work_at = -1;
  std::string provenance = "none";  // "native", "legacy" or "none"
  std::int64_t entry_count = 0;
};

bool is_work_custom_type(std::string_view custom_type);
void ensure_array(Json& object, const std::string& key);

void apply_effect(WorkFoldResult& state, const Json& effect, std::int64_t time_ms, bool in_transaction);

// `branch` holds positions into index.entries, root first.
bool fold_work(const SessionIndex& index, const MappedFile& file, const std::vector<std::size_t>& branch,
               WorkFoldResult& out, Error& error);

// ---- reduction and snapshot ----

std::vector<Json> ordered_todos(const WorkFoldResult& fold);
std::int64_t lane_count(const std::vector<Json>& todos, std::string_view lane);
std::string format_work_snapshot(const WorkFoldResult& fold);
Json reduce_work_state(const WorkFoldResult& fold, std::int64_t now_ms);
// The same document; the fold's todos move into it (the fold's todo list is left empty).
Json reduce_work_state(WorkFoldResult&& fold, std::int64_t now_ms);

inline constexpr std::string_view kNoGoalSnapshot = "No active goal set for this session.";

// ---- board projection ----

Json pick(const Json& value, const std::vector<std::string_view>& names);
Json project_session(const SessionIndex& index, const WorkFoldResult& fold, std::int64_t now_ms);
Json project_board(const SessionIndex& index, const WorkFoldResult& fold, std::int64_t now_ms);
// A journal file, or the newest ".jsonl" file of a directory.
bool resolve_session_path(const std::string& given, std::string& resolved, Error& error);

}  // namespace kc
