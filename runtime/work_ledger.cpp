#include "runtime/work_ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "runtime/todo_plan.hpp"
#include "runtime/util.hpp"
#include "runtime/work_fold.hpp"

namespace velinto_rt {

namespace {

bool is_unfinished(const json::value& goal) {
  const auto* status = member(goal, "status");
  if (!status || !status->is_string()) return true;
  return status->get_string() != "completed" && status->get_string() != "abandoned";
}

std::string json_text_or_null(const json::value* v) { return v ? compact(*v) : "null"; }

const json::value* state_goal(const json::object& state) {
  const auto* g = member(state, "goal");
  return (g && g->is_object()) ? g : nullptr;
}

}  // namespace

json::object default_work_state() {
  json::object lanes;
  for (const char* l : {"todo", "in_progress", "test", "done", "rejected"}) lanes[l] = 0;
  json::object s;
  s["ok"] = true;
  s["schemaVersion"] = 1;
  s["customType"] = "kestrum.work.v2";
  s["work_revision"] = 0;
  s["provenance"] = "none";
  s["goal"] = nullptr;
  s["todos"] = json::array();
  s["lanes"] = std::move(lanes);
  s["runnable_todo"] = nullptr;
  s["leafId"] = nullptr;
  return s;
}

namespace {

Result<json::object> read_core_reply(char* reply);

}  // namespace

Result<json::object> project_work_board(const std::string& path) {
  if (path.find('\0') != std::string::npos) return rt_error("invalid_input", "embedded NUL");
  return read_core_reply(work_board_projection_json(path.c_str()));
}

Result<json::object> reduce_work_session(const std::string& path) {
  if (path.find('\0') != std::string::npos) return rt_error("invalid_input", "embedded NUL");
  return read_core_reply(work_reduce_session_json(path.c_str()));
}

namespace {

Result<json::object> read_core_reply(char* reply) {
  if (!reply) return rt_error("core_null", "KestrumCore returned no result");
  // Parse the reply where the core wrote it; it is released on every path out.
  std::unique_ptr<char, void (*)(char*)> owned(reply, work_reduce_free);
  std::string_view text(reply);
  // The folded state can hold thousands of todos: parse it into one arena sized from the
  // reply up front, so the parse grows the heap a few times rather than once per block.
  auto parsed = parse_json_text(
      text, json::make_shared_resource<json::monotonic_resource>(text.size() + 1024));
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return rt_error("json", "KestrumCore reply is not an object");
  const auto* ok = member(*parsed, "ok");
  if (ok && ok->is_bool() && !ok->get_bool()) {
    const auto* err = member(*parsed, "error");
    std::string message = text_or(member(err, "message"), "KestrumCore error");
    std::string code = text_or(member(err, "code"));
    static const char* kKnown[] = {"invalid_input", "invalid_work_entry", "work_revision_conflict",
                                   "invalid_session_record", "session_version_unsupported"};
    bool known = false;
    for (const char* k : kKnown)
      if (code == k) known = true;
    return rt_error(known ? code : "core_error", message);
  }
  return std::move(parsed->as_object());
}

}  // namespace

Result<json::object> load_session_work_state(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return default_work_state();
  return reduce_work_session(path.string());
}

Result<json::object> append_ledger_entries(const std::filesystem::path& path,
                                           const json::object& state,
                                           const std::vector<LedgerEntry>& entries,
                                           const std::string& thread_id, const std::string& cwd) {
  json::value parent = nullptr;
  if (const auto* leaf = member(state, "leafId"); leaf && leaf->is_string()) parent = *leaf;
  struct stat st {};
  bool absent = ::stat(path.c_str(), &st) != 0;
  std::int64_t now = now_unix_millis();
  std::string stamp = format_iso_timestamp_ms(now);
  std::string buffer;
  if (absent) {
    json::object header;
    header["type"] = "session";
    header["version"] = 3;
    header["id"] = thread_id;
    header["timestamp"] = stamp;
    header["cwd"] = cwd;
    header["ledger"] = "kestrum.work.thread.v1";
    buffer += compact(header) + "\n";
  }
  for (const auto& e : entries) {
    unsigned char rnd[4];
    fill_random(rnd, sizeof rnd);
    std::string id = hex_lower(std::string_view(reinterpret_cast<char*>(rnd), 4));
    json::object line;
    line["type"] = "custom";
    line["customType"] = e.custom_type;
    line["data"] = e.data;
    line["id"] = id;
    line["parentId"] = parent;
    line["timestamp"] = stamp;
    buffer += compact(line) + "\n";
    parent = json::value(id);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(errno);
  if (auto s = write_all_fd(fd, buffer); !s) {
    ::close(fd);
    return s.error();
  }
  if (fsync_retry(fd) != 0) {
    RtError e = io_error(errno);
    ::close(fd);
    return e;
  }
  ::close(fd);
  if (absent) sync_parent_dir(path);
  return load_session_work_state(path);
}

LedgerEntry build_work_transaction(const json::object& state, json::array effects,
                                   std::int64_t now) {
  std::int64_t expected = as_i64(member(state, "work_revision")).value_or(0);
  for (auto& e : effects)
    if (e.is_object()) put(e.as_object(), "occurredAt", now);
  json::object data;
  data["type"] = "transaction";
  data["occurredAt"] = now;
  data["expectedWorkRevision"] = expected;
  data["resultingWorkRevision"] = expected + 1;
  data["origin"] = "agent";
  data["effects"] = std::move(effects);
  return {"kestrum.work.v2", std::move(data)};
}

Result<GoalCreated> create_work_goal(const std::filesystem::path& path, const json::value& args,
                                     const std::string& objective, const std::string& thread_id,
                                     const std::string& cwd) {
  auto state = load_session_work_state(path);
  if (!state) return state.error();
  if (const auto* goal = state_goal(*state);
      goal && is_unfinished(*goal) && !is_true(member(args, "replace_existing")))
    return rt_error("goal_exists",
                    "An unfinished goal already exists (id: " + json_text_or_null(member(*goal, "id")) +
                        ", revision: " + json_text_or_null(member(*goal, "revision")) +
                        "). Use update_goal or pass replace_existing:true.");
  std::int64_t now = now_unix_millis();
  std::string id = "goal-" + to_base36(static_cast<std::uint64_t>(now));
  json::object goal;
  goal["id"] = id;
  goal["objective"] = objective;
  if (auto c = string_list(member(args, "criteria"))) goal["criteria"] = *c;
  if (auto c = string_list(member(args, "constraints"))) goal["constraints"] = *c;
  if (auto b = as_i64(member(args, "token_budget"))) goal["tokenBudget"] = *b;
  goal["tokensUsed"] = 0;
  goal["activeElapsedSeconds"] = 0;
  goal["notes"] = string_list(member(args, "notes")).value_or(json::array());
  goal["revision"] = 1;
  goal["status"] = "active";
  goal["holds"] = json::array();
  if (is_nonblank_string(member(args, "parent_goal_id"))) {
    json::object parent;
    parent["sessionId"] = thread_id;
    parent["goalId"] = *member(args, "parent_goal_id");
    const auto* todo = member(args, "parent_todo_id");
    parent["todoItemId"] = is_nonblank_string(todo) ? *todo : json::value(nullptr);
    goal["parent"] = std::move(parent);
  }
  goal["createdAt"] = now;
  goal["updatedAt"] = now;
  json::object data;
  data["type"] = "goal_created";
  data["goal"] = std::move(goal);
  data["occurredAt"] = now;
  auto after = append_ledger_entries(path, *state, {{"kestrum.work.v1", std::move(data)}},
                                     thread_id, cwd);
  if (!after) return after.error();
  return GoalCreated{id, std::move(*after)};
}

Result<GoalUpdated> apply_work_update(const std::filesystem::path& path, const json::value& args,
                                      const std::string& thread_id, const std::string& cwd) {
  auto state = load_session_work_state(path);
  if (!state) return state.error();
  const json::value* goal = state_goal(*state);
  if (!goal) return rt_error("no_goal", "No active goal to update. Call create_goal first.");

  std::int64_t current = 0;
  if (auto n = as_i64(member(*goal, "revision"))) {
    current = *n;
  } else if (auto s = as_string(member(*goal, "revision"))) {
    try {
      std::size_t used = 0;
      long long v = std::stoll(*s, &used, 10);
      if (used == s->size()) current = v;
    } catch (...) {
    }
  }
  auto expected = as_i64(member(args, "expected_revision"));
  if (expected && *expected != current)
    return rt_error("revision_conflict", "Expected revision " + std::to_string(*expected) +
                                             ", but the goal is at " + std::to_string(current) +
                                             ". Reread with get_goal.");
  bool clear_budget = is_true(member(args, "clear_token_budget"));
  const json::value* budget_arg = member(args, "token_budget");
  if (clear_budget && budget_arg && !budget_arg->is_null())
    return rt_error("invalid_params", "Use either clear_token_budget:true or token_budget, not both");

  json::object update;
  if (is_nonblank_string(member(args, "objective"))) update["objective"] = *member(args, "objective");
  if (auto b = as_i64(budget_arg)) update["tokenBudget"] = *b;
  if (auto c = string_list(member(args, "criteria"))) update["criteria"] = *c;
  if (auto c = string_list(member(args, "constraints"))) update["constraints"] = *c;
  if (is_nonblank_string(member(args, "status"))) {
    std::string status(member(args, "status")->get_string());
    static const char* kValid[] = {"active", "paused", "blocked", "completed", "abandoned", "complete"};
    bool valid = false;
    for (const char* v : kValid)
      if (status == v) valid = true;
    if (!valid) return rt_error("invalid_params", "unknown goal status " + status);
    if (status == "complete") status = "completed";
    if (status == "completed") {
      const auto* todos = member(*state, "todos");
      std::string goal_id = text_or(member(*goal, "id"));
      bool goal_has_id = member(*goal, "id") && member(*goal, "id")->is_string();
      if (todos && todos->is_array()) {
        for (const auto& t : todos->get_array()) {
          const auto* gid = member(t, "goalId");
          bool belongs = (gid && gid->is_string()) ? (goal_has_id && gid->get_string() == goal_id)
                                                   : true;
          std::string lane = text_or(member(t, "lane"));
          bool open = lane == "todo" || lane == "in_progress" || lane == "test";
          if (belongs && open)
            return rt_error("unfinished_tasks",
                            "Cannot complete goal while task " + json_text_or_null(member(t, "id")) +
                                " (" + json_text_or_null(member(t, "title")) + ") is " +
                                json_text_or_null(member(t, "lane")) +
                                ". Finish or reject the remaining work first.");
        }
      }
    }
    update["status"] = status;
  }
  const json::value* notes_arg = member(args, "notes");
  bool append_note = is_nonblank_string(member(args, "append_note"));
  if ((notes_arg && !notes_arg->is_null()) || append_note) {
    json::array notes;
    if (auto l = string_list(notes_arg)) {
      notes = *l;
    } else if (auto cur = string_list(member(*goal, "notes"))) {
      notes = *cur;
    }
    if (append_note) notes.push_back(*member(args, "append_note"));
    update["notes"] = std::move(notes);
  }
  json::array holds;
  if (const auto* h = member(*goal, "holds"); h && h->is_array()) holds = h->get_array();
  bool was_blocked = text_or(member(*goal, "status")) == "blocked" &&
                     member(*goal, "status")->is_string();
  if (clear_budget && !holds.empty()) {
    json::array kept;
    for (auto& h : holds)
      if (!(h.is_object() && text_or(member(h, "source")) == "token_budget" &&
            member(h, "source")->is_string()))
        kept.push_back(h);
    holds = std::move(kept);
    if (holds.empty() && was_blocked && update.find("status") == update.end())
      update["status"] = "active";
  }
  std::int64_t now = now_unix_millis();
  bool hold = is_nonblank_string(member(args, "hold_reason"));
  if (hold) {
    json::object h;
    h["reason"] = *member(args, "hold_reason");
    h["appliedAt"] = now;
    holds.push_back(std::move(h));
    put(update, "status", json::value("blocked"));
  }
  bool lift = is_true(member(args, "lift_hold"));
  if (lift) {
    holds.clear();
    if (update.find("status") == update.end() && was_blocked) update["status"] = "active";
  }
  bool changed = !update.empty() || clear_budget || hold || lift;
  if (!changed) {
    json::object answer;
    answer["revision"] = current;
    answer["message"] = "Goal unchanged (revision: " + std::to_string(current) + ").";
    return GoalUpdated{std::move(*state), std::move(answer)};
  }
  update["holds"] = std::move(holds);
  update["revision"] = current + 1;
  json::object event;
  event["type"] = "goal_updated";
  event["update"] = std::move(update);
  event["occurredAt"] = now;
  if (clear_budget) event["clearTokenBudget"] = true;
  if (expected) event["expectedRevision"] = *expected;
  auto after = append_ledger_entries(path, *state, {{"kestrum.work.v1", std::move(event)}},
                                     thread_id, cwd);
  if (!after) return after.error();
  return GoalUpdated{std::move(*after), std::nullopt};
}

Result<ActionCommitted> append_work_transaction(const std::filesystem::path& path,
                                                const std::string& action, const std::string& cwd,
                                                const json::value& args,
                                                const std::string& thread_id) {
  auto state = load_session_work_state(path);
  if (!state) return state.error();
  auto plan = plan_todo_transaction(*state, action, cwd, args);
  if (!plan) return plan.error();
  if (plan->entries.empty()) return ActionCommitted{plan->message, std::move(*state)};
  auto after = append_ledger_entries(path, *state, plan->entries, thread_id, cwd);
  if (!after) return after.error();
  return ActionCommitted{plan->message, std::move(*after)};
}

Result<Adopted> adopt_legacy_work_effects(const std::filesystem::path& path,
                                          const std::optional<json::object>& goal,
                                          const json::array& todos, const std::string& thread_id,
                                          const std::string& cwd) {
  auto state = load_session_work_state(path);
  if (!state) return state.error();
  if (as_i64(member(*state, "work_revision")).value_or(0) > 0)
    return rt_error("ledger_not_empty", "this thread already has work; nothing adopted");
  json::array effects;
  json::value goal_id = nullptr;
  if (goal) {
    json::object e;
    e["type"] = "goal_created";
    e["goal"] = *goal;
    effects.push_back(std::move(e));
    if (auto id = as_string(member(*goal, "id"))) goal_id = json::value(*id);
  }
  for (const auto& t : todos) {
    if (!t.is_object() || text_or(member(t, "id")).empty()) continue;
    json::object item = t.get_object();
    if (auto it = item.find("notes"); it != item.end() && it->value().is_string())
      it->value() = json::array{it->value()};
    if (item.find("goalId") == item.end()) item["goalId"] = goal_id;
    json::object e;
    e["type"] = "todo_added";
    e["item"] = std::move(item);
    effects.push_back(std::move(e));
  }
  if (effects.empty()) return Adopted{0, std::move(*state)};
  auto count = static_cast<std::int64_t>(effects.size());
  auto entry = build_work_transaction(*state, std::move(effects), now_unix_millis());
  auto after = append_ledger_entries(path, *state, {std::move(entry)}, thread_id, cwd);
  if (!after) return after.error();
  return Adopted{count, std::move(*after)};
}

}  // namespace velinto_rt
