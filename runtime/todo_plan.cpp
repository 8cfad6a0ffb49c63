#include "runtime/todo_plan.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "runtime/util.hpp"

namespace velinto_rt {

namespace {

const char* const kLanes[] = {"todo", "in_progress", "test", "done", "rejected"};

bool is_lane(std::string_view lane) {
  for (const char* l : kLanes)
    if (lane == l) return true;
  return false;
}

RtError invalid(std::string message) { return rt_error("invalid_params", std::move(message)); }

std::string quoted(const json::value* v) { return compact(v ? *v : json::value("")); }

std::string random_base36_suffix() {
  std::uint64_t n;
  fill_random(&n, sizeof n);
  return to_base36(n).substr(0, 4);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::string> canonical(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

struct NewTodo {
  std::optional<std::string> goal_id;
  std::int64_t now = 0;
  std::string title;
  std::optional<std::string> item_id;
  std::string lane;
  std::int64_t order = 0;
  json::array notes;
  std::optional<std::string> worker;
  std::optional<json::object> verification;
  std::optional<json::object> rejection;
  std::int64_t offset = 0;
};

Result<json::object> build_todo_item(const NewTodo& t) {
  if (!is_lane(t.lane)) return invalid("unknown lane " + t.lane);
  if (!t.goal_id)
    return rt_error("no_goal", "New task requires the existing explicit goal; call create_goal first.");
  json::object item;
  item["id"] = t.item_id ? *t.item_id
                         : "todo-" + to_base36(static_cast<std::uint64_t>(t.now)) + "-" +
                               random_base36_suffix();
  item["title"] = t.title;
  item["lane"] = t.lane;
  item["order"] = t.order;
  item["notes"] = t.notes;
  item["subtasks"] = json::array();
  item["attempts"] = json::array();
  item["goalId"] = *t.goal_id;
  item["executionAuthorization"] = "authorized";
  item["createdAt"] = t.now + t.offset;
  item["updatedAt"] = t.now + t.offset;
  if (t.worker) item["assigned_worker"] = *t.worker;
  if (t.verification) item["verification"] = *t.verification;
  if (t.rejection) item["rejection"] = *t.rejection;
  return item;
}

json::object effect(std::string_view type) {
  json::object e;
  e["type"] = type;
  return e;
}

}  // namespace

Result<std::optional<json::object>> parse_verification_receipt(const json::value* v) {
  if (!v || !v->is_object()) return std::optional<json::object>{};
  std::string method = text_or(member(*v, "method"));
  const auto* m = member(*v, "method");
  if (!m || !m->is_string() ||
      !(method == "command" || method == "test" || method == "manual" || method == "parity_audit"))
    return invalid("verification.method must be command, test, manual or parity_audit");
  bool files = false;
  if (const auto* f = member(*v, "filesChecked"); f && f->is_array())
    for (const auto& e : f->get_array())
      if (is_nonblank_string(&e)) files = true;
  bool proof = is_nonblank_string(member(*v, "command")) || files ||
               is_nonblank_string(member(*v, "outputSnippet")) ||
               !is_null_or_absent(member(*v, "integration"));
  if (!proof)
    return invalid(
        "A non-null verification needs a command, outputSnippet, filesChecked, or integration "
        "proof. Use verification:null when unused; do not fabricate a receipt.");
  json::object receipt;
  for (const auto& kv : v->get_object())
    if (!kv.value().is_null()) receipt.emplace(kv.key(), kv.value());
  put(receipt, "verifiedAt", now_unix_millis());
  put(receipt, "verifier", json::value("agent"));
  return std::optional<json::object>(std::move(receipt));
}

Result<std::optional<json::object>> parse_rejection_record(const json::value* v) {
  if (!v || !v->is_object()) return std::optional<json::object>{};
  if (!is_nonblank_string(member(*v, "hypothesis"))) return invalid("rejection.hypothesis is required");
  if (!is_nonblank_string(member(*v, "failureReason")))
    return invalid("rejection.failureReason is required");
  bool evidence = false;
  if (const auto* e = member(*v, "evidence"); e && e->is_array())
    for (const auto& x : e->get_array())
      if (is_nonblank_string(&x)) evidence = true;
  if (!evidence) return invalid("A non-null rejection needs evidence. Use rejection:null when unused.");
  json::object record;
  for (const auto& kv : v->get_object())
    if (!kv.value().is_null()) record.emplace(kv.key(), kv.value());
  if (record.find("challenger") == record.end()) record["challenger"] = "agent";
  if (record.find("finalAbandonment") == record.end()) record["finalAbandonment"] = false;
  return std::optional<json::object>(std::move(record));
}

Status check_done_rule(const json::value& todo, const json::value* receipt,
                       const std::string& working_tree) {
  std::string title = text_or(member(todo, "title"));
  if (!receipt)
    return rt_error("verification_required",
                    "Moving '" + title +
                        "' to done requires a verification receipt: { method, "
                        "command/outputSnippet/filesChecked }.");
  const json::value* integration = member(*receipt, "integration");
  if (integration && !integration->is_object()) integration = nullptr;
  bool delegated = !text_or(member(todo, "assigned_worker")).empty();
  if (const auto* meta = member(todo, "metadata"); meta && meta->is_object()) {
    for (const char* k : {"delegated", "workspacePath", "worktree", "childWorkspace"}) {
      const auto* v = member(*meta, k);
      if (v && !v->is_null() && !(v->is_bool() && !v->get_bool())) delegated = true;
    }
  }
  if (text_or(member(*receipt, "command")).rfind("worker:", 0) == 0) delegated = true;
  if (const auto* notes = member(todo, "notes"); notes && notes->is_array()) {
    for (const auto& n : notes->get_array()) {
      if (!n.is_string()) continue;
      std::string l = lower(std::string(n.get_string()));
      for (const char* word : {"workspace", "worktree", "subagent", "delegat"})
        if (l.find(word) != std::string::npos) delegated = true;
    }
  }
  if (!integration) {
    if (delegated)
      return rt_error("integration_required", "Task '" + title +
                                                  "' was delegated. Done requires "
                                                  "verification.integration in " +
                                                  working_tree + ".");
    return {};
  }
  std::string target = text_or(member(*integration, "targetDirectory"));
  auto ct = target.empty() ? std::nullopt : canonical(target);
  auto cw = canonical(working_tree);
  // Neither side resolving is treated as a mismatch: nothing proves the merge landed.
  bool match = ct && cw && std::filesystem::path(*ct) == std::filesystem::path(*cw);
  if (!match)
    return rt_error("integration_mismatch", "Integration targetDirectory '" + target +
                                                "' does not match working tree '" +
                                                working_tree + "'.");
  if (!is_nonblank_string(member(*integration, "integrationSnippet")))
    return rt_error("integration_mismatch", "Integration proof requires integrationSnippet.");
  return {};
}

// The done rule for an item created straight into "done", with the receipt it came with.
Status check_new_done_item(const json::object& item, const std::optional<json::object>& receipt,
                           const std::string& working_tree) {
  json::value receipt_value = receipt ? json::value(*receipt) : json::value(nullptr);
  return check_done_rule(json::value(item), receipt ? &receipt_value : nullptr, working_tree);
}

Status check_rejected_rule(const json::value& todo, const json::value* record) {
  std::string title = text_or(member(todo, "title"));
  const json::value* rec = record;
  if (!rec) {
    const auto* stored = member(todo, "rejection");
    if (stored && stored->is_object()) rec = stored;
  }
  if (!rec)
    return rt_error("rejection_required",
                    "Moving '" + title + "' to rejected requires an adversarial rejection record.");
  std::set<std::string> distinct;
  if (const auto* a = member(todo, "attempts"); a && a->is_array())
    for (const auto& at : a->get_array())
      if (auto c = as_string(member(at, "challenge")); c && !is_blank(*c)) distinct.insert(trim(*c));
  auto n = static_cast<std::int64_t>(distinct.size());
  auto declared_v = as_i64(member(*rec, "challengeCount"));
  std::int64_t declared = (declared_v && *declared_v >= 0) ? *declared_v : n;
  if (is_true(member(*rec, "finalAbandonment")) || (n >= 4 && declared >= 4)) return {};
  return rt_error("challenge_rule", "Adversarial challenge rule: '" + title + "' has " +
                                        std::to_string(n) +
                                        "/4 distinct challenges. Supply finalAbandonment to "
                                        "abandon earlier.");
}

Result<TodoPlan> plan_todo_transaction(const json::object& state, const std::string& action,
                                       const std::string& working_tree, const json::value& args_in) {
  static const json::value kEmpty = json::object();
  const json::value& args = args_in.is_object() ? args_in : kEmpty;
  std::optional<std::string> goal_id;
  if (const auto* g = member(state, "goal"); g && g->is_object())
    goal_id = as_string(member(*g, "id"));
  static const json::array kNoTodos;
  const auto* todos_v = member(state, "todos");
  const json::array& todos = (todos_v && todos_v->is_array()) ? todos_v->get_array() : kNoTodos;
  std::int64_t now = now_unix_millis();
  std::int64_t next_order = 1;
  {
    std::optional<std::int64_t> max;
    for (const auto& t : todos)
      if (auto o = as_i64(member(t, "order"))) max = max ? std::max(*max, *o) : *o;
    if (max) next_order = *max + 1;
  }
  auto finish = [&](json::array effects, std::string message) -> Result<TodoPlan> {
    TodoPlan plan;
    plan.message = std::move(message);
    if (!effects.empty()) plan.entries.push_back(build_work_transaction(state, std::move(effects), now));
    return plan;
  };
  auto str = [&](const char* key) -> std::optional<std::string> {
    const auto* v = member(args, key);
    return is_nonblank_string(v) ? std::optional<std::string>(std::string(v->get_string()))
                                 : std::nullopt;
  };

  if (action == "add") {
    auto title = str("title");
    if (!title) return invalid("title is required");
    NewTodo t;
    t.goal_id = goal_id;
    t.now = now;
    t.title = *title;
    t.notes = string_list(member(args, "notes")).value_or(json::array());
    if (auto note = str("append_note")) t.notes.push_back(json::value(*note));
    t.lane = str("lane").value_or("todo");
    t.item_id = str("item_id");
    t.worker = str("assigned_worker");
    auto ver = parse_verification_receipt(member(args, "verification"));
    if (!ver) return ver.error();
    auto rej = parse_rejection_record(member(args, "rejection"));
    if (!rej) return rej.error();
    t.verification = *ver;
    t.rejection = *rej;
    t.order = next_order;
    auto item = build_todo_item(t);
    if (!item) return item.error();
    std::string id(item->at("id").get_string());
    for (const auto& existing : todos)
      if (text_or(member(existing, "id")) == id && member(existing, "id")->is_string())
        return rt_error("duplicate_item", "Todo item " + id + " already exists.");
    if (t.lane == "done")
      if (auto s = check_new_done_item(*item, *ver, working_tree); !s) return s.error();
    json::object e = effect("todo_added");
    e["item"] = *item;
    return finish(json::array{std::move(e)},
                  "Todo item created: [" + t.lane + "] " + id + ": " + quoted(&item->at("title")));
  }

  if (action == "batch_add") {
    const auto* items = member(args, "items");
    if (!items || !items->is_array() || items->get_array().empty())
      return invalid("batch_add requires a non-empty items array");
    json::array effects;
    std::string lines;
    std::set<std::string> ids;
    for (const auto& t : todos)
      if (auto id = as_string(member(t, "id"))) ids.insert(*id);
    std::int64_t i = 0;
    for (const auto& el : items->get_array()) {
      const json::value* title = member(el, "title");
      if (!is_nonblank_string(title)) return invalid("title for batch item " + std::to_string(i) + " is required");
      NewTodo t;
      t.goal_id = goal_id;
      t.now = now;
      t.title = std::string(title->get_string());
      t.lane = is_nonblank_string(member(el, "lane")) ? std::string(member(el, "lane")->get_string()) : "todo";
      t.notes = string_list(member(el, "notes")).value_or(json::array());
      if (is_nonblank_string(member(el, "assigned_worker")))
        t.worker = std::string(member(el, "assigned_worker")->get_string());
      auto ver = parse_verification_receipt(member(el, "verification"));
      if (!ver) return ver.error();
      t.verification = *ver;
      if (is_nonblank_string(member(el, "item_id")))
        t.item_id = std::string(member(el, "item_id")->get_string());
      t.order = next_order + i;
      t.offset = i;
      auto item = build_todo_item(t);
      if (!item) return item.error();
      std::string id(item->at("id").get_string());
      if (!ids.insert(id).second) return rt_error("duplicate_item", "Todo item " + id + " already exists.");
      if (t.lane == "done")
        if (auto s = check_new_done_item(*item, *ver, working_tree); !s) return s.error();
      lines += "\n- [" + t.lane + "] #" + id + ": " + quoted(title);
      json::object e = effect("todo_added");
      e["item"] = std::move(*item);
      effects.push_back(std::move(e));
      ++i;
    }
    return finish(std::move(effects), "Batch added " + std::to_string(i) + " todo items:" + lines);
  }

  if (action == "reorder") {
    auto gid = str("goal_id");
    if (!goal_id || !gid || *gid != *goal_id) return invalid("reorder requires the current goal_id");
    auto wanted = string_list(member(args, "item_ids"));
    if (!wanted) return invalid("reorder requires item_ids");
    std::vector<std::string> goal_items;
    for (const auto& t : todos)
      if (text_or(member(t, "goalId")) == *goal_id && member(t, "goalId")->is_string())
        if (auto id = as_string(member(t, "id"))) goal_items.push_back(*id);
    std::set<std::string> seen;
    bool exact = wanted->size() == goal_items.size();
    for (const auto& w : *wanted)
      if (!seen.insert(std::string(w.get_string())).second) exact = false;
    for (const auto& g : goal_items)
      if (!seen.count(g)) exact = false;
    if (!exact) return invalid("reorder requires an exact unique permutation of the goal's items");
    json::array effects;
    std::int64_t p = 0;
    for (const auto& w : *wanted) {
      json::object e = effect("todo_updated");
      e["itemId"] = w;
      json::object u;
      u["order"] = p++;
      e["update"] = std::move(u);
      effects.push_back(std::move(e));
    }
    return finish(std::move(effects), "Task order updated.");
  }

  // Item actions.
  auto item_id = str("item_id");
  if (!item_id) return invalid("item_id for " + action + " is required");
  const json::value* todo = nullptr;
  for (const auto& t : todos)
    if (const auto* id = member(t, "id"); id && id->is_string() && id->get_string() == *item_id) {
      todo = &t;
      break;
    }
  if (!todo) return rt_error("not_found", "Todo item " + *item_id + " not found.");
  if (action != "assign_goal") {
    const auto* g = member(*todo, "goalId");
    if (!goal_id || !g || !g->is_string() || g->get_string() != *goal_id)
      return rt_error("goal_membership", "Task " + *item_id +
                                             " has unresolved or different goal membership; use "
                                             "assign_goal with the current goal_id");
  }

  if (action == "move") {
    auto lane = str("lane");
    if (!lane) return invalid("target lane is required");
    if (!is_lane(*lane)) return invalid("unknown lane " + *lane);
    auto ver = parse_verification_receipt(member(args, "verification"));
    if (!ver) return ver.error();
    auto rej = parse_rejection_record(member(args, "rejection"));
    if (!rej) return rej.error();
    json::value ver_v = ver->has_value() ? json::value(**ver) : json::value(nullptr);
    json::value rej_v = rej->has_value() ? json::value(**rej) : json::value(nullptr);
    if (*lane == "rejected")
      if (auto s = check_rejected_rule(*todo, rej->has_value() ? &rej_v : nullptr); !s) return s.error();
    if (*lane == "done")
      if (auto s = check_done_rule(*todo, ver->has_value() ? &ver_v : nullptr, working_tree); !s)
        return s.error();
    json::object e = effect("todo_moved");
    e["itemId"] = *item_id;
    const auto* from = member(*todo, "lane");
    e["fromLane"] = from ? *from : json::value(nullptr);
    e["toLane"] = *lane;
    if (ver->has_value()) e["verification"] = ver_v;
    if (rej->has_value()) e["rejection"] = rej_v;
    return finish(json::array{std::move(e)}, "Todo item " + *item_id + " moved from '" +
                                                 text_or(from) + "' to '" + *lane + "'.");
  }

  if (action == "update") {
    json::object update;
    if (auto title = str("title")) update["title"] = *title;
    auto lane = str("lane");
    if (lane) {
      if (!is_lane(*lane)) return invalid("unknown lane " + *lane);
      update["lane"] = *lane;
    }
    if (const auto* w = member(args, "assigned_worker"); w && !w->is_null()) update["assigned_worker"] = *w;
    const auto* notes_arg = member(args, "notes");
    auto append = str("append_note");
    if ((notes_arg && !notes_arg->is_null()) || append) {
      json::array notes;
      if (auto l = string_list(notes_arg)) {
        notes = *l;
      } else if (auto cur = string_list(member(*todo, "notes"))) {
        notes = *cur;
      }
      if (append) notes.push_back(json::value(*append));
      update["notes"] = std::move(notes);
    }
    auto ver = parse_verification_receipt(member(args, "verification"));
    if (!ver) return ver.error();
    auto rej = parse_rejection_record(member(args, "rejection"));
    if (!rej) return rej.error();
    json::value ver_v = ver->has_value() ? json::value(**ver) : json::value(nullptr);
    json::value rej_v = rej->has_value() ? json::value(**rej) : json::value(nullptr);
    if (ver->has_value()) update["verification"] = ver_v;
    if (rej->has_value()) update["rejection"] = rej_v;
    if (lane && *lane != text_or(member(*todo, "lane"))) {
      if (*lane == "done")
        if (auto s = check_done_rule(*todo, ver->has_value() ? &ver_v : nullptr, working_tree); !s)
          return s.error();
      if (*lane == "rejected")
        if (auto s = check_rejected_rule(*todo, rej->has_value() ? &rej_v : nullptr); !s)
          return s.error();
    }
    if (update.empty()) return finish({}, "Todo item " + *item_id + " unchanged.");
    json::object e = effect("todo_updated");
    e["itemId"] = *item_id;
    e["update"] = std::move(update);
    return finish(json::array{std::move(e)}, "Todo item " + *item_id + " updated.");
  }

  if (action == "delete") {
    json::object e = effect("todo_deleted");
    e["itemId"] = *item_id;
    return finish(json::array{std::move(e)}, "Todo item " + *item_id + " deleted.");
  }

  if (action == "challenge") {
    auto challenge = str("challenge");
    if (!challenge) return invalid("challenge description is required");
    json::object attempt;
    attempt["challenge"] = *challenge;
    attempt["failureReason"] = str("challenge_failure_reason").value_or("Attempt failed");
    attempt["evidence"] = string_list(member(args, "challenge_evidence")).value_or(json::array());
    attempt["attemptedAt"] = now;
    json::array attempts;
    if (const auto* a = member(*todo, "attempts"); a && a->is_array()) attempts = a->get_array();
    json::value failure = attempt["failureReason"];
    attempts.push_back(std::move(attempt));
    json::array evidence;
    for (const auto& a : attempts)
      if (const auto* ev = member(a, "evidence"); ev && ev->is_array())
        for (const auto& x : ev->get_array()) evidence.push_back(x);
    json::object rejection;
    const auto* title = member(*todo, "title");
    rejection["hypothesis"] = title ? *title : json::value(nullptr);
    rejection["failureReason"] = failure;
    rejection["evidence"] = std::move(evidence);
    rejection["challengeCount"] = static_cast<std::int64_t>(attempts.size());
    rejection["challenger"] = "agent";
    rejection["finalAbandonment"] = false;
    std::size_t count = attempts.size();
    json::object update;
    update["attempts"] = std::move(attempts);
    update["rejection"] = std::move(rejection);
    json::object e = effect("todo_updated");
    e["itemId"] = *item_id;
    e["update"] = std::move(update);
    return finish(json::array{std::move(e)},
                  "Adversarial challenge attempt " + std::to_string(count) + " logged for " +
                      *item_id + ": " + compact(json::value(*challenge)) +
                      " (minimum 4 challenges before final rejection).");
  }

  if (action == "assign_goal") {
    auto gid = str("goal_id");
    if (!goal_id || !gid || *gid != *goal_id) return invalid("assign_goal requires the current goal_id");
    json::object e = effect("todo_updated");
    e["itemId"] = *item_id;
    json::object u;
    u["goalId"] = *goal_id;
    e["update"] = std::move(u);
    return finish(json::array{std::move(e)}, "Task goal assigned.");
  }

  return invalid("Unknown action " + action);
}

}  // namespace velinto_rt
