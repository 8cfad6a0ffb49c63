// A thread's work ledger: an append-only JSONL journal of goal and todo changes. Every
// writer folds the ledger, decides its entries, appends whole lines (header first when
// the file is new), flushes, and folds again; all of it under the ledger's lock, which
// the caller holds.
//
//   auto state = load_session_work_state(path);               // folded state object
//   auto created = create_work_goal(path, args, "ship it", thread, cwd);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

struct LedgerEntry {
  std::string custom_type;  // "kestrum.work.v1" or "kestrum.work.v2"
  json::object data;
};

// The default state of a thread without a ledger.
json::object default_work_state();
// The fold of the native core; the default state when the file's metadata is unreadable.
Result<json::object> load_session_work_state(const std::filesystem::path& path);
// Passes a path to the fold and maps its reply ("invalid_input", "core_null", "json", ...).
Result<json::object> reduce_work_session(const std::string& path);
// The native core's board projection of a ledger, read like the fold's reply.
Result<json::object> project_work_board(const std::string& path);

// Appends `entries` chained from the state's leaf; returns the state folded again.
Result<json::object> append_ledger_entries(const std::filesystem::path& path,
                                           const json::object& state,
                                           const std::vector<LedgerEntry>& entries,
                                           const std::string& thread_id, const std::string& cwd);

LedgerEntry build_work_transaction(const json::object& state, json::array effects,
                                   std::int64_t now);

struct GoalCreated {
  std::string goal_id;
  json::object state;
};
Result<GoalCreated> create_work_goal(const std::filesystem::path& path, const json::value& args,
                                     const std::string& objective, const std::string& thread_id,
                                     const std::string& cwd);

struct GoalUpdated {
  json::object state;
  std::optional<json::object> finished;  // the "unchanged" answer
};
Result<GoalUpdated> apply_work_update(const std::filesystem::path& path, const json::value& args,
                                      const std::string& thread_id, const std::string& cwd);

struct ActionCommitted {
  std::string message;
  json::object state;
};
Result<ActionCommitted> append_work_transaction(const std::filesystem::path& path,
                                                const std::string& action, const std::string& cwd,
                                                const json::value& args,
                                                const std::string& thread_id);

struct Adopted {
  std::int64_t count = 0;
  json::object state;
};
Result<Adopted> adopt_legacy_work_effects(const std::filesystem::path& path,
                                          const std::optional<json::object>& goal,
                                          const json::array& todos, const std::string& thread_id,
                                          const std::string& cwd);

}  // namespace velinto_rt
