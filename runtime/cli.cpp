#include "runtime/cli.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>

#include "runtime/entry.hpp"
#include "runtime/inbox.hpp"
#include "runtime/paths.hpp"
#include "runtime/session_outline.hpp"
#include "runtime/sessions.hpp"
#include "runtime/shell_guard.hpp"
#include "runtime/slugs.hpp"
#include "runtime/socket_server.hpp"
#include "runtime/thread_ops.hpp"
#include "runtime/util.hpp"
#include "runtime/work_commands.hpp"
#include "runtime/work_ledger.hpp"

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

Result<ThreadRecord> resolve_thread_ref(const std::string& reference) {
  auto reg = load_thread_registry_default();
  if (!reg) return reg.error();
  auto rec = registry_resolve_thread(*reg, reference);
  if (!rec) return rec.error();
  if (!*rec) return rt_error("thread_not_found", "no thread " + reference);
  return **rec;
}

namespace {

json::value opt_text(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }

}  // namespace

json::object thread_view_json(const ThreadRecord& r) {
  json::object o;
  o["thread_id"] = r.thread_id;
  o["slug"] = r.slug;
  o["title"] = opt_text(r.name);
  o["role"] = opt_text(r.role);
  o["cwd"] = r.cwd;
  o["lease_epoch"] = r.lease_epoch;
  json::object lease;
  lease["harness"] = r.lease.harness;
  lease["session_id"] = r.lease.session_id;
  lease["surface_id"] = opt_text(r.lease.surface_id);
  lease["acquired_at"] = opt_text(r.lease.acquired_at);
  o["lease"] = std::move(lease);
  if (r.previous) {
    json::object prev;
    prev["harness"] = r.previous->harness;
    prev["session_id"] = r.previous->session_id;
    prev["surface_id"] = opt_text(r.previous->surface_id);
    o["previous"] = std::move(prev);
  } else {
    o["previous"] = nullptr;
  }
  o["forked_from"] = opt_text(r.forked_from);
  return o;
}

namespace {

using Outcome = Result<json::value>;

Outcome as_value(Result<json::object> r) {
  if (!r) return r.error();
  return json::value(std::move(*r));
}

Outcome binding_json(const Result<BackendBinding>& b) {
  if (!b) return b.error();
  return json::value(thread_record_to_json(*b));
}

Outcome view_json(const Result<BackendBinding>& b) {
  if (!b) return b.error();
  return json::value(thread_view_json(b->record));
}

// The positional words from `from` on, joined with one space.
std::string words_from(const CliArgs& a, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < a.positionals.size(); ++i) {
    if (i > from) out += ' ';
    out += a.positionals[i];
  }
  return out;
}

// An unsigned decimal count with an optional "+"; anything else gives the fallback.
std::size_t count_or(const std::optional<std::string>& value, std::size_t fallback) {
  if (!value) return fallback;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || ptr != end) return fallback;
  return static_cast<std::size_t>(n);
}

// A signed 32-bit process id; a value that does not read counts as absent.
std::optional<std::int32_t> pid_option(const CliArgs& a) {
  auto value = a.opt_value("pid");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  std::int32_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || ptr != end || (plus && text.front() == '-')) return std::nullopt;
  return n;
}

// The last occurrence of --limit, with or without a value (inbox sessions reads it so).
std::optional<std::string> last_limit_occurrence(const CliArgs& a) {
  for (auto it = a.options.rbegin(); it != a.options.rend(); ++it)
    if (it->first == "limit") return it->second;
  return std::nullopt;
}

Result<std::string> harness_opt(const CliArgs& a) { return a.required_opt("harness"); }

Outcome thread_verb(const CliArgs& a) {
  auto verb = a.positional_arg(1, "thread verb");
  if (!verb) return verb.error();
  const std::string& v = *verb;
  if (v == "show") {
    auto ref = a.positional_arg(2, "thread");
    if (!ref) return ref.error();
    auto rec = resolve_thread_ref(*ref);
    if (!rec) return rec.error();
    return json::value(thread_view_json(*rec));
  }
  if (v == "bind") {
    auto ref = a.positional_arg(2, "thread");
    if (!ref) return ref.error();
    auto harness = harness_opt(a);
    if (!harness) return harness.error();
    auto session = a.required_opt("session");
    if (!session) return session.error();
    auto epoch = a.int_opt("expect-epoch");
    if (!epoch) return epoch.error();
    return binding_json(bind_thread(*ref, *harness, *session, a.opt_value("surface"), *epoch,
                                    a.opt_value("from-harness")));
  }
  if (v == "undo") {
    auto epoch = a.int_opt("epoch");
    if (!epoch) return epoch.error();
    if (!*epoch) return rt_error("usage", "--epoch is required");
    auto ref = a.positional_arg(2, "thread");
    if (!ref) return ref.error();
    return view_json(undo_thread(*ref, **epoch));
  }
  if (v == "fork") {
    auto harness = harness_opt(a);
    if (!harness) return harness.error();
    auto session = a.required_opt("session");
    if (!session) return session.error();
    auto forked = fork_thread(*harness, *session);
    if (!forked) return forked.error();
    return json::value(thread_record_to_json(forked->binding));
  }
  if (v == "derive") {
    auto key = a.positional_arg(2, "session key");
    if (!key) return key.error();
    json::array list;
    for (auto& c : derive_slug_candidates(*key, a.opt_value("role"))) list.push_back(json::value(c));
    return json::value(json::object{{"candidates", std::move(list)}});
  }
  if (v == "rename") {
    auto ref = a.positional_arg(2, "thread");
    if (!ref) return ref.error();
    return view_json(rename_thread(*ref, words_from(a, 3), a.has_opt("if-empty")));
  }
  if (v == "resolve") {
    auto harness = harness_opt(a);
    if (!harness) return harness.error();
    auto session = a.required_opt("session");
    if (!session) return session.error();
    if (a.has_opt("ensure"))
      return binding_json(ensure_thread_for_session(*harness, *session,
                                                    a.opt_value("cwd").value_or(current_dir_string()),
                                                    a.opt_value("surface")));
    auto reg = load_thread_registry_default();
    if (!reg) return reg.error();
    auto found = find_thread_for_backend_session(*reg, *harness, *session);
    if (!found) return rt_error("thread_not_found", *harness + " session " + *session + " has no thread");
    return binding_json(*found);
  }
  if (v == "reclaim") {
    auto harness = harness_opt(a);
    if (!harness) return harness.error();
    auto session = a.required_opt("session");
    if (!session) return session.error();
    auto epoch = a.int_opt("expect-epoch");
    if (!epoch) return epoch.error();
    return binding_json(reclaim_thread(*harness, *session, *epoch));
  }
  return rt_error("usage", "unknown thread verb " + v);
}

Outcome guard_verb(const CliArgs& a) {
  auto command = a.positional_arg(1, "shell command");
  if (!command) return command.error();
  return json::value(guard_verdict(*command));
}

Outcome outline_verb(const CliArgs& a) {
  json::object q;
  for (auto [opt, key] : {std::pair{"query", "query"}, std::pair{"before-line", "before_line"},
                          std::pair{"limit", "limit"}, std::pair{"format", "format"}, std::pair{"line", "line"}})
    q[key] = opt_text(a.opt_value(opt));
  std::optional<std::string> reference;
  if (a.positionals.size() > 1) reference = a.positionals[1];
  return as_value(build_session_outline(reference, std::nullopt, read_query_tool_args(json::value(q))));
}

Outcome snapshot_verb(const CliArgs& a) {
  auto reg = load_thread_registry_default();
  if (!reg) return reg.error();
  auto harness = a.opt_value("harness");
  auto session = a.opt_value("session");
  if (harness && session) {
    auto found = find_thread_for_backend_session(*reg, *harness, *session);
    if (!found) return rt_error("thread_not_found", *harness + " session " + *session + " has no thread");
    return as_value(take_snapshot(found->record, &*found));
  }
  if (a.positionals.size() < 2) return rt_error("usage", "snapshot <thread> | --harness H --session S");
  auto rec = registry_resolve_thread(*reg, a.positionals[1]);
  if (!rec) return rec.error();
  if (!*rec) return rt_error("thread_not_found", "no thread " + a.positionals[1]);
  return as_value(take_snapshot(**rec, nullptr));
}

Status require_active_lease(const BackendBinding& b) {
  if (b.lease_active) return {};
  return rt_error("lease_superseded",
                  "Thread @" + b.record.slug + " moved to " + b.record.lease.harness + " (lease_epoch " +
                      std::to_string(b.record.lease_epoch) +
                      "). This session is read-only for work and mail. Ask the owner, then "
                      "thread_reclaim to continue here or thread_fork to start a separate thread.");
}

// A caller that also names its harness session must still hold the thread's lease to
// change its work or send its mail.
Status check_caller_lease(const CliArgs& a, const ThreadRecord& thread) {
  auto harness = a.opt_value("harness");
  auto session = a.opt_value("session");
  if (!harness || !session) return {};
  auto reg = load_thread_registry_default();
  if (!reg) return reg.error();
  auto binding = find_thread_for_backend_session(*reg, *harness, *session);
  if (!binding || binding->record.thread_id != thread.thread_id)
    return rt_error("thread_not_found", *harness + " session " + *session + " has no thread @" + thread.slug);
  return require_active_lease(*binding);
}

Outcome work_verb(const CliArgs& a) {
  auto verb = a.positional_arg(1, "work verb");
  if (!verb) return verb.error();
  auto ref = a.positional_arg(2, "thread");
  if (!ref) return ref.error();
  auto rec = resolve_thread_ref(*ref);
  if (!rec) return rec.error();
  const std::string& thread = rec->thread_id;
  const std::string cwd = a.opt_value("cwd").value_or(rec->cwd);
  const std::string& v = *verb;
  if (v == "apply" || v == "import" || v == "adopt")
    if (auto s = check_caller_lease(a, *rec); !s) return s.error();
  if (v == "get") return as_value(read_thread_work_state(thread));
  if (v == "path") {
    auto p = work_ledger_path(thread);
    if (!p) return p.error();
    return json::value(json::object{{"path", p->string()}});
  }
  if (v == "apply") {
    auto tool = a.positional_arg(3, "tool");
    if (!tool) return tool.error();
    auto text = a.positional_arg(4, "tool arguments JSON");
    if (!text) return text.error();
    auto args = parse_json_text(*text);
    if (!args) return args.error();
    if (*tool == "create_goal") return as_value(update_thread_work_file(thread, cwd, *args));
    if (*tool == "update_goal") return as_value(handle_work_request(thread, cwd, *args));
    if (*tool == "todo_update") return as_value(update_thread_work_action(thread, cwd, *args));
    if (*tool == "get_goal") return as_value(get_goal_view(thread, *args));
    return rt_error("usage", "unknown work tool " + *tool);
  }
  if (v == "adopt") {
    auto src = a.positional_arg(3, "legacy state JSON path");
    if (!src) return src.error();
    auto text = read_text_file(*src);
    if (!text) return text.error();
    auto legacy = parse_json_text(*text);
    if (!legacy) return legacy.error();
    return as_value(adopt_legacy_work(thread, cwd, *legacy));
  }
  if (v == "import") {
    auto src = a.positional_arg(3, "session JSONL path");
    if (!src) return src.error();
    return as_value(import_session_work(thread, *src));
  }
  if (v == "export") return as_value(export_thread_work(thread));
  if (v == "summary") {
    auto state = read_thread_work_state(thread);
    if (!state) return state.error();
    auto text = render_work_view(json::value(*state));
    return json::value(json::object{{"text", opt_text(text)}});
  }
  if (v == "projection") {
    auto p = work_ledger_path(thread);
    struct stat st {};
    if (!p || ::stat(p->c_str(), &st) != 0)
      return rt_error("no_ledger", "thread @" + rec->slug + " has no work ledger yet");
    return as_value(project_work_board(p->string()));
  }
  return rt_error("usage", "unknown work verb " + v);
}

Result<ThreadRecord> from_thread(const CliArgs& a) {
  auto from = a.opt_value("from");
  if (!from) return rt_error("usage", "--from is required");
  return resolve_thread_ref(*from);
}

RtError peer_mail_unavailable() {
  return rt_error("unsupported", "peer mail between devices is not available in this build");
}

Outcome inbox_verb(const CliArgs& a) {
  auto verb = a.positional_arg(1, "inbox verb");
  if (!verb) return verb.error();
  const std::string& v = *verb;
  if (v == "sessions") {
    auto list = list_registry_sessions(a.opt_value("query"), a.has_opt("online-only"),
                                       count_or(last_limit_occurrence(a), 30));
    if (!list) return list.error();
    return json::value(json::object{{"sessions", std::move(*list)}});
  }
  if (v == "reply" || v == "send") {
    auto me = from_thread(a);
    if (!me) return me.error();
    auto target = a.positional_arg(2, v == "reply" ? "message id" : "target slug");
    if (!target) return target.error();
    if (auto s = check_caller_lease(a, *me); !s) return s.error();
    CallingThread caller{me->thread_id, me->slug};
    std::string text = words_from(a, 3);
    if (v == "reply") return as_value(enqueue_inbox_message(caller, *target, text, a.opt_value("kind")));
    if (a.opt_value("peer")) return peer_mail_unavailable();
    SendOptions o;
    if (auto p = a.opt_value("purpose")) o.purpose = *p;
    if (auto d = a.opt_value("delivery")) o.delivery = *d;
    o.outcome = a.opt_value("outcome");
    o.context = a.opt_value("context");
    o.await_result = a.has_opt("await-result");
    return as_value(send_thread_message(caller, *target, text, o));
  }
  if (v == "peers") return peer_mail_unavailable();
  if (v == "drain" || v == "list" || v == "pull") {
    auto ref = a.positional_arg(2, "thread");
    if (!ref) return ref.error();
    auto rec = resolve_thread_ref(*ref);
    if (!rec) return rec.error();
    if (v == "pull") {
      (void)pid_option(a);
      return peer_mail_unavailable();
    }
    json::array list;
    if (v == "drain") {
      auto taken = with_session_inbox_lock(rec->thread_id, 0);
      if (!taken) return taken.error();
      for (auto& m : *taken) list.push_back(json::value(std::move(m)));
    } else {
      for (auto& m : list_inbox_messages(rec->thread_id, std::nullopt, std::nullopt,
                                         count_or(a.opt_value("limit"), 20)))
        list.push_back(std::move(m));
    }
    return json::value(json::object{{"messages", std::move(list)}});
  }
  return rt_error("usage", "unknown inbox verb " + v);
}

}  // namespace

int dispatch_rt_command(const std::vector<std::string>& args) {
  CliArgs a = parse_cli_options(args);
  const std::string word = args.empty() ? std::string() : args[0];
  Outcome outcome = rt_error("usage", "unknown command " + word);
  try {
    if (word == "thread") outcome = thread_verb(a);
    else if (word == "work") outcome = work_verb(a);
    else if (word == "inbox") outcome = inbox_verb(a);
    else if (word == "guard") outcome = guard_verb(a);
    else if (word == "outline") outcome = outline_verb(a);
    else if (word == "snapshot") outcome = snapshot_verb(a);
  } catch (const std::exception& e) {
    outcome = rt_error("internal", e.what());
  }
  return print_command_result(outcome);
}

}  // namespace velinto_rt
