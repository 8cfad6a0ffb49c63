#include "runtime/cli.hpp"

#include <cstdio>
#include <map>
#include <set>

#include "runtime/inbox.hpp"
#include "runtime/paths.hpp"
#include "runtime/registry.hpp"
#include "runtime/sessions.hpp"
#include "runtime/slugs.hpp"
#include "runtime/thread_ops.hpp"
#include "runtime/util.hpp"
#include "runtime/work_commands.hpp"
#include "runtime/work_ledger.hpp"

#include "runtime/harness_install.hpp"
#include "runtime/personas.hpp"
#include "runtime/socket_server.hpp"
#include "runtime/transcript.hpp"

namespace velinto_rt {

json::object rt_build_json_object(const RtError& e) {
  json::object err;
  err["code"] = e.code;
  err["message"] = e.message;
  json::object doc;
  doc["ok"] = false;
  doc["error"] = std::move(err);
  return doc;
}

int print_command_result(const Result<json::value>& outcome) {
  json::value doc;
  if (!outcome) {
    doc = rt_build_json_object(outcome.error());
  } else if (outcome->is_object() && !member(*outcome, "ok")) {
    json::object o;
    o["ok"] = true;
    for (const auto& kv : outcome->get_object()) o.emplace(kv.key(), kv.value());
    doc = std::move(o);
  } else {
    doc = *outcome;
  }
  std::string line = compact(doc) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return outcome ? 0 : 1;
}

namespace {

// Positional arguments and "--name value" options; flags take no value.
struct Args {
  std::vector<std::string> pos;
  std::map<std::string, std::string> opt;
  std::set<std::string> flags;

  std::optional<std::string> get(const std::string& name) const {
    auto it = opt.find(name);
    if (it == opt.end()) return std::nullopt;
    return it->second;
  }
  bool has(const std::string& flag) const { return flags.count(flag) != 0; }
};

const std::set<std::string> kFlags = {"ensure", "if-empty", "await-result", "online-only", "render"};

Result<Args> parse_args(const std::vector<std::string>& in, std::size_t from) {
  Args a;
  for (std::size_t i = from; i < in.size(); ++i) {
    const std::string& s = in[i];
    if (s.rfind("--", 0) == 0 && s.size() > 2) {
      std::string name = s.substr(2);
      if (auto eq = name.find('='); eq != std::string::npos) {
        a.opt[name.substr(0, eq)] = name.substr(eq + 1);
      } else if (kFlags.count(name)) {
        a.flags.insert(name);
      } else {
        if (i + 1 >= in.size()) return rt_error("usage", "--" + name + " needs a value");
        a.opt[name] = in[++i];
      }
    } else {
      a.pos.push_back(s);
    }
  }
  return a;
}

Result<std::string> required(const Args& a, std::size_t index, const std::string& name) {
  if (index >= a.pos.size()) return rt_error("usage", name + " is required");
  return a.pos[index];
}

Result<std::string> required_opt(const Args& a, const std::string& name) {
  auto v = a.get(name);
  if (!v) return rt_error("usage", "--" + name + " is required");
  return *v;
}

Result<std::optional<std::int64_t>> epoch_opt(const Args& a, const std::string& name) {
  auto v = a.get(name);
  if (!v) return std::optional<std::int64_t>{};
  try {
    std::size_t used = 0;
    long long n = std::stoll(*v, &used);
    if (used != v->size() || n < 0) throw std::invalid_argument("epoch");
    return std::optional<std::int64_t>(n);
  } catch (...) {
    return rt_error("usage", "--" + name + " must be a non-negative integer");
  }
}

Status require_active_lease(const BackendBinding& b) {
  if (b.lease_active) return {};
  return rt_error("lease_superseded",
                  "Thread @" + b.record.slug + " moved to " + b.record.lease.harness + " (lease_epoch " +
                      std::to_string(b.record.lease_epoch) +
                      "). This session is read-only for work and mail. Ask the owner, then "
                      "thread_reclaim to continue here or thread_fork to start a separate thread.");
}

Result<json::value> binding_json(const Result<BackendBinding>& b) {
  if (!b) return b.error();
  return json::value(thread_record_to_json(*b));
}

Result<json::value> thread_verb(const Args& a) {
  auto verb = required(a, 0, "thread verb");
  if (!verb) return verb.error();
  const std::string& v = *verb;
  if (v == "show") {
    auto ref = required(a, 1, "thread");
    if (!ref) return ref.error();
    return binding_json(show_thread(*ref));
  }
  if (v == "derive") {
    auto key = required(a, 1, "thread key");
    if (!key) return key.error();
    json::array list;
    for (auto& c : derive_slug_candidates(*key, a.get("role"))) list.push_back(json::value(c));
    json::object out;
    out["candidates"] = std::move(list);
    return json::value(std::move(out));
  }
  if (v == "rename") {
    auto ref = required(a, 1, "thread");
    if (!ref) return ref.error();
    std::string name;
    for (std::size_t i = 2; i < a.pos.size(); ++i) name += (i > 2 ? " " : "") + a.pos[i];
    return binding_json(rename_thread(*ref, name, a.has("if-empty")));
  }
  if (v == "undo") {
    auto ref = required(a, 1, "thread");
    if (!ref) return ref.error();
    auto epoch = epoch_opt(a, "epoch");
    if (!epoch) return epoch.error();
    if (!*epoch) return rt_error("usage", "--epoch is required");
    return binding_json(undo_thread(*ref, **epoch));
  }
  if (v == "prune") {
    auto n = prune_scratch_sessions();
    if (!n) return n.error();
    json::object out;
    out["removed"] = static_cast<std::int64_t>(*n);
    return json::value(std::move(out));
  }
  auto harness = required_opt(a, "harness");
  if (!harness) return harness.error();
  auto session = required_opt(a, "session");
  if (!session) return session.error();
  if (v == "resolve") {
    if (a.has("ensure"))
      return binding_json(ensure_thread_for_session(*harness, *session,
                                                    a.get("cwd").value_or(current_dir_string()),
                                                    a.get("surface")));
    auto reg = load_thread_registry_default();
    if (!reg) return reg.error();
    auto found = find_thread_for_backend_session(*reg, *harness, *session);
    if (!found) return rt_error("thread_not_found", "session " + *session + " has no thread");
    return binding_json(*found);
  }
  if (v == "bind") {
    auto ref = required(a, 1, "thread");
    if (!ref) return ref.error();
    auto epoch = epoch_opt(a, "expect-epoch");
    if (!epoch) return epoch.error();
    return binding_json(
        bind_thread(*ref, *harness, *session, a.get("surface"), *epoch, a.get("from-harness")));
  }
  if (v == "reclaim") {
    auto epoch = epoch_opt(a, "expect-epoch");
    if (!epoch) return epoch.error();
    return binding_json(reclaim_thread(*harness, *session, *epoch));
  }
  if (v == "fork") {
    auto forked = fork_thread(*harness, *session);
    if (!forked) return forked.error();
    return json::value(thread_record_to_json(forked->binding));
  }
  return rt_error("usage", "unknown thread verb " + v);
}

Result<json::value> as_value(Result<json::object> r) {
  if (!r) return r.error();
  return json::value(std::move(*r));
}

Result<json::value> work_verb(const Args& a) {
  auto verb = required(a, 0, "work verb");
  if (!verb) return verb.error();
  auto ref = required(a, 1, "thread");
  if (!ref) return ref.error();
  auto reg = load_thread_registry_default();
  if (!reg) return reg.error();
  auto rec = registry_resolve_thread(*reg, *ref);
  if (!rec) return rec.error();
  if (!*rec) return rt_error("thread_not_found", "no thread " + *ref);
  const std::string& thread = (*rec)->thread_id;
  std::string cwd = a.get("cwd").value_or((*rec)->cwd);
  const std::string& v = *verb;
  // A caller naming its harness session must still hold the thread's lease to write.
  bool writes = v == "apply" || v == "import" || v == "adopt";
  if (writes && a.get("harness") && a.get("session")) {
    auto binding = find_thread_for_backend_session(*reg, *a.get("harness"), *a.get("session"));
    if (!binding || binding->record.thread_id != thread)
      return rt_error("thread_not_found", "session " + *a.get("session") + " has no thread " + *ref);
    if (auto s = require_active_lease(*binding); !s) return s.error();
  }
  if (v == "get") return as_value(read_thread_work_state(thread));
  if (v == "path") {
    auto p = work_ledger_path(thread);
    if (!p) return p.error();
    json::object out;
    out["path"] = p->string();
    return json::value(std::move(out));
  }
  if (v == "summary") {
    auto state = read_thread_work_state(thread);
    if (!state) return state.error();
    auto text = render_work_view(*state);
    json::object out;
    out["text"] = text ? json::value(*text) : json::value(nullptr);
    return json::value(std::move(out));
  }
  if (v == "export") return as_value(export_thread_work(thread));
  if (v == "projection") {
    auto p = work_ledger_path(thread);
    if (!p) return p.error();
    if (!std::filesystem::exists(*p))
      return rt_error("no_ledger", "thread @" + (*rec)->slug + " has no work ledger yet");
    return as_value(project_work_board(p->string()));
  }
  if (v == "import") {
    auto src = required(a, 2, "session JSONL path");
    if (!src) return src.error();
    return as_value(import_session_work(thread, *src));
  }
  if (v == "adopt") {
    auto src = required(a, 2, "legacy state JSON path");
    if (!src) return src.error();
    auto text = read_text_file(*src);
    if (!text) return text.error();
    auto legacy = parse_json_text(*text);
    if (!legacy) return legacy.error();
    return as_value(adopt_legacy_work(thread, cwd, *legacy));
  }
  if (v == "apply") {
    auto tool = required(a, 2, "tool");
    if (!tool) return tool.error();
    auto text = required(a, 3, "tool arguments JSON");
    if (!text) return text.error();
    auto args = parse_json_text(*text);
    if (!args) return args.error();
    if (*tool == "create_goal") return as_value(update_thread_work_file(thread, cwd, *args));
    if (*tool == "update_goal") return as_value(handle_work_request(thread, cwd, *args));
    if (*tool == "todo_update") return as_value(update_thread_work_action(thread, cwd, *args));
    if (*tool == "get_goal") return as_value(get_goal_view(thread, *args));
    return rt_error("usage", "unknown work tool " + *tool);
  }
  return rt_error("usage", "unknown work verb " + v);
}

// The caller's thread from --thread; a caller that also names its harness session must
// still hold that thread's lease to send or answer mail.
Result<CallingThread> calling_thread(const Args& a, bool writes) {
  auto ref = required_opt(a, "thread");
  if (!ref) return ref.error();
  auto reg = load_thread_registry_default();
  if (!reg) return reg.error();
  auto rec = registry_resolve_thread(*reg, *ref);
  if (!rec) return rec.error();
  if (!*rec) return rt_error("thread_not_found", "no thread " + *ref);
  if (writes && a.get("harness") && a.get("session")) {
    auto binding = find_thread_for_backend_session(*reg, *a.get("harness"), *a.get("session"));
    if (!binding || binding->record.thread_id != (*rec)->thread_id)
      return rt_error("thread_not_found", "session " + *a.get("session") + " has no thread " + *ref);
    if (auto s = require_active_lease(*binding); !s) return s.error();
  }
  return CallingThread{(*rec)->thread_id, (*rec)->slug};
}

Result<json::value> inbox_verb(const Args& a) {
  auto verb = required(a, 0, "inbox verb");
  if (!verb) return verb.error();
  const std::string& v = *verb;
  auto me = calling_thread(a, v == "send" || v == "reply");
  if (!me) return me.error();
  if (v == "send") {
    auto target = required(a, 1, "target");
    if (!target) return target.error();
    auto text = required(a, 2, "message");
    if (!text) return text.error();
    SendOptions o;
    o.purpose = a.get("purpose").value_or("information");
    o.delivery = a.get("delivery").value_or("followUp");
    o.outcome = a.get("outcome");
    o.context = a.get("context");
    o.request_id = a.get("request-id");
    o.await_result = a.has("await-result");
    return as_value(send_thread_message(*me, *target, *text, o));
  }
  if (v == "reply") {
    auto id = required(a, 1, "message id");
    if (!id) return id.error();
    auto text = required(a, 2, "message");
    if (!text) return text.error();
    return as_value(enqueue_inbox_message(*me, *id, *text, a.get("kind")));
  }
  if (v == "drain") {
    int mode = std::atoi(a.get("mode").value_or("0").c_str());
    auto delivered = with_session_inbox_lock(me->thread_id, mode);
    if (!delivered) return delivered.error();
    json::object out;
    json::array list;
    for (auto& m : *delivered) list.push_back(m);
    out["delivered"] = std::move(list);
    auto block = render_incoming_messages(*delivered);
    out["block"] = block ? json::value(*block) : json::value(nullptr);
    return json::value(std::move(out));
  }
  if (v == "list") {
    std::size_t limit = static_cast<std::size_t>(std::atol(a.get("limit").value_or("20").c_str()));
    json::array list;
    for (auto& m : list_inbox_messages(me->thread_id, a.get("message-id"), a.get("request-id"), limit))
      list.push_back(std::move(m));
    json::object out;
    out["slug"] = me->slug;
    out["thread_id"] = me->thread_id;
    out["online"] = session_runtime_alive(me->thread_id);
    out["messages"] = std::move(list);
    return json::value(std::move(out));
  }
  return rt_error("usage", "unknown inbox verb " + v);
}

Result<json::value> sessions_verb(const Args& a) {
  std::size_t limit = static_cast<std::size_t>(std::atol(a.get("limit").value_or("20").c_str()));
  auto list = list_registry_sessions(a.get("query"), a.has("online-only"), limit);
  if (!list) return list.error();
  json::object out;
  out["sessions"] = std::move(*list);
  return json::value(std::move(out));
}

int uninstall_verb(const Args& a) {
  std::string target = a.pos.empty() ? "all" : a.pos[0];
  bool known = target == "all";
  for (const char* h : kHarnessNames) known = known || target == h;
  if (!known) return print_command_result(rt_error("usage", "velinto-rt <install|uninstall|status|sync> [harness|all]"));
  json::array items;
  for (auto& item : harness_install_results(target, "uninstall", default_harness_places()))
    items.push_back(std::move(item));
  return print_command_result(json::value(json::object{{"results", std::move(items)}}));
}

// The verbs: dispatch and the usage text both come from this table.
struct VerbSpec {
  const char* name;
  const char* synopsis;
  int (*run)(const Args&);
};
const VerbSpec kVerbs[] = {
    {"thread", "thread <show|derive|rename|undo|prune|resolve|bind|reclaim|fork> ...",
     [](const Args& a) { return print_command_result(thread_verb(a)); }},
    {"work", "work <get|path|summary|export|projection|import|adopt|apply> ...",
     [](const Args& a) { return print_command_result(work_verb(a)); }},
    {"inbox", "inbox <send|reply|drain|list> ...", [](const Args& a) { return print_command_result(inbox_verb(a)); }},
    {"sessions", "sessions [--query TEXT] [--online-only] [--limit N]",
     [](const Args& a) { return print_command_result(sessions_verb(a)); }},
    {"transcript", "transcript PATH [--after-line N]",
     [](const Args& a) { return print_command_result(transcript_verb(a.pos, a.opt)); }},
    {"personas", "personas ...", [](const Args& a) { return print_command_result(personas_verb(a.pos)); }},
    {"socket", "socket serve PATH", [](const Args& a) { return socket_verb(a.pos); }},
    {"uninstall", "uninstall [harness|all]", uninstall_verb},
};

std::string usage_text() {
  std::string text = "Usage:\n";
  for (const auto& v : kVerbs) text += std::string("  velinto-rt ") + v.synopsis + "\n";
  text += "Each verb prints one JSON document on standard output; the exit status is 0, or 1 for a failure.\n";
  return text;
}

}  // namespace

int run_cli(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return print_command_result(rt_error(
        "usage", "velinto-rt <thread|work|inbox|sessions|transcript|personas|socket> ..."));
  }
  const std::string& verb = argv[0];
  if (verb == "--help" || verb == "-h") {
    std::fputs(usage_text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  auto args = parse_args(argv, 1);
  if (!args) return print_command_result(args.error());
  try {
    for (const auto& v : kVerbs)
      if (verb == v.name) return v.run(*args);
  } catch (const std::exception& e) {
    return print_command_result(rt_error("internal", e.what()));
  }
  return print_command_result(rt_error("usage", "unknown verb " + verb));
}

}  // namespace velinto_rt
