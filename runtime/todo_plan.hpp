// The todo_update planner: turns one action ("add", "batch_add", "update", "move",
// "delete", "challenge", "reorder", "assign_goal") into at most one revision-checked
// transaction, guarding the "done" lane (verification receipt, integration proof for
// delegated work) and the "rejected" lane (four distinct challenges or abandonment).
//
//   auto plan = plan_todo_transaction(state, "move", cwd, args);
//   if (plan && !plan->entries.empty()) append_ledger_entries(...);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/work_ledger.hpp"

namespace velinto_rt {

struct TodoPlan {
  std::vector<LedgerEntry> entries;  // zero or one transaction
  std::string message;
};

Result<TodoPlan> plan_todo_transaction(const json::object& state, const std::string& action,
                                       const std::string& working_tree, const json::value& args);

// Lane guards, exposed for tests and other planners.
Result<std::optional<json::object>> parse_verification_receipt(const json::value* v);
Result<std::optional<json::object>> parse_rejection_record(const json::value* v);
Status check_done_rule(const json::value& todo, const json::value* receipt,
                       const std::string& working_tree);
Status check_rejected_rule(const json::value& todo, const json::value* record);

}  // namespace velinto_rt
