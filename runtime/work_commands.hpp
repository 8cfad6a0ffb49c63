// The gate to a thread's work: the write tools (create_goal, update_goal, todo_update)
// run one fold-decide-append step under the ledger lock; the read views (get_goal,
// summary text) fold without a lock; import, export and adoption move work in and out.
//
//   auto reply = update_thread_work_action(thread, cwd, args);   // todo_update
//   auto view = get_goal_view(thread, args);
#pragma once

#include <optional>
#include <string>

#include "runtime/json_util.hpp"

namespace velinto_rt {

Result<json::object> read_thread_work_state(const std::string& thread_id);

// create_goal, update_goal, todo_update.
Result<json::object> update_thread_work_file(const std::string& thread_id, const std::string& cwd,
                                             const json::value& args);
Result<json::object> handle_work_request(const std::string& thread_id, const std::string& cwd,
                                         const json::value& args);
Result<json::object> update_thread_work_action(const std::string& thread_id,
                                               const std::string& cwd, const json::value& args);

Result<json::object> get_goal_view(const std::string& thread_id, const json::value& args);
std::optional<std::string> render_work_view(const json::value& state);

// Import, export and adoption.
Result<json::array> scan_session_work_entries(std::string_view text);
Result<json::object> import_session_work(const std::string& thread_id, const std::string& source);
Result<json::object> export_thread_work(const std::string& thread_id);
Result<json::object> adopt_legacy_work(const std::string& thread_id, const std::string& cwd,
                                       const json::value& legacy);

}  // namespace velinto_rt
