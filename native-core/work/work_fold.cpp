#include <cmath>
#include <set>
#include <unordered_map>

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

// The todo text of a record's "id", or null when it has no string "id".
const std::string* todo_id(const Json& todo) {
  const Json* id = todo.find("id");
  return id && id->is_string() ? &id->text : nullptr;
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The fold's todo list, in ledger order, with an index from todo id to positions so that
// an effect finds its todo without scanning the list (a long ledger would otherwise fold
// in quadratic time). Several todos may share an id (an update can rename one onto
// another); lookups take the first of them in ledger order, as a scan would. A deleted
// todo leaves an empty slot until `take`, so positions and the index stay valid.
class TodoTable {
 public:
  explicit TodoTable(std::vector<Json> todos) : todos_(std::move(todos)), live_(todos_.size(), 1) {
    for (std::size_t pos = 0; pos < todos_.size(); ++pos) enter(pos);
  }

  Json* find(std::string_view id) {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &todos_[*it->second.begin()];
  }

  // Appends a todo whose "id" is the string `id` (no todo has that id yet).
  void append(Json todo) {
    todos_.push_back(std::move(todo));
    live_.push_back(1);
    enter(todos_.size() - 1);
  }

  // Re-files a todo returned by `find(old_id)` after a change that may have renamed it.
  void renamed(Json* todo, const std::string& old_id) {
    const std::string* now = todo_id(*todo);
    if (now && *now == old_id) return;
    const std::size_t pos = static_cast<std::size_t>(todo - todos_.data());
    auto it = by_id_.find(std::string_view(old_id));
    it->second.erase(pos);
    if (it->second.empty()) by_id_.erase(it);
    enter(pos);
  }

  // Removes every todo with the string id `id`, and every todo without a string id.
  void remove(std::string_view id) {
    if (auto it = by_id_.find(id); it != by_id_.end()) {
      for (std::size_t pos : it->second) drop(pos);
      by_id_.erase(it);
    }
    for (std::size_t pos : unnamed_) drop(pos);
    unnamed_.clear();
  }

  // The remaining todos in ledger order; the table is empty afterwards.
  std::vector<Json> take() {
    std::vector<Json> out;
    out.reserve(todos_.size());
    for (std::size_t pos = 0; pos < todos_.size(); ++pos) {
      if (live_[pos]) out.push_back(std::move(todos_[pos]));
    }
    todos_.clear();
    live_.clear();
    by_id_.clear();
    unnamed_.clear();
    return out;
  }

 private:
  void enter(std::size_t pos) {
    if (const std::string* id = todo_id(todos_[pos])) {
      auto it = by_id_.find(std::string_view(*id));
      if (it == by_id_.end()) it = by_id_.emplace(*id, std::set<std::size_t>()).first;
      it->second.insert(pos);
    } else {
      unnamed_.insert(pos);
    }
  }
  void drop(std::size_t pos) {
    live_[pos] = 0;
    todos_[pos] = Json();
  }

  std::vector<Json> todos_;
  std::vector<char> live_;
  std::unordered_map<std::string, std::set<std::size_t>, TextHash, std::equal_to<>> by_id_;
  std::set<std::size_t> unnamed_;  // live todos without a string "id"
};

// The state that effects change: the fold's goal and its indexed todo list.
struct EffectState {
  WorkFoldResult& fold;
  TodoTable& todos;
};

void todo_added(EffectState& state, Json& effect, std::int64_t t) {
  Json* item = effect.find("item");
  if (!item || !item->is_object()) return;
  std::string id = string_field(*item, "id", "");
  if (id.empty()) return;
  Json todo = std::move(*item);  // the effect is not read again
  if (!todo.find("goalId")) {
    const Json& goal = state.fold.goal;
    std::string goal_id = goal.is_object() ? string_field(goal, "id", "") : std::string();
    todo.put("goalId", goal_id.empty() ? Json() : Json::string_value(goal_id));
  }
  ensure_array(todo, "notes");
  ensure_array(todo, "subtasks");
  if (!todo.find("executionAuthorization")) todo.put("executionAuthorization", Json::string("authorized"));
  const Json* created = todo.find("createdAt");
  if (!created || !created->is_number() || !(created->number >= 0)) todo.put("createdAt", time_value(t));
  todo.put("updatedAt", time_value(t));
  if (Json* existing = state.todos.find(id)) {
    *existing = std::move(todo);  // same id, so the index still holds
  } else {
    state.todos.append(std::move(todo));
  }
}

void todo_updated(EffectState& state, const Json& effect, std::int64_t t, bool in_transaction) {
  std::string id = string_field(effect, "itemId", "");
  const Json* update = effect.find("update");
  if (id.empty() || !update || !update->is_object()) return;
  Json* todo = state.todos.find(id);
  if (!todo) return;
  std::string lane_before = string_field(*todo, "lane", "todo");
  const Json* created = todo->find("createdAt");
  Json created_copy = created ? *created : time_value(t);
  apply_update(*todo, *update);
  state.todos.renamed(todo, id);  // the update may have changed or removed "id"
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

void todo_moved(EffectState& state, Json& effect, std::int64_t t, bool in_transaction) {
  std::string id = string_field(effect, "itemId", "");
  std::string lane = string_field(effect, "toLane", "");
  if (id.empty() || lane.empty()) return;
  Json* todo = state.todos.find(id);
  if (!todo) return;
  todo->put("lane", Json::string_value(lane));
  for (const char* key : {"verification", "rejection"}) {
    Json* v = effect.find(key);
    if (is_non_null(v)) {
      todo->put(key, std::move(*v));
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

void todo_deleted(EffectState& state, const Json& effect) {
  std::string id = string_field(effect, "itemId", "");
  if (!id.empty()) state.todos.remove(id);
}

// The effect's values move into the state: callers pass an effect they no longer need.
void apply_effect_to(EffectState& state, Json& effect, std::int64_t t, bool in_transaction) {
  std::string kind = string_field(effect, "type", "");
  Json& current_goal = state.fold.goal;
  if (kind == "goal_created") {
    Json* goal = effect.find("goal");
    if (goal && goal->is_object()) {
      current_goal = std::move(*goal);
      ensure_array(current_goal, "holds");
    }
  } else if (kind == "goal_updated") {
    const Json* update = effect.find("update");
    if (!current_goal.is_object() || !update || !update->is_object()) return;
    Json goal = current_goal;
    apply_update(goal, *update);
    const Json* clear = effect.find("clearTokenBudget");
    if (clear && clear->is_true()) goal.remove("tokenBudget");
    ensure_array(goal, "holds");
    goal.put("updatedAt", time_value(t));
    current_goal = std::move(goal);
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

// The entries of the branch, in order, into `out` (whose todos live in `todos` meanwhile).
bool fold_entries(const SessionIndex& index, const MappedFile& file, const std::vector<std::size_t>& branch,
                  WorkFoldResult& out, TodoTable& todos, Error& error) {
  EffectState state{out, todos};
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
    Json* data = entry.find("data");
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
      Json* effects = data->find("effects");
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
      for (Json& effect : effects->items) {
        if (effect.is_object()) apply_effect_to(state, effect, t, true);
      }
      const Json* resulting = data->find("resultingWorkRevision");
      out.revision = resulting && resulting->is_number() ? round_half_away(resulting->number) : out.revision + 1;
    } else {
      ++out.revision;
      apply_effect_to(state, *data, t, false);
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

void apply_effect(WorkFoldResult& state, const Json& effect, std::int64_t t, bool in_transaction) {
  TodoTable todos(std::move(state.todos));
  EffectState effect_state{state, todos};
  Json own = effect;
  apply_effect_to(effect_state, own, t, in_transaction);
  state.todos = todos.take();
}

bool fold_work(const SessionIndex& index, const MappedFile& file, const std::vector<std::size_t>& branch,
               WorkFoldResult& out, Error& error) {
  out = WorkFoldResult();
  TodoTable todos({});
  bool ok = fold_entries(index, file, branch, out, todos, error);
  out.todos = todos.take();  // also after a failure: the partial fold holds what was read
  return ok;
}

}  // namespace kc
