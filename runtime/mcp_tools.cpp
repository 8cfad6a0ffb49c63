#include "runtime/mcp_tools.hpp"

#include "runtime/monitors.hpp"

#include <algorithm>

#include "runtime/command_tools.hpp"
#include "runtime/host_tools.hpp"
#include "runtime/inbox.hpp"
#include "runtime/observations.hpp"
#include "runtime/process_records.hpp"
#include "runtime/session_outline.hpp"
#include "runtime/sessions.hpp"
#include "runtime/registry.hpp"
#include "runtime/small_views.hpp"
#include "runtime/store_bridge.hpp"
#include "runtime/thread_ops.hpp"
#include "runtime/util.hpp"
#include "runtime/work_commands.hpp"

namespace velinto_rt {

namespace {

bool pack_enabled(const McpServerContext& ctx, const std::string& pack) {
  if (pack == "proxy") return ctx.proxy;
  return std::any_of(ctx.packs.begin(), ctx.packs.end(),
                     [&](const std::string& p) { return p == "all" || p == pack; });
}

// ------------------------------------------------------------ native handlers

std::optional<std::string> text_argument(const json::object& args, std::string_view key) {
  return as_string(member(args, key));
}

std::optional<std::size_t> count_argument(const json::object& args, std::string_view key) {
  const json::value* v = member(args, key);
  if (v && v->is_int64() && v->get_int64() >= 0) return static_cast<std::size_t>(v->get_int64());
  if (v && v->is_uint64()) return static_cast<std::size_t>(v->get_uint64());
  return std::nullopt;
}

struct SessionContext {
  std::string harness, session_id, cwd;
  BackendBinding binding;
};

// The calling harness session's thread: the server's --session, else the session the
// owner process's session-start hook recorded; a session seen for the first time gets one.
Result<SessionContext> resolve_session_context(const McpServerContext& ctx) {
  SessionContext s;
  if (ctx.session) {
    s = {ctx.harness, *ctx.session, current_dir_string(), {}};
  } else {
    auto record = read_process_record(ctx.owner_pid);
    if (!record)
      return rt_error("thread_unknown", "no session recorded for this " + ctx.harness +
                                            " process yet; its session-start hook has not run");
    const json::value* h = member(*record, "harness");
    s.harness = h && h->is_string() ? std::string(h->get_string()) : ctx.harness;
    s.session_id = text_or(member(*record, "session_id"));
    s.cwd = text_or(member(*record, "cwd"));
  }
  auto b = ensure_thread_for_session(s.harness, s.session_id, s.cwd, std::nullopt);
  if (!b) return b.error();
  s.binding = std::move(*b);
  return s;
}

Status check_thread_lease(const SessionContext& s) {
  if (s.binding.lease_active) return {};
  const ThreadRecord& r = s.binding.record;
  return rt_error("lease_superseded",
                  "Thread @" + r.slug + " moved to " + r.lease.harness + " (lease_epoch " +
                      std::to_string(r.lease_epoch) +
                      "). This session is read-only for work and mail. Ask the owner, then "
                      "thread_reclaim to continue here or thread_fork to start a separate thread.");
}

Result<json::value> as_value(Result<json::object> r) {
  if (!r) return r.error();
  return json::value(std::move(*r));
}

Result<json::value> thread_json(const Result<BackendBinding>& b) {
  if (!b) return b.error();
  return json::value(thread_record_to_json(*b));
}

Result<json::value> session_messages(const SessionContext& s, const json::object& args) {
  std::size_t limit = count_argument(args, "limit").value_or(20);
  auto message_id = text_argument(args, "message_id");
  auto request_id = text_argument(args, "request_id");
  ThreadRecord target = s.binding.record;
  if (const auto* slug = member(args, "slug"); is_nonblank_string(slug)) {
    std::string wanted(slug->get_string());
    auto reg = load_thread_registry_default();
    if (!reg) return reg.error();
    auto rec = registry_resolve_thread(*reg, wanted);
    if (!rec) return rec.error();
    if (!*rec) return rt_error("slug_not_found", "No local session owns '" + wanted + "'");
    target = **rec;
  }
  json::array messages;
  for (auto& m : list_inbox_messages(target.thread_id, message_id, request_id, limit))
    messages.push_back(std::move(m));
  if ((message_id || request_id) && messages.empty())
    return rt_error("not_found", "No such message in @" + target.slug + "'s inbox");
  json::object out;
  out["slug"] = target.slug;
  out["sessionId"] = target.thread_id;
  out["online"] = session_runtime_alive(target.thread_id);
  out["harness"] = target.lease.harness;
  out["messages"] = std::move(messages);
  return json::value(std::move(out));
}

Result<json::value> dispatch_native_tool(const std::string& name, const McpServerContext& ctx,
                                         const json::object& args) {
  if (name == "obs_recall") return observation_recall(args);
  if (name == "sessions_list") {
    // Listing teammates' devices goes through peer mail, which this build does not have.
    const RtError no_peers = rt_error("unsupported", "peer sessions are not available in this build");
    std::optional<std::string> peer;
    if (auto p = text_argument(args, "peer"); p && !is_blank(*p)) peer = trim(*p);
    if (peer) return no_peers;
    std::optional<std::string> query;
    if (auto q = text_argument(args, "query"); q && !is_blank(*q)) query = *q;
    auto local = list_registry_sessions(query, is_true(member(args, "online_only")),
                                        count_argument(args, "limit").value_or(30));
    if (!local) return local.error();
    json::object out{{"sessions", std::move(*local)}};
    if (is_true(member(args, "include_peers"))) out["peerError"] = error_text(no_peers);
    return json::value(std::move(out));
  }
  if (name == "gpu_lock_status") return gpu_lock_status(args);
  if (is_host_tool(name)) {
    auto s = resolve_session_context(ctx);
    return call_host_tool(name, json::value(args), s ? s->cwd : current_dir_string());
  }
  if (name == "session_outline") {
    std::optional<ThreadIdentity> current;
    if (auto s = resolve_session_context(ctx))
      current = ThreadIdentity{s->binding.record.thread_id, s->harness, s->session_id};
    auto outline = build_session_outline(text_argument(args, "session"), current,
                                         read_query_tool_args(json::value(args)));
    if (!outline) return outline.error();
    return json::value(std::move(*outline));
  }
  auto s = resolve_session_context(ctx);
  if (!s) return s.error();
  const std::string& thread_id = s->binding.record.thread_id;
  const json::value args_value(args);
  bool lease = name == "create_goal" || name == "update_goal" || name == "todo_update" ||
               name == "session_send" || name == "session_reply";
  if (lease) {
    if (auto ok = check_thread_lease(*s); !ok) return ok.error();
  }
  CallingThread me{thread_id, s->binding.record.slug};
  if (name == "monitor" || name.rfind("monitor_", 0) == 0) {
    if (name != "monitor_status" && name != "monitor_inspect")
      if (auto ok = check_thread_lease(*s); !ok) return ok.error();
    return handle_monitor_tool(name, MonitorCaller{thread_id, s->binding.record.slug}, s->cwd, args_value);
  }

  if (name == "thread_info") {
    json::object record = thread_record_to_json(s->binding);
    record["unread"] = count_queued_inbox_messages(thread_id);
    return json::value(std::move(record));
  }
  if (name == "thread_rename") {
    auto title = text_argument(args, "title");
    if (!title) return rt_error("invalid_params", "title is required");
    auto renamed = rename_thread(thread_id, *title, false);
    if (!renamed) return renamed.error();
    json::object out;
    out["slug"] = renamed->record.slug;
    out["title"] = renamed->record.name ? json::value(*renamed->record.name) : json::value(nullptr);
    return json::value(std::move(out));
  }
  if (name == "thread_reclaim") {
    std::optional<std::int64_t> epoch;
    if (const auto* e = member(args, "expected_epoch"); e && e->is_int64()) epoch = e->get_int64();
    return thread_json(reclaim_thread(s->harness, s->session_id, epoch));
  }
  if (name == "thread_fork") {
    auto forked = fork_thread(s->harness, s->session_id);
    if (!forked) return forked.error();
    return json::value(thread_record_to_json(forked->binding));
  }
  if (name == "get_goal") return as_value(get_goal_view(thread_id, args_value));
  if (name == "create_goal") return as_value(update_thread_work_file(thread_id, s->cwd, args_value));
  if (name == "update_goal") return as_value(handle_work_request(thread_id, s->cwd, args_value));
  if (name == "todo_update") return as_value(update_thread_work_action(thread_id, s->cwd, args_value));
  if (name == "session_send") {
    SendOptions o;
    o.purpose = text_argument(args, "purpose").value_or("information");
    o.delivery = text_argument(args, "delivery").value_or("followUp");
    o.outcome = text_argument(args, "outcome");
    o.context = text_argument(args, "context");
    o.request_id = text_argument(args, "request_id");
    o.await_result = is_true(member(args, "await_result"));
    return as_value(send_thread_message(me, text_argument(args, "slug").value_or(""),
                                        text_argument(args, "message").value_or(""), o));
  }
  if (name == "session_reply") {
    return as_value(enqueue_inbox_message(me, text_argument(args, "message_id").value_or(""),
                                          text_argument(args, "message").value_or(""),
                                          text_argument(args, "kind")));
  }
  if (name == "session_messages") return session_messages(*s, args);
  if (name == "task_handoff") {
    std::string action = text_or(member(args, "action"));
    auto nonempty = [&](const char* key) { return !text_or(member(args, key)).empty(); };
    if (action != "read") {
      if (!nonempty("decision")) return rt_error("invalid_params", "decision is required");
      if (action == "record" && !nonempty("topic")) return rt_error("invalid_params", "topic is required for record");
      if (action == "supersede" && !nonempty("replaces"))
        return rt_error("invalid_params", "replaces is required for supersede");
    }
    json::object request;
    for (const auto& kv : args)
      if (!kv.value().is_null()) request[kv.key()] = kv.value();
    return run_task_handoff(s->cwd, thread_id, json::value(std::move(request)));
  }
  return rt_error("unsupported", name + " is not available in this build of velinto-rt yet");
}

}  // namespace

std::vector<const ToolSpec*> list_enabled_tools(const McpServerContext& ctx) {
  std::vector<const ToolSpec*> out;
  for (const ToolSpec& t : tool_table())
    if (pack_enabled(ctx, t.pack)) out.push_back(&t);
  return out;
}

std::vector<const ToolSpec*> listed_tools(const McpServerContext& ctx) {
  std::vector<const ToolSpec*> out;
  for (const ToolSpec* t : list_enabled_tools(ctx))
    if (!ctx.proxy || t->pack == "core" || t->pack == "memory" || t->pack == "proxy")
      out.push_back(t);
  return out;
}

Result<json::value> tool_search(const McpServerContext& ctx, const json::object& arguments) {
  std::string query = unicode_lower(text_or(member(arguments, "query")));
  std::vector<std::string> words = query_words(query);
  std::size_t limit = 8;
  if (auto n = as_i64(member(arguments, "limit")); n && *n >= 0) limit = static_cast<std::size_t>(*n);
  auto hits = tool_search_hits(list_enabled_tools(ctx), words);
  std::stable_sort(hits.begin(), hits.end(), [](const ScoredTool& a, const ScoredTool& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.tool->name < b.tool->name;
  });
  json::array tools;
  for (const ScoredTool& hit : hits) {
    if (!words.empty() && tools.size() >= limit) break;
    json::object entry;
    entry["name"] = hit.tool->name;
    entry["description"] = hit.tool->description;
    if (!words.empty()) entry["inputSchema"] = hit.tool->input_schema;
    tools.push_back(std::move(entry));
  }
  json::object out;
  out["tools"] = std::move(tools);
  return json::value(std::move(out));
}

Result<json::value> call_tool(const McpServerContext& ctx, const std::string& name,
                              const json::object& arguments) {
  if (ctx.proxy && name == "tool_call") {
    std::string target = text_or(member(arguments, "name"));
    if (target == "tool_call" || target == "tool_search")
      return rt_error("invalid_params", "tool_call runs the tools tool_search finds");
    const json::value* inner = member(arguments, "arguments");
    return call_tool(ctx, target, inner && inner->is_object() ? inner->get_object() : json::object());
  }
  if (ctx.proxy && name == "tool_search") return tool_search(ctx, arguments);
  for (const ToolSpec* t : list_enabled_tools(ctx)) {
    if (t->name != name) continue;
    if (t->handler == "exec" || t->handler == "brisel") return run_command_tool(*t, arguments);
    return dispatch_native_tool(name, ctx, arguments);
  }
  return rt_error("unknown_tool", "unknown tool " + name);
}

}  // namespace velinto_rt
