#include "work_tools.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/command/command_failure.hpp"
#include "base/uuid.hpp"
#include "json_text.hpp"
#include "kestrumcore.h"
#include "session_runtime.hpp"
#include "tool_arguments.hpp"
#include "work_records.hpp"

namespace velinto::native {
namespace NSR = NativeSessionRuntime;
using command::CommandFailure;
using tools::nonEmptyString;
using tools::stringArgument;
using tools::trimmedText;

namespace {

constexpr const char* kGoalStatuses[] = {"planning", "active", "paused", "blocked", "completed", "abandoned"};
constexpr const char* kLanes[] = {"todo", "in_progress", "test", "done", "rejected"};

kc::Json str(std::string s) { return kc::Json::string_value(std::move(s)); }
kc::Json num(std::int64_t n) { return kc::Json::number_value(static_cast<double>(n)); }

template <std::size_t N>
bool oneOf(const std::string& value, const char* const (&set)[N]) {
  return std::any_of(std::begin(set), std::end(set), [&](const char* s) { return value == s; });
}

// The value when it is an array of strings.
const kc::Json* stringArray(const kc::Json& object, std::string_view key) {
  const kc::Json* v = object.find(key);
  if (!v || !v->is_array()) return nullptr;
  for (const auto& item : v->items) {
    if (!item.is_string()) return nullptr;
  }
  return v;
}

bool nonEmptyObject(const kc::Json* v) { return v && v->is_object() && !v->members.empty(); }

// "prefix-" and the first 8 hexadecimal digits of a new UUID.
std::string shortId(const char* prefix) { return std::string(prefix) + base::Uuid::v4().str().substr(0, 8); }

// The notes after the arguments: "notes" (else `current`), with "append_note" appended.
// Sets `key` in `update` only when the arguments speak about notes.
void applyNotes(kc::Json& update, const kc::Json& args, const kc::Json* current) {
  const kc::Json* given = stringArray(args, "notes");
  kc::Json notes = given ? *given : (current && stringArray(*current, "notes") ? *current->find("notes") : kc::Json::array());
  if (auto note = nonEmptyString(args, "append_note")) {
    notes.push(str(*note));
    update.put("notes", std::move(notes));
  } else if (args.find("notes")) {
    update.put("notes", std::move(notes));
  }
}

kc::Json humanDisposition(std::int64_t nowMs, const kc::Json* reasonArgs) {
  kc::Json d = kc::Json::object();
  d.put("actor", str("local-owner"));
  d.put("assertedAt", num(nowMs));
  if (reasonArgs) d.put("reason", str(stringArgument(*reasonArgs, "reason").value_or("Moved to rejected by owner")));
  return d;
}

struct Fold {
  kc::Json state;
  std::int64_t revision = 0;
};

// The one effect of a todo_update call, and the item id for the answer.
kc::Json todoEffect(const kc::Json& args, const Fold& fold, std::int64_t nowMs, bool human, std::string& itemId) {
  auto action = stringArgument(args, "action");
  if (!action) throw CommandFailure("todo_update requires action.");
  std::vector<const kc::Json*> todos;
  if (const kc::Json* t = fold.state.find("todos"); t && t->is_array() &&
                                                    std::all_of(t->items.begin(), t->items.end(), [](const kc::Json& x) { return x.is_object(); })) {
    for (const auto& item : t->items) todos.push_back(&item);
  }
  const kc::Json* goal = fold.state.find("goal");
  const kc::Json* goalId = goal && goal->is_object() ? goal->find("id") : nullptr;
  itemId = stringArgument(args, "item_id").value_or(shortId("todo-"));
  const kc::Json* match = nullptr;
  for (const kc::Json* t : todos) {
    const kc::Json* id = t->find("id");
    if (id && id->is_string() && id->text == itemId) {
      match = t;
      break;
    }
  }
  const kc::Json* verification = args.find("verification");
  const kc::Json* rejection = args.find("rejection");
  auto verified = [&] { return NSR::normalizeAgentVerification(verification && verification->is_object() ? verification : nullptr, nowMs); };
  auto laneOf = [](const kc::Json& todo) { return kc::string_field(todo, "lane", "todo"); };
  kc::Json effect = kc::Json::object();

  if (*action == "add") {
    const std::string title = trimmedText(stringArgument(args, "title").value_or(""));
    const std::string lane = stringArgument(args, "lane").value_or("todo");
    if (!oneOf(lane, kLanes)) throw CommandFailure("Invalid todo lane " + lane + ".");
    std::int64_t order = -1;
    for (const kc::Json* t : todos) {
      const kc::Json* o = t->find("order");
      if (o && o->is_number() && std::isfinite(o->number)) order = std::max(order, static_cast<std::int64_t>(o->number));
    }
    kc::Json item = kc::Json::object();
    item.put("id", str(itemId));
    item.put("title", str(title.empty() ? itemId : title));
    item.put("lane", str(lane));
    item.put("goalId", goalId && goalId->is_string() ? *goalId : kc::Json());
    item.put("order", num(order + 1));
    kc::Json notes = kc::Json::object();
    kc::Json noNotes = kc::Json::object();
    noNotes.put("notes", kc::Json::array());
    applyNotes(notes, args, &noNotes);
    item.put("notes", notes.find("notes") ? *notes.find("notes") : kc::Json::array());
    item.put("subtasks", kc::Json::array());
    item.put("executionAuthorization", str("authorized"));
    item.put("createdAt", num(nowMs));
    item.put("updatedAt", num(nowMs));
    if (lane == "done") {
      if (human) {
        item.put("completionOrigin", str("human"));
        item.put("humanDisposition", humanDisposition(nowMs, nullptr));
      } else {
        item.put("verification", verified());
        item.put("completionOrigin", str("agent"));
      }
    } else if (nonEmptyObject(verification)) {
      item.put("verification", verified());
    }
    if (nonEmptyObject(rejection)) item.put("rejection", NSR::normalizeRejection(rejection));
    effect.put("type", str("todo_added"));
    effect.put("occurredAt", num(nowMs));
    effect.put("item", std::move(item));
    return effect;
  }

  if (*action == "delete") {
    if (!match) throw CommandFailure("Task " + itemId + " not found.");
    effect.put("type", str("todo_deleted"));
    effect.put("itemId", str(itemId));
    effect.put("occurredAt", num(nowMs));
    return effect;
  }

  if (*action == "move") {
    if (!match) throw CommandFailure("Task " + itemId + " not found.");
    const std::string from = laneOf(*match);
    const std::string to = stringArgument(args, "lane").value_or("done");
    if (!oneOf(to, kLanes)) throw CommandFailure("Invalid todo lane " + to + ".");
    if (human) {
      const kc::Json disposition = humanDisposition(nowMs, to == "rejected" ? &args : nullptr);
      kc::Json update = kc::Json::object();
      update.put("lane", str(to));
      update.put("completionOrigin", str("human"));
      update.put("humanDisposition", disposition);
      update.put("updatedAt", num(nowMs));
      effect.put("type", str("todo_updated"));
      effect.put("itemId", str(itemId));
      effect.put("fromLane", str(from));
      effect.put("origin", str("human"));
      effect.put("completionOrigin", str("human"));
      effect.put("humanDisposition", disposition);
      effect.put("occurredAt", num(nowMs));
      effect.put("update", std::move(update));
      return effect;
    }
    effect.put("type", str("todo_moved"));
    effect.put("itemId", str(itemId));
    effect.put("fromLane", str(from));
    effect.put("toLane", str(to));
    effect.put("occurredAt", num(nowMs));
    if (to == "done" || nonEmptyObject(verification)) effect.put("verification", verified());
    if (nonEmptyObject(rejection)) {
      effect.put("rejection", NSR::normalizeRejection(rejection));
    } else if (to == "rejected" && !match->find("rejection")) {
      throw CommandFailure("Moving task " + itemId + " to rejected requires a rejection record.");
    }
    return effect;
  }

  // Every other action updates the item.
  if (!match) throw CommandFailure("Task " + itemId + " not found.");
  const std::string current = laneOf(*match);
  kc::Json update = kc::Json::object();
  update.put("updatedAt", num(nowMs));
  if (auto title = stringArgument(args, "title"); title && !trimmedText(*title).empty()) update.put("title", str(*title));
  if (auto lane = stringArgument(args, "lane")) {
    if (!oneOf(*lane, kLanes)) throw CommandFailure("Invalid todo lane " + *lane + ".");
    update.put("lane", str(*lane));
    if (*lane != current && *lane == "done") {
      if (human) {
        update.put("completionOrigin", str("human"));
        update.put("humanDisposition", humanDisposition(nowMs, nullptr));
      } else {
        update.put("verification", verified());
        update.put("completionOrigin", str("agent"));
      }
    } else if (*lane != current && *lane == "rejected") {
      if (human) {
        update.put("completionOrigin", str("human"));
        update.put("humanDisposition", humanDisposition(nowMs, &args));
      } else if (!rejection && !match->find("rejection")) {
        throw CommandFailure("Updating task " + itemId + " to rejected requires a rejection record.");
      }
    }
  }
  if (!update.find("verification") && nonEmptyObject(verification)) update.put("verification", verified());
  if (nonEmptyObject(rejection)) update.put("rejection", NSR::normalizeRejection(rejection));
  applyNotes(update, args, match);
  effect.put("type", str("todo_updated"));
  effect.put("itemId", str(itemId));
  effect.put("occurredAt", num(nowMs));
  effect.put("update", std::move(update));
  return effect;
}

}  // namespace

kc::Json NSR::foldWork(const std::filesystem::path& file) {
  std::unique_ptr<char, void (*)(char*)> reply(kc_work_reduce_session_json(file.c_str()), kc_free);
  kc::Json reduced;
  std::string error;
  if (!reply || !kc::parse_json(reply.get(), reduced, error) || !reduced.is_object()) {
    throw CommandFailure("Could not fold the work of " + file.filename().string() + ".");
  }
  if (const kc::Json* ok = reduced.find("ok"); ok && ok->is_bool() && !ok->is_true()) {
    const kc::Json* e = reduced.find("error");
    throw CommandFailure(e ? kc::string_field(*e, "message", "The work fold failed.") : "The work fold failed.");
  }
  kc::Json state = kc::Json::object();
  const kc::Json* revision = reduced.find("work_revision");
  state.put("revision", revision && revision->is_number() ? *revision : num(0));
  const kc::Json* leaf = reduced.find("leafId");
  state.put("branch", leaf && leaf->is_string() ? *leaf : kc::Json());
  const kc::Json* goal = reduced.find("goal");
  state.put("goal", goal && goal->is_object() ? *goal : kc::Json());
  const kc::Json* todos = reduced.find("todos");
  state.put("todos", todos && todos->is_array() ? *todos : kc::Json::array());
  return state;
}

WorkToolResult NSR::executeWorkTool(const std::string& name, const kc::Json& arguments, const IndexedSession& session,
                                    std::int64_t nowMs, const std::string& origin) {
  const kc::Json args = arguments.is_object() ? arguments : kc::Json::object();
  Fold fold{foldWork(session.file)};
  const kc::Json* revision = fold.state.find("revision");
  if (revision && revision->is_number() && std::floor(revision->number) == revision->number) {
    fold.revision = static_cast<std::int64_t>(revision->number);
  }
  const std::int64_t next = fold.revision + 1;
  kc::Json effect;
  std::string text;

  if (name == "get_goal") {
    return {session, tools::prettySortedJson(fold.state)};
  } else if (name == "create_goal") {
    auto objective = stringArgument(args, "objective");
    if (!objective || trimmedText(*objective).empty()) throw CommandFailure("create_goal requires objective.");
    kc::Json goal = kc::Json::object();
    const std::string id = shortId("goal-");
    goal.put("id", str(id));
    goal.put("objective", str(*objective));
    goal.put("status", str("active"));
    goal.put("tokensUsed", num(0));
    goal.put("activeElapsedSeconds", num(0));
    for (const char* key : {"criteria", "constraints", "notes"}) {
      const kc::Json* list = stringArray(args, key);
      goal.put(key, list ? *list : kc::Json::array());
    }
    goal.put("holds", kc::Json::array());
    goal.put("createdAt", num(nowMs));
    goal.put("updatedAt", num(nowMs));
    goal.put("revision", num(next));
    effect = kc::Json::object();
    effect.put("type", str("goal_created"));
    effect.put("occurredAt", num(nowMs));
    effect.put("goal", std::move(goal));
    text = "Created goal " + id + ": " + *objective;
  } else if (name == "update_goal") {
    const kc::Json* goal = fold.state.find("goal");
    if (!goal || !goal->is_object()) throw CommandFailure("No active goal on this branch.");
    kc::Json update = kc::Json::object();
    update.put("updatedAt", num(nowMs));
    update.put("revision", num(next));
    if (auto objective = nonEmptyString(args, "objective")) update.put("objective", str(*objective));
    if (auto status = nonEmptyString(args, "status")) {
      const std::string mapped = *status == "complete" ? "completed" : *status;
      if (!oneOf(mapped, kGoalStatuses)) throw CommandFailure("Invalid goal status " + *status + ".");
      update.put("status", str(mapped));
    }
    for (const char* key : {"criteria", "constraints"}) {
      if (const kc::Json* list = stringArray(args, key)) update.put(key, *list);
    }
    applyNotes(update, args, goal);
    effect = kc::Json::object();
    effect.put("type", str("goal_updated"));
    effect.put("occurredAt", num(nowMs));
    effect.put("update", std::move(update));
    text = "Updated goal (revision " + std::to_string(next) + ").";
  } else if (name == "todo_update") {
    std::string itemId;
    effect = todoEffect(args, fold, nowMs, origin == "human", itemId);
    text = "Todo " + itemId + " updated (" + stringArgument(args, "action").value_or("") + ", revision " + std::to_string(next) +
           ").";
  } else {
    throw CommandFailure("Unsupported work tool " + name);
  }

  kc::Json transaction = kc::Json::object();
  transaction.put("type", str("transaction"));
  transaction.put("origin", str(origin == "human" ? "human" : "agent"));
  transaction.put("expectedWorkRevision", num(fold.revision));
  transaction.put("resultingWorkRevision", num(next));
  transaction.put("occurredAt", num(nowMs));
  kc::Json effects = kc::Json::array();
  effects.push(std::move(effect));
  transaction.put("effects", std::move(effects));
  kc::Json fields = kc::Json::object();
  fields.put("customType", str("kestrum.work.v2"));
  fields.put("data", std::move(transaction));
  return {appendEntry(session, "custom", fields), text};
}

}  // namespace velinto::native
