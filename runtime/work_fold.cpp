#include "runtime/work_fold.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/json_util.hpp"
#include "runtime/util.hpp"

#ifdef VELINTO_RT_HAVE_KESTRUMCORE
extern "C" {
char* kc_work_reduce_session_json(const char* jsonl_path);
void kc_free(char* result);
}
#endif

namespace velinto_rt {

#ifdef VELINTO_RT_HAVE_KESTRUMCORE

char* work_reduce_session_json(const char* jsonl_path) { return kc_work_reduce_session_json(jsonl_path); }
void work_reduce_free(char* text) { kc_free(text); }
bool work_fold_is_native() { return true; }

#else

// Stand-in fold, kept to the native core's rules for the parts velinto-rt reads:
// branch from the last entry back through parentId, work entries folded root first,
// transactions checked against the running revision, display order, lane counts.
namespace {

struct FoldError {
  std::string code, message;
};

struct Fold {
  std::int64_t revision = 0;
  json::value goal = nullptr;
  std::vector<json::object> todos;
  // id -> position of the first todo with that id; rebuilt when ids move.
  std::unordered_map<std::string, std::size_t> index;
  std::int64_t last_work_at = -1;
  std::int64_t entry_count = 0;
  std::string provenance = "none";
};

bool is_work_type(std::string_view t) {
  return t == "kestrum.work" || t == "kestrum.work.v1" || t == "kestrum.work.v2" ||
         t == "kestrum:work" || t == "kestrum:work:v2";
}

std::optional<double> as_number(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return std::nullopt;
}

std::int64_t round_half_away(double d) {
  return static_cast<std::int64_t>(d >= 0 ? d + 0.5 : d - 0.5);
}

// "YYYY-MM-DDTHH:MM:SS(.fff)Z" to milliseconds since the epoch.
std::optional<std::int64_t> parse_iso_millis(std::string_view s) {
  int y, mo, d, h, mi;
  double sec;
  std::string text(s);
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &y, &mo, &d, &h, &mi, &sec) != 6)
    return std::nullopt;
  // days_from_civil
  y -= mo <= 2;
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  long days = era * 146097 + doe - 719468;
  return static_cast<std::int64_t>(days) * 86400000 + h * 3600000LL + mi * 60000LL +
         static_cast<std::int64_t>(std::llround(sec * 1000));
}

void rebuild_index(Fold& f) {
  f.index.clear();
  for (std::size_t i = 0; i < f.todos.size(); ++i) {
    auto it = f.todos[i].find("id");
    if (it != f.todos[i].end() && it->value().is_string())
      f.index.emplace(std::string(it->value().get_string()), i);
  }
}

json::object* find_todo(Fold& f, std::string_view id) {
  auto it = f.index.find(std::string(id));
  return it == f.index.end() ? nullptr : &f.todos[it->second];
}

void ensure_array(json::object& o, std::string_view key) {
  if (o.find(key) == o.end()) o.emplace(key, json::array());
}

void merge_update(json::object& target, const json::object& update) {
  for (const auto& kv : update) {
    if (kv.value().is_null()) {
      target.erase(kv.key());
    } else {
      put(target, kv.key(), kv.value());
    }
  }
}

void apply_effect(Fold& f, const json::object& ev, std::int64_t time, bool in_tx) {
  std::string kind = text_or(member(ev, "type"));
  if (kind == "goal_created") {
    const auto* g = member(ev, "goal");
    if (g && g->is_object()) {
      json::object goal = g->get_object();
      ensure_array(goal, "holds");
      f.goal = std::move(goal);
    }
  } else if (kind == "goal_updated") {
    const auto* u = member(ev, "update");
    if (f.goal.is_object() && u && u->is_object()) {
      json::object goal = f.goal.get_object();
      merge_update(goal, u->get_object());
      if (is_true(member(ev, "clearTokenBudget"))) goal.erase("tokenBudget");
      ensure_array(goal, "holds");
      put(goal, "updatedAt", time);
      f.goal = std::move(goal);
    }
  } else if (kind == "todo_added") {
    const auto* item = member(ev, "item");
    if (!item || !item->is_object()) return;
    std::string id = text_or(member(*item, "id"));
    if (id.empty()) return;
    json::object todo = item->get_object();
    if (todo.find("goalId") == todo.end()) {
      std::string gid = text_or(member(f.goal, "id"));
      todo["goalId"] = (f.goal.is_object() && !gid.empty()) ? json::value(gid) : json::value(nullptr);
    }
    ensure_array(todo, "notes");
    ensure_array(todo, "subtasks");
    if (todo.find("executionAuthorization") == todo.end()) todo["executionAuthorization"] = "authorized";
    auto created = as_number(member(todo, "createdAt"));
    if (!created || *created < 0) put(todo, "createdAt", time);
    put(todo, "updatedAt", time);
    if (auto* existing = find_todo(f, id)) {
      *existing = std::move(todo);
    } else {
      f.index.emplace(id, f.todos.size());
      f.todos.push_back(std::move(todo));
    }
  } else if (kind == "todo_updated") {
    std::string id = text_or(member(ev, "itemId"));
    const auto* u = member(ev, "update");
    if (id.empty() || !u || !u->is_object()) return;
    json::object* todo = find_todo(f, id);
    if (!todo) return;
    std::string old_lane = text_or(member(*todo, "lane"), "todo");
    const json::value* created = member(*todo, "createdAt");
    json::value created_copy = created ? *created : json::value(time);
    merge_update(*todo, u->get_object());
    if (u->get_object().contains("id")) rebuild_index(f);
    put(*todo, "createdAt", created_copy);
    put(*todo, "updatedAt", time);
    if (in_tx) {
      const json::value& uv = *u;
      if (text_or(member(uv, "completionOrigin")) == "agent" &&
          member(uv, "completionOrigin")->is_string()) {
        todo->erase("humanDisposition");
      } else if (!is_null_or_absent(member(uv, "humanDisposition"))) {
        todo->erase("verification");
        todo->erase("rejection");
      }
      if (auto lane = as_string(member(uv, "lane"));
          lane && *lane != old_lane && *lane != "done" && *lane != "rejected") {
        for (const char* k : {"verification", "rejection", "humanDisposition", "completionOrigin"})
          todo->erase(k);
      }
    }
  } else if (kind == "todo_moved") {
    std::string id = text_or(member(ev, "itemId"));
    std::string lane = text_or(member(ev, "toLane"));
    if (id.empty() || lane.empty()) return;
    json::object* todo = find_todo(f, id);
    if (!todo) return;
    put(*todo, "lane", json::value(lane));
    for (const char* k : {"verification", "rejection"}) {
      const auto* v = member(ev, k);
      if (!is_null_or_absent(v)) {
        put(*todo, k, *v);
      } else {
        todo->erase(k);
      }
    }
    bool terminal = lane == "done" || lane == "rejected";
    if (in_tx || terminal) {
      todo->erase("humanDisposition");
      std::string origin = text_or(member(ev, "completionOrigin"), "agent");
      if (terminal) {
        put(*todo, "completionOrigin", json::value(origin));
      } else {
        todo->erase("completionOrigin");
      }
    }
    put(*todo, "updatedAt", time);
  } else if (kind == "todo_deleted") {
    std::string id = text_or(member(ev, "itemId"));
    if (id.empty()) return;
    std::vector<json::object> kept;
    for (auto& t : f.todos) {
      auto it = t.find("id");
      bool has_id = it != t.end() && it->value().is_string();
      if (has_id && it->value().get_string() != id) kept.push_back(std::move(t));
    }
    f.todos = std::move(kept);
    rebuild_index(f);
  }
}

bool fold_entry(Fold& f, const json::value& entry, FoldError& err) {
  std::string ct = text_or(member(entry, "customType"));
  if (ct == "pi-codex-goal") {
    const auto* g = member(member(entry, "data"), "goal");
    if (g && g->is_object()) f.goal = *g;
    return true;
  }
  const auto* data = member(entry, "data");
  if (!data || !data->is_object()) {
    err = {"invalid_work_entry", "Invalid work entry payload"};
    return false;
  }
  std::int64_t time;
  auto occurred = as_number(member(*data, "occurredAt"));
  if (occurred && *occurred >= 0) {
    time = static_cast<std::int64_t>(*occurred + 0.5);
  } else if (auto ts = as_string(member(entry, "timestamp")); ts && parse_iso_millis(*ts)) {
    time = *parse_iso_millis(*ts);
  } else {
    err = {"invalid_work_entry", "Work entry without a valid time"};
    return false;
  }
  ++f.entry_count;
  if (text_or(member(*data, "type")) == "transaction") {
    const auto* effects = member(*data, "effects");
    if (!effects || !effects->is_array() || effects->get_array().empty()) {
      err = {"invalid_work_entry", "Atomic work transaction without effects"};
      return false;
    }
    const auto* expected = member(*data, "expectedWorkRevision");
    auto n = as_number(expected);
    std::int64_t exp = n ? round_half_away(*n) : -1;
    if (!expected || exp != f.revision) {
      err = {"work_revision_conflict",
             "Work transaction expected revision does not match the reduced state"};
      return false;
    }
    for (const auto& e : effects->get_array())
      if (e.is_object()) apply_effect(f, e.get_object(), time, true);
    auto resulting = as_number(member(*data, "resultingWorkRevision"));
    f.revision = resulting ? round_half_away(*resulting) : f.revision + 1;
  } else {
    ++f.revision;
    apply_effect(f, data->get_object(), time, false);
    if (f.goal.is_object()) {
      put(f.goal.get_object(), "revision", f.revision);
      put(f.goal.get_object(), "updatedAt", time);
    }
  }
  f.last_work_at = std::max(f.last_work_at, time);
  f.provenance = "native";
  return true;
}

std::string error_doc(const std::string& code, const std::string& message) {
  json::object err;
  err["code"] = code;
  err["message"] = message;
  json::object doc;
  doc["ok"] = false;
  doc["error"] = std::move(err);
  return compact(doc);
}

std::string reduce(const char* path, std::int64_t start_us) {
  if (!path || !*path) return error_doc("invalid_input", "jsonl_path is required");
  auto text = read_text_file(path);
  if (!text) return error_doc("file_unreadable", "Session file is not readable: " + std::string(path));

  // Everything of one fold lives in one arena, released at once at the end.
  json::storage_ptr sp = json::make_shared_resource<json::monotonic_resource>();

  // Index: header id, entries by id, the last entry is the leaf.
  std::string session_id;
  std::vector<json::value> entries;
  std::unordered_map<std::string, std::size_t> by_id;
  std::size_t pos = 0;
  std::size_t line_no = 0;
  while (pos < text->size()) {
    std::size_t nl = text->find('\n', pos);
    std::string_view line(text->data() + pos, (nl == std::string::npos ? text->size() : nl) - pos);
    pos = nl == std::string::npos ? text->size() : nl + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank(line)) continue;
    boost::system::error_code ec;
    json::value v = json::parse(line, ec, sp);
    if (ec || !v.is_object())
      return error_doc("invalid_session_record",
                       "Invalid session record at line " + std::to_string(line_no));
    if (text_or(member(v, "type")) == "session") {
      if (session_id.empty()) session_id = text_or(member(v, "id"));
      continue;
    }
    if (auto id = as_string(member(v, "id"))) by_id[*id] = entries.size();
    entries.push_back(std::move(v));
  }

  std::vector<std::size_t> branch;
  if (!entries.empty()) {
    std::size_t at = entries.size() - 1;
    for (std::size_t steps = 0;; ++steps) {
      if (steps > entries.size())
        return error_doc("invalid_session_record", "cycle in session ancestry");
      branch.push_back(at);
      auto parent = as_string(member(entries[at], "parentId"));
      if (!parent) break;
      auto it = by_id.find(*parent);
      if (it == by_id.end()) break;
      at = it->second;
    }
    std::reverse(branch.begin(), branch.end());
  }

  Fold f;
  bool work_seen = false;
  FoldError err;
  for (std::size_t i : branch) {
    const auto& e = entries[i];
    if (text_or(member(e, "type")) != "custom") continue;
    std::string ct = text_or(member(e, "customType"));
    if (!is_work_type(ct) && ct != "pi-codex-goal") continue;
    if (!fold_entry(f, e, err)) return error_doc(err.code, err.message);
    if (ct != "pi-codex-goal") work_seen = true;
  }
  f.provenance = work_seen ? "native" : (f.goal.is_object() ? "legacy" : "none");
  if (f.goal.is_object()) ensure_array(f.goal.get_object(), "holds");

  // Display order: order number, then id bytes, then fold position.
  std::vector<std::size_t> idx(f.todos.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  auto order_of = [&](std::size_t i) {
    auto n = as_number(member(f.todos[i], "order"));
    return n ? *n : 0.0;
  };
  auto id_of = [&](std::size_t i) {
    auto it = f.todos[i].find("id");
    return (it != f.todos[i].end() && it->value().is_string()) ? std::string(it->value().get_string())
                                                               : std::string();
  };
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    double oa = order_of(a), ob = order_of(b);
    if (oa != ob) return oa < ob;
    return id_of(a) < id_of(b);
  });

  static const char* kLanes[] = {"todo", "in_progress", "test", "done", "rejected"};
  json::array todos(sp);
  json::object lanes(sp);
  for (const char* l : kLanes) lanes[l] = 0;
  std::string goal_id = text_or(member(f.goal, "id"));
  json::value runnable = nullptr;
  std::int64_t runnable_count = 0;
  std::string terminal;
  bool first_terminal = true;
  std::int64_t now = now_unix_millis();
  for (std::size_t i : idx) {
    json::value t(std::move(f.todos[i]));
    std::string lane = text_or(member(t, "lane"), "todo");
    auto li = lanes.find(lane);
    if (li != lanes.end()) li->value() = li->value().get_int64() + 1;
    if (lane == "done" || lane == "rejected") {
      terminal += (first_terminal ? "" : ",") + text_or(member(t, "id"));
      first_terminal = false;
    }
    bool ok = text_or(member(t, "executionAuthorization"), "authorized") != "pending" &&
              f.goal.is_object() && !goal_id.empty() && text_or(member(t, "goalId")) == goal_id &&
              (lane == "todo" || lane == "in_progress" || lane == "test");
    if (ok) {
      const auto* timing = member(t, "timing");
      if (timing && timing->is_object()) {
        std::string k = text_or(member(*timing, "kind"), "ready");
        auto nb = as_number(member(*timing, "notBefore"));
        ok = k == "ready" || (k == "time" && nb && now >= round_half_away(*nb));
      }
    }
    if (ok) {
      if (runnable.is_null()) runnable = t;
      ++runnable_count;
    }
    todos.push_back(std::move(t));
  }
  auto lane_n = [&](const char* l) { return std::to_string(lanes[l].get_int64()); };
  std::string signature =
      "v2:rev=" + std::to_string(f.revision) + ":goal=" + (goal_id.empty() ? "-" : goal_id) + ":" +
      (f.goal.is_object() ? text_or(member(f.goal, "status"), "active") : "-") +
      ":todo=" + lane_n("todo") + ",in_progress=" + lane_n("in_progress") + ",test=" +
      lane_n("test") + ",done=" + lane_n("done") + ",rejected=" + lane_n("rejected") +
      ":terminal=" + terminal + ":last=" + std::to_string(f.last_work_at);

  json::object doc(sp);
  doc["ok"] = true;
  doc["schemaVersion"] = 1;
  doc["customType"] = "kestrum.work.v2";
  doc["work_revision"] = f.revision;
  doc["provenance"] = f.provenance;
  doc["goal"] = std::move(f.goal);
  doc["todos"] = std::move(todos);
  doc["lanes"] = std::move(lanes);
  doc["runnable_todo"] = std::move(runnable);
  doc["runnable_count"] = runnable_count;
  doc["code_progress_signature"] = signature;
  doc["last_work_at"] = f.last_work_at < 0 ? json::value(nullptr) : json::value(f.last_work_at);
  doc["entry_count"] = f.entry_count;
  doc["sessionId"] = session_id;
  std::string leaf = entries.empty() ? "" : text_or(member(entries.back(), "id"));
  doc["leafId"] = leaf.empty() ? json::value(nullptr) : json::value(leaf);
  auto end_us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  doc["elapsedMicros"] = end_us - start_us;
  return compact(doc);
}

}  // namespace

char* work_reduce_session_json(const char* jsonl_path) {
  auto start = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
  std::string out = reduce(jsonl_path, start);
  char* buf = static_cast<char*>(std::malloc(out.size() + 1));
  if (!buf) return nullptr;
  std::memcpy(buf, out.c_str(), out.size() + 1);
  return buf;
}

void work_reduce_free(char* text) { std::free(text); }
bool work_fold_is_native() { return false; }

#endif

}  // namespace velinto_rt
