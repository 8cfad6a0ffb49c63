#include "runtime/work_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <unordered_map>

#include "runtime/lock.hpp"
#include "runtime/paths.hpp"
#include "runtime/util.hpp"
#include "runtime/work_ledger.hpp"

namespace velinto_rt {

namespace {

json::value or_null(const json::value* v) { return v ? *v : json::value(nullptr); }

// Steps shared by every writer: private work folder, ledger lock, one step under it.
template <typename Step>
auto locked_ledger(const std::string& thread_id, Step&& step)
    -> decltype(step(std::declval<const std::filesystem::path&>())) {
  auto path = work_ledger_path(thread_id);
  if (!path) return path.error();
  if (auto s = ensure_private_dir(work_dir()); !s) return s.error();
  return with_lock_file(*path, [&]() { return step(*path); });
}

}  // namespace

Result<json::object> read_thread_work_state(const std::string& thread_id) {
  auto path = work_ledger_path(thread_id);
  if (!path) return path.error();
  return load_session_work_state(*path);
}

Result<json::object> update_thread_work_file(const std::string& thread_id, const std::string& cwd,
                                             const json::value& args) {
  const auto* objective = member(args, "objective");
  if (!is_nonblank_string(objective)) return rt_error("invalid_params", "objective is required");
  std::string text(objective->get_string());
  auto created = locked_ledger(thread_id, [&](const std::filesystem::path& p) {
    return create_work_goal(p, args, text, thread_id, cwd);
  });
  if (!created) return created.error();
  json::object reply;
  reply["goal"] = or_null(member(created->state, "goal"));
  reply["work_revision"] = or_null(member(created->state, "work_revision"));
  reply["message"] = "Goal created: " + created->goal_id + "\nObjective: " + text + "\nStatus: active";
  return reply;
}

Result<json::object> handle_work_request(const std::string& thread_id, const std::string& cwd,
                                         const json::value& args) {
  auto updated = locked_ledger(thread_id, [&](const std::filesystem::path& p) {
    return apply_work_update(p, args, thread_id, cwd);
  });
  if (!updated) return updated.error();
  if (updated->finished) return *updated->finished;
  const auto* goal = member(updated->state, "goal");
  json::object reply;
  reply["revision"] = or_null(member(goal, "revision"));
  reply["goal"] = or_null(goal);
  reply["work_revision"] = or_null(member(updated->state, "work_revision"));
  reply["message"] = "Goal updated (revision: " + compact(or_null(member(goal, "revision"))) +
                     "). Status: " + compact(or_null(member(goal, "status")));
  return reply;
}

Result<json::object> update_thread_work_action(const std::string& thread_id,
                                               const std::string& cwd, const json::value& args) {
  const auto* action = member(args, "action");
  if (!is_nonblank_string(action)) return rt_error("invalid_params", "action is required");
  std::string name(action->get_string());
  auto done = locked_ledger(thread_id, [&](const std::filesystem::path& p) {
    return append_work_transaction(p, name, cwd, args, thread_id);
  });
  if (!done) return done.error();
  json::object reply;
  reply["message"] = done->message;
  reply["work_revision"] = or_null(member(done->state, "work_revision"));
  reply["lanes"] = or_null(member(done->state, "lanes"));
  return reply;
}

Result<json::object> get_goal_view(const std::string& thread_id, const json::value& args) {
  auto state = read_thread_work_state(thread_id);
  if (!state) return state.error();
  const auto* goal = member(*state, "goal");
  if (goal && !goal->is_object()) goal = nullptr;
  if (const auto* gid = member(args, "goal_id"); is_nonblank_string(gid)) {
    const auto* id = member(goal, "id");
    if (!goal || !id || !id->is_string() || id->get_string() != gid->get_string())
      return rt_error("goal_mismatch", "Requested goal " + std::string(gid->get_string()) +
                                           " is not this thread's active goal");
  }
  json::object view;
  view["tool_contract"] = "kestrum.work.nullable.v1";
  view["work_revision"] = or_null(member(*state, "work_revision"));
  if (!goal) {
    view["goal"] = nullptr;
    view["message"] = "No active goal set for this thread. Use create_goal to define the practical result.";
    return view;
  }
  bool summary = text_or(member(args, "include")) == "summary";
  json::object g;
  for (const char* k : {"id", "objective", "status", "revision", "criteria", "constraints"})
    g[k] = or_null(member(*goal, k));
  const auto* budget = member(*goal, "tokenBudget");
  g["tokenBudget"] = budget ? *budget : json::value("unlimited");
  for (const char* k : {"tokensUsed", "notes", "holds"}) g[k] = or_null(member(*goal, k));
  json::array active, tests, rows;
  if (const auto* todos = member(*state, "todos"); todos && todos->is_array()) {
    std::int64_t index = 0;
    for (const auto& t : todos->get_array()) {
      std::string lane = text_or(member(t, "lane"));
      if (lane == "in_progress") {
        json::object a;
        for (const char* k : {"id", "title", "notes", "subtasks"}) a[k] = or_null(member(t, k));
        active.push_back(std::move(a));
      } else if (lane == "test") {
        json::object a;
        for (const char* k : {"id", "title"}) a[k] = or_null(member(t, k));
        tests.push_back(std::move(a));
      }
      json::object row;
      row["index"] = index++;
      for (const char* k : {"id", "title", "lane", "goalId", "order", "assigned_worker", "notes"})
        row[k] = or_null(member(t, k));
      const auto* ver = member(t, "verification");
      row["verification"] = (ver && ver->is_object()) ? or_null(member(*ver, "method")) : json::value(nullptr);
      if (const auto* rej = member(t, "rejection")) {
        json::object r;
        r["reason"] = or_null(member(rej, "failureReason"));
        r["challenges"] = or_null(member(rej, "challengeCount"));
        row["rejection"] = std::move(r);
      } else {
        row["rejection"] = nullptr;
      }
      const auto* attempts = member(t, "attempts");
      row["attempts_count"] = (attempts && attempts->is_array())
                                  ? json::value(static_cast<std::int64_t>(attempts->get_array().size()))
                                  : json::value(nullptr);
      rows.push_back(std::move(row));
    }
  }
  view["goal"] = std::move(g);
  view["lanes"] = or_null(member(*state, "lanes"));
  view["active_todos"] = std::move(active);
  view["test_items"] = std::move(tests);
  view["todos"] = summary ? json::value(nullptr) : json::value(std::move(rows));
  return view;
}

std::optional<std::string> render_work_view(const json::value& state) {
  if (!state.is_object()) return std::nullopt;
  const auto* goal = member(state, "goal");
  if (goal && !goal->is_object()) goal = nullptr;
  json::array todos;
  if (const auto* t = member(state, "todos"); t && t->is_array()) todos = t->get_array();
  if (!goal && todos.empty()) return std::nullopt;
  std::vector<std::string> lines;
  auto joined = [](const json::value* list, std::string_view key = {}) {
    std::string out;
    if (!list || !list->is_array()) return out;
    for (const auto& e : list->get_array()) {
      const json::value* s = key.empty() ? &e : member(e, key);
      if (s && s->is_string()) out += (out.empty() ? "" : "; ") + std::string(s->get_string());
    }
    return out;
  };
  if (goal) {
    lines.push_back("Goal [" + text_or(member(*goal, "status"), "?") + "] (rev " +
                    compact(or_null(member(*goal, "revision"))) + "): " +
                    text_or(member(*goal, "objective")));
    if (auto c = joined(member(*goal, "criteria")); !c.empty()) lines.push_back("Acceptance: " + c);
    if (auto c = joined(member(*goal, "constraints")); !c.empty()) lines.push_back("Constraints: " + c);
    if (auto c = joined(member(*goal, "holds"), "reason"); !c.empty()) lines.push_back("Holds: " + c);
  }
  const auto* lanes = member(state, "lanes");
  std::string counts;
  for (const char* l : {"todo", "in_progress", "test", "done", "rejected"})
    counts += (counts.empty() ? "" : ", ") + std::string(l) + " " + compact(or_null(member(lanes, l)));
  lines.push_back("Lanes: " + counts);
  bool any_progress = false;
  for (const auto& t : todos) {
    if (text_or(member(t, "lane")) == "in_progress") {
      any_progress = true;
      lines.push_back("In progress: " + text_or(member(t, "id")) + ": \"" + text_or(member(t, "title")) + "\"");
    }
  }
  if (!any_progress) {
    for (const auto& t : todos) {
      if (text_or(member(t, "lane")) == "todo") {
        lines.push_back("Nothing in_progress. Next in todo: " + text_or(member(t, "id")) + ": \"" +
                        text_or(member(t, "title")) + "\"");
        break;
      }
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

Result<json::array> scan_session_work_entries(std::string_view text) {
  json::array records;
  std::unordered_map<std::string, std::size_t> by_id;
  for (std::string_view line : split_lines(text)) {
    if (is_blank(line)) continue;
    auto v = parse_json_text(line);
    if (!v) return v.error();
    if (text_or(member(*v, "type")) == "session" && member(*v, "type")->is_string()) continue;
    if (auto id = as_string(member(*v, "id"))) by_id[*id] = records.size();
    records.push_back(std::move(*v));
  }
  json::array out;
  if (records.empty()) return out;
  std::size_t at = records.size() - 1;
  for (std::size_t steps = 0;; ++steps) {
    if (steps >= records.size()) return rt_error("invalid_session_record", "cycle in session ancestry");
    const auto& r = records[at];
    std::string ct = text_or(member(r, "customType"));
    if (text_or(member(r, "type")) == "custom" &&
        (ct == "kestrum.work.v1" || ct == "kestrum.work.v2" || ct == "kestrum:work:v2" ||
         ct == "kestrum.work" || ct == "kestrum:work"))
      out.push_back(r);
    auto parent = as_string(member(r, "parentId"));
    if (!parent) break;
    auto it = by_id.find(*parent);
    if (it == by_id.end()) break;
    at = it->second;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<json::object> import_session_work(const std::string& thread_id, const std::string& source) {
  auto text = read_text_file(source);
  if (!text) return text.error();
  auto entries = scan_session_work_entries(*text);
  if (!entries) return entries.error();
  auto source_fold = reduce_work_session(source);
  if (!source_fold) return source_fold.error();
  json::value source_cwd = nullptr;
  {
    std::string first = text->substr(0, text->find('\n'));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    if (auto h = parse_json_text(first); h && h->is_object())
      if (const auto* c = member(*h, "cwd")) source_cwd = *c;
  }
  auto path = work_ledger_path(thread_id);
  if (!path) return path.error();
  if (entries->empty()) {
    json::object reply;
    reply["imported"] = 0;
    reply["unchanged"] = true;
    reply["path"] = path->string();
    return reply;
  }
  return locked_ledger(thread_id, [&](const std::filesystem::path& ledger) -> Result<json::object> {
    json::object header;
    header["type"] = "session";
    header["version"] = 3;
    header["id"] = thread_id;
    header["timestamp"] = rt_now_timestamp();
    header["cwd"] = source_cwd;
    header["ledger"] = "kestrum.work.thread.v1";
    header["importedFrom"] = source;
    std::string out = compact(header) + "\n";
    json::value prev = nullptr;
    for (const auto& e : *entries) {
      json::object copy = e.get_object();
      put(copy, "parentId", prev);
      prev = or_null(member(copy, "id"));
      if (!prev.is_string()) prev = nullptr;
      out += compact(copy) + "\n";
    }
    std::string name = ledger.filename().string();
    name = name.substr(0, name.size() - 6) + ".import." + random_hex_id() + ".jsonl";
    auto tmp = ledger.parent_path() / name;
    if (auto s = write_file_atomic(tmp, out); !s) return s.error();
    auto fold = reduce_work_session(tmp.string());
    auto same = [&](const json::value* a, const json::value* b) {
      return (a ? *a : json::value(nullptr)) == (b ? *b : json::value(nullptr));
    };
    bool ok = fold.ok();
    if (ok) {
      const json::object& s = *source_fold;
      const json::object& t = *fold;
      const auto* st = member(s, "todos");
      const auto* tt = member(t, "todos");
      bool todos_ok = (st && st->is_array() && tt && tt->is_array())
                          ? st->get_array().size() == tt->get_array().size()
                          : !(st && st->is_array()) && !(tt && tt->is_array());
      ok = same(member(s, "work_revision"), member(t, "work_revision")) &&
           same(member(member(s, "goal"), "id"), member(member(t, "goal"), "id")) && todos_ok;
    }
    if (!ok) {
      ::unlink(tmp.c_str());
      return rt_error("import_mismatch", "ledger fold differs from " + source + "; ledger unchanged");
    }
    if (::rename(tmp.c_str(), ledger.c_str()) != 0) {
      RtError e = io_error(errno);
      ::unlink(tmp.c_str());
      return e;
    }
    sync_parent_dir(ledger);
    json::object reply;
    reply["imported"] = static_cast<std::int64_t>(entries->size());
    reply["work_revision"] = or_null(member(*source_fold, "work_revision"));
    reply["lanes"] = or_null(member(*source_fold, "lanes"));
    reply["path"] = ledger.string();
    return reply;
  });
}

Result<json::object> export_thread_work(const std::string& thread_id) {
  auto path = work_ledger_path(thread_id);
  if (!path) return path.error();
  auto text = read_text_file(*path);
  json::object reply;
  if (!text) {
    reply["entries"] = json::array();
    return reply;
  }
  auto entries = scan_session_work_entries(*text);
  if (!entries) return entries.error();
  auto state = load_session_work_state(*path);
  if (!state) return state.error();
  reply["entries"] = std::move(*entries);
  reply["state"] = std::move(*state);
  return reply;
}

Result<json::object> adopt_legacy_work(const std::string& thread_id, const std::string& cwd,
                                       const json::value& legacy) {
  std::optional<json::object> goal;
  if (const auto* g = member(legacy, "goal"); g && g->is_object()) goal = g->get_object();
  json::array todos;
  if (const auto* t = member(legacy, "todos"); t && t->is_array()) todos = t->get_array();
  auto adopted = locked_ledger(thread_id, [&](const std::filesystem::path& p) {
    return adopt_legacy_work_effects(p, goal, todos, thread_id, cwd);
  });
  if (!adopted) return adopted.error();
  json::object reply;
  reply["adopted_effects"] = adopted->count;
  reply["work_revision"] = or_null(member(adopted->state, "work_revision"));
  reply["lanes"] = or_null(member(adopted->state, "lanes"));
  reply["goal"] = or_null(member(member(adopted->state, "goal"), "objective"));
  return reply;
}

}  // namespace velinto_rt
