#include <algorithm>
#include <iterator>

#include "work/work_ledger.hpp"

namespace kc {

namespace {

constexpr std::string_view kLanes[] = {"todo", "in_progress", "test", "done", "rejected"};

double order_of(const Json& todo) {
  const Json* o = todo.find("order");
  return o && o->is_number() ? o->number : 0;
}

std::string lane_of(const Json& todo) { return string_field(todo, "lane", "todo"); }

bool is_runnable(const Json& todo, const std::string& goal_id, std::int64_t now_ms) {
  if (string_field(todo, "executionAuthorization", "authorized") == "pending") return false;
  if (goal_id.empty() || string_field(todo, "goalId", "") != goal_id) return false;
  std::string lane = lane_of(todo);
  if (lane != "todo" && lane != "in_progress" && lane != "test") return false;
  const Json* timing = todo.find("timing");
  if (!timing || !timing->is_object()) return true;
  std::string kind = string_field(*timing, "kind", "ready");
  if (kind == "ready") return true;
  if (kind == "time") {
    const Json* not_before = timing->find("notBefore");
    return not_before && not_before->is_number() && now_ms >= round_half_away(not_before->number);
  }
  return false;
}

}  // namespace

namespace {

// Positions of the todos in board order: by "order", then id, then ledger position. The
// sort keys are read once per todo, not once per comparison.
std::vector<std::size_t> board_order(const std::vector<Json>& todos) {
  struct Key {
    double order;
    std::string_view id;
    std::size_t position;
  };
  std::vector<Key> keys(todos.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Json* id = todos[i].find("id");
    keys[i] = Key{order_of(todos[i]), id && id->is_string() ? std::string_view(id->text) : std::string_view(), i};
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.order != b.order) return a.order < b.order;
    if (a.id != b.id) return a.id < b.id;
    return a.position < b.position;
  });
  std::vector<std::size_t> order;
  order.reserve(keys.size());
  for (const Key& k : keys) order.push_back(k.position);
  return order;
}

Json reduce_sorted(const WorkFoldResult& fold, std::vector<Json> todos, std::int64_t now_ms);

}  // namespace

std::vector<Json> ordered_todos(const WorkFoldResult& fold) {
  std::vector<Json> out;
  out.reserve(fold.todos.size());
  for (std::size_t pos : board_order(fold.todos)) out.push_back(fold.todos[pos]);
  return out;
}

std::int64_t lane_count(const std::vector<Json>& todos, std::string_view lane) {
  std::int64_t n = 0;
  for (const auto& t : todos) {
    if (lane_of(t) == lane) ++n;
  }
  return n;
}

std::string format_work_snapshot(const WorkFoldResult& fold) {
  if (!fold.goal.is_object()) return std::string(kNoGoalSnapshot);
  std::string objective = string_field(fold.goal, "objective", "");
  if (objective.empty()) return std::string(kNoGoalSnapshot);
  std::vector<Json> todos = ordered_todos(fold);
  std::string out = "Goal: " + objective;
  out += "\nStatus: " + string_field(fold.goal, "status", "active") + " (rev " + std::to_string(fold.revision) +
         ")\nLanes: [todo: " + std::to_string(lane_count(todos, "todo")) +
         ", in_progress: " + std::to_string(lane_count(todos, "in_progress")) +
         ", test: " + std::to_string(lane_count(todos, "test")) +
         ", done: " + std::to_string(lane_count(todos, "done")) +
         ", rejected: " + std::to_string(lane_count(todos, "rejected")) + "]";
  for (const auto& t : todos) {
    if (lane_of(t) == "in_progress") {
      out += "\nActive: [in_progress] " + string_field(t, "title", "");
      break;
    }
  }
  int queued = 0;
  for (const auto& t : todos) {
    if (lane_of(t) != "todo") continue;
    if (queued == 0) out += "\nQueued:";
    if (queued == 12) break;
    std::string id = string_field(t, "id", "");
    out += "\n- #" + id + ": " + string_field(t, "title", id);
    ++queued;
  }
  return out;
}

Json reduce_work_state(const WorkFoldResult& fold, std::int64_t now_ms) {
  return reduce_sorted(fold, ordered_todos(fold), now_ms);
}

// The same document, with the todos moved out of the fold rather than copied: a deep copy
// of every todo was the largest cost of reducing a long ledger.
Json reduce_work_state(WorkFoldResult&& fold, std::int64_t now_ms) {
  std::vector<Json> todos;
  todos.reserve(fold.todos.size());
  for (std::size_t pos : board_order(fold.todos)) todos.push_back(std::move(fold.todos[pos]));
  fold.todos.clear();
  return reduce_sorted(fold, std::move(todos), now_ms);
}

namespace {

Json reduce_sorted(const WorkFoldResult& fold, std::vector<Json> todos, std::int64_t now_ms) {
  // One pass over the sorted todos gathers the lane counts, the runnable todos and the
  // finished ids; the todos then move into the document.
  std::int64_t counts[std::size(kLanes)] = {};
  std::string goal_id = fold.goal.is_object() ? string_field(fold.goal, "id", "") : std::string();
  const Json* first = nullptr;
  std::int64_t runnable = 0;
  std::string terminal;
  bool first_terminal = true;
  for (const auto& t : todos) {
    const std::string lane = lane_of(t);
    for (std::size_t k = 0; k < std::size(kLanes); ++k) {
      if (lane == kLanes[k]) ++counts[k];
    }
    if (is_runnable(t, goal_id, now_ms)) {
      if (!first) first = &t;
      ++runnable;
    }
    if (lane == "done" || lane == "rejected") {
      if (!first_terminal) terminal += ",";
      first_terminal = false;
      terminal += string_field(t, "id", "");
    }
  }
  Json runnable_todo = first ? *first : Json();

  Json out = Json::object();
  out.put("ok", Json::boolean_value(true));
  out.put("schemaVersion", Json::number_value(1));
  out.put("customType", Json::string("kestrum.work.v2"));
  out.put("work_revision", Json::number_value(static_cast<double>(fold.revision)));
  out.put("provenance", Json::string_value(fold.provenance));
  out.put("goal", fold.goal.is_object() ? fold.goal : Json());
  Json todo_array = Json::array();
  todo_array.items = std::move(todos);
  out.put("todos", std::move(todo_array));
  Json lanes = Json::object();
  for (std::size_t k = 0; k < std::size(kLanes); ++k) {
    lanes.put(std::string(kLanes[k]), Json::number_value(static_cast<double>(counts[k])));
  }
  out.put("lanes", std::move(lanes));
  out.put("runnable_todo", std::move(runnable_todo));
  out.put("runnable_count", Json::number_value(static_cast<double>(runnable)));
  std::string sig = "v2:rev=" + std::to_string(fold.revision);
  sig += ":goal=" + (goal_id.empty() ? std::string("-") : goal_id);
  sig += ":" + (fold.goal.is_object() ? string_field(fold.goal, "status", "active") : std::string("-"));
  sig += ":todo=" + std::to_string(counts[0]) + ",in_progress=" + std::to_string(counts[1]) +
         ",test=" + std::to_string(counts[2]) + ",done=" + std::to_string(counts[3]) +
         ",rejected=" + std::to_string(counts[4]);
  sig += ":terminal=" + terminal;
  sig += ":last=" + std::to_string(fold.last_work_at);
  out.put("code_progress_signature", Json::string_value(sig));
  out.put("last_work_at",
          fold.last_work_at < 0 ? Json() : Json::number_value(static_cast<double>(fold.last_work_at)));
  out.put("entry_count", Json::number_value(static_cast<double>(fold.entry_count)));
  return out;
}

}  // namespace

}  // namespace kc
