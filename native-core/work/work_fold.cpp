#include <cmath>

#include "platform/platform.hpp"
#include "work/work_ledger.hpp"

namespace kc {

namespace {

constexpr std::string_view kWorkCustomTypes[] = {"kestrum.work", "kestrum.work.v1", "kestrum.work.v2",
                                                 "kestrum:work", "kestrum:work:v2"};
constexpr std::string_view kLegacyGoalType = "pi-codex-goal";

bool is_non_null(const Json* v) { return v && !v->is_null(); }

// Members of `update` are set in order; a null value removes the member.
void apply_update(Json& target, const Json& update) {
  for (const auto& m : update.members) {
    if (m.second.is_null()) {
      target.remove(m.first);
    } else {
      target.put(m.first, m.second);
    }
  }
}

Json time_value(std::int64_t t) { return Json::number_value(static_cast<double>(t)); }

void todo_added(WorkFoldResult& state, const Json& effect, std::int64_t t) {
  const Json* item = effect.find("item");
  if (!item || !item->is_object()) return;
  std::string id = string_field(*item, "id", "");
  if (id.empty()) return;
  Json todo = *item;
  if (!todo.find("goalId")) {
    std::string goal_id = state.goal.is_object() ? string_field(state.goal, "id", "") : std::string();
    todo.put("goalId", goal_id.empty() ? Json() : Json::string_value(goal_id));
  }
  ensure_array(todo, "notes");
  ensure_array(todo, "subtasks");
  if (!todo.find("executionAuthorization")) todo.put("executionAuthorization", Json::string("authorized"));
  const Json* created = todo.find("createdAt");
  if (!created || !created->is_number() || !(created->number >= 0)) todo.put("createdAt", time_value(t));
  todo.put("updatedAt", time_value(t));
  if (Json* existing = find_todo(state.todos, id)) {
    *existing = std::move(todo);
  } else {
    state.todos.push_back(std::move(todo));
  }
}

void todo_updated(WorkFoldResult& state, const Json& effect, std::int64_t t, bool in_transaction) {
  std::string id = string_field(effect, "itemId", "");
  const Json* update = effect.find("update");
  if (id.empty() || !update || !update->is_object()) return;
  Json* todo = find_todo(state.todos, id);
  if (!todo) return;
  std::string lane_before = string_field(*todo, "lane", "todo");
  const Json* created = todo->find("createdAt");
  Json created_copy = created ? *created : time_value(t);
  apply_update(*todo, *update);
  todo->put("createdAt", std::move(created_copy));
  todo->put("updatedAt", time_value(t));
  if (!in_transaction) return;
  const Json* origin = update->find("completionOrigin");
  if (origin && origin->is_string() && origin->text == "agent") {
    todo->remove("humanDisposition");
  } else if (is_non_null(update->find("humanDisposition"))) {
    todo->remove("verification");
    todo->remove("rejection");
  }
  const Json* lane = update->find("lane");
  if (lane && lane->is_string() && lane->text != lane_before && lane->text != "done" && lane->text != "rejected") {
    todo->remove("verification");
    todo->remove("rejection");
    todo->remove("humanDisposition");
    todo->remove("completionOrigin");
  }
}

void todo_moved(WorkFoldResult& state, const Json& effect, std::int64_t t, bool in_transaction) {
  std::string id = string_field(effect, "itemId", "");
  std::string lane = string_field(effect, "toLane", "");
  if (id.empty() || lane.empty()) return;
  Json* todo = find_todo(state.todos, id);
  if (!todo) return;
  todo->put("lane", Json::string_value(lane));
  for (const char* key : {"verification", "rejection"}) {
    const Json* v = effect.find(key);
    if (is_non_null(v)) {
      todo->put(key, *v);
    } else {
      todo->remove(key);
    }
  }
  bool terminal = lane == "done" || lane == "rejected";
  if (in_transaction || terminal) {
    todo->remove("humanDisposition");
    std::string origin = string_field(effect, "completionOrigin", "agent");
    if (terminal) {
      todo->put("completionOrigin", Json::string_value(origin));
    } else {
      todo->remove("completionOrigin");
    }
  }
  todo->put("updatedAt", time_value(t));
}

void todo_deleted(WorkFoldResult& state, const Json& effect) {
  std::string id = string_field(effect, "itemId", "");
  if (id.empty()) return;
  std::vector<Json> kept;
  kept.reserve(state.todos.size());
  for (auto& todo : state.todos) {
    const Json* tid = todo.find("id");
    if (!tid || !tid->is_string() || tid->text == id) continue;
    kept.push_back(std::move(todo));
  }
  state.todos = std::move(kept);
}

}  // namespace

bool is_work_custom_type(std::string_view custom_type) {
  for (auto t : kWorkCustomTypes) {
    if (t == custom_type) return true;
  }
  return false;
}

void ensure_array(Json& object, const std::string& key) {
  if (!object.find(key)) object.put(key, Json::array());
}

Json* find_todo(std::vector<Json>& todos, std::string_view id) {
  for (auto& todo : todos) {
    const Json* tid = todo.find("id");
    if (tid && tid->is_string() && tid->text == id) return &todo;
  }
  return nullptr;
}

void apply_effect(WorkFoldResult& state, const Json& effect, std::int64_t t, bool in_transaction) {
  std::string kind = string_field(effect, "type", "");
  if (kind == "goal_created") {
    const Json* goal = effect.find("goal");
    if (goal && goal->is_object()) {
      state.goal = *goal;
      ensure_array(state.goal, "holds");
    }
  } else if (kind == "goal_updated") {
    const Json* update = effect.find("update");
    if (!state.goal.is_object() || !update || !update->is_object()) return;
    Json goal = state.goal;
    apply_update(goal, *update);
    const Json* clear = effect.find("clearTokenBudget");
    if (clear && clear->is_true()) goal.remove("tokenBudget");
    ensure_array(goal, "holds");
    goal.put("updatedAt", time_value(t));
    state.goal = std::move(goal);
  } else if (kind == "todo_added") {
    todo_added(state, effect, t);
  } else if (kind == "todo_updated") {
    todo_updated(state, effect, t, in_transaction);
  } else if (kind == "todo_moved") {
    todo_moved(state, effect, t, in_transaction);
  } else if (kind == "todo_deleted") {
    todo_deleted(state, effect);
  }
}

bool fold_work(const SessionIndex& index, const MappedFile& file, const std::vector<std::size_t>& branch,
               WorkFoldResult& out, Error& error) {
  out = WorkFoldResult();
  std::int64_t latest = -1;
  bool work_seen = false;
  for (std::size_t pos : branch) {
    if (pos >= index.entries.size()) continue;
    const EntryHead& head = index.entries[pos];
    if (head.type != "custom") continue;
    bool legacy = head.custom_type == kLegacyGoalType;
    if (!legacy && !is_work_custom_type(head.custom_type)) continue;
    Json entry;
    if (!parse_entry(file, head, entry, error)) return false;
    const Json* data = entry.find("data");
    if (legacy) {
      const Json* goal = data && data->is_object() ? data->find("goal") : nullptr;
      if (goal && goal->is_object()) out.goal = *goal;
      continue;
    }
    if (!data || !data->is_object()) {
      error.set("invalid_work_entry", "Invalid work entry payload");
      return false;
    }
    std::int64_t t = 0;
    const Json* occurred = data->find("occurredAt");
    const Json* stamp = entry.find("timestamp");
    if (occurred && occurred->is_number() && occurred->number >= 0) {
      t = round_half_away(occurred->number);
    } else if (!(stamp && stamp->is_string() && parse_iso8601_millis(stamp->text, t))) {
      error.set("invalid_work_entry", "Work entry without a valid time");
      return false;
    }
    ++out.entry_count;
    if (string_field(*data, "type", "") == "transaction") {
      const Json* effects = data->find("effects");
      if (!effects || !effects->is_array() || effects->items.empty()) {
        error.set("invalid_work_entry", "Atomic work transaction without effects");
        return false;
      }
      const Json* expected = data->find("expectedWorkRevision");
      std::int64_t expected_rev = expected && expected->is_number() ? round_half_away(expected->number) : -1;
      if (!expected || expected_rev != out.revision) {
        error.set("work_revision_conflict", "Work transaction expected revision does not match the reduced state");
        return false;
      }
      for (const Json& effect : effects->items) {
        if (effect.is_object()) apply_effect(out, effect, t, true);
      }
      const Json* resulting = data->find("resultingWorkRevision");
      out.revision = resulting && resulting->is_number() ? round_half_away(resulting->number) : out.revision + 1;
    } else {
      ++out.revision;
      apply_effect(out, *data, t, false);
      if (out.goal.is_object()) {
        out.goal.put("revision", time_value(out.revision));
        out.goal.put("updatedAt", time_value(t));
      }
    }
    latest = std::max(latest, t);
    work_seen = true;
  }
  out.provenance = work_seen ? "native" : out.goal.is_object() ? "legacy" : "none";
  out.last_work_at = latest;
  if (out.goal.is_object()) ensure_array(out.goal, "holds");
  return true;
}

}  // namespace kc
