#include "runtime/mcp_tools.hpp"

#include <algorithm>

#include "runtime/inbox.hpp"
#include "runtime/registry.hpp"
#include "runtime/thread_ops.hpp"
#include "runtime/util.hpp"
#include "runtime/work_commands.hpp"

namespace velinto_rt {

namespace {

struct ToolRow {
  const char* name;
  const char* pack;
  const char* description;
  const char* properties;  // JSON object text
  const char* required;    // JSON array text, or "" for none
};

// The tools whose handlers live in this program today, in the order clients list them.
constexpr ToolRow kTools[] = {
    {"thread_info", "core",
     "This conversation's thread identity: thread_id, immutable @slug, title, active harness "
     "lease and lease_epoch.",
     "{}", ""},
    {"thread_rename", "core",
     "Set the thread's human title (short, one line, at most 80 characters); the @slug never "
     "changes.",
     R"({"title":{"type":"string"}})", R"(["title"])"},
    {"thread_reclaim", "core",
     "Take the thread's lease back after it moved to another harness; fails when the thread moved "
     "again since expected_epoch; the other harness becomes read-only.",
     R"({"expected_epoch":{"type":"integer"}})", ""},
    {"thread_fork", "core",
     "Leave a thread that moved to another harness and continue here as a new thread <slug>-N "
     "with a copy of its work.",
     "{}", ""},
    {"get_goal", "core",
     "Read the thread's active goal, lanes, todos and work_revision (include picks the data "
     "scope).",
     R"({"goal_id":{"type":"string"},"include":{"type":"string","enum":["summary","todos","all"]}})",
     ""},
    {"create_goal", "core",
     "Set the goal: the practical result the owner wants; replacing an unfinished goal needs "
     "replace_existing true.",
     R"({"objective":{"type":"string"},"criteria":{"type":"array","items":{"type":"string"}},)"
     R"("constraints":{"type":"array","items":{"type":"string"}},"notes":{"type":"array","items":{"type":"string"}},)"
     R"("token_budget":{"type":"integer","minimum":100000},"replace_existing":{"type":"boolean"},)"
     R"("parent_goal_id":{"type":"string"},"parent_todo_id":{"type":"string"}})",
     R"(["objective"])"},
    {"update_goal", "core",
     "Update the goal without losing history (status, criteria, notes, holds; hold_reason sets "
     "status blocked); completing needs every task done or rejected; expected_revision is "
     "goal.revision from get_goal.",
     R"({"objective":{"type":"string"},"status":{"type":"string","enum":["active","paused","blocked","completed","abandoned","complete"]},)"
     R"("criteria":{"type":"array","items":{"type":"string"}},"constraints":{"type":"array","items":{"type":"string"}},)"
     R"("notes":{"type":"array","items":{"type":"string"}},"append_note":{"type":"string"},"hold_reason":{"type":"string"},)"
     R"("lift_hold":{"type":"boolean"},"token_budget":{"type":"integer"},"clear_token_budget":{"type":"boolean"},)"
     R"("expected_revision":{"type":"integer"}})",
     ""},
    {"todo_update", "core",
     "Track work items: add, batch_add, update, move, delete, challenge, reorder, assign_goal; "
     "done needs a verification receipt in the same call, delegated work needs integration "
     "proof, rejected needs four logged challenges or finalAbandonment.",
     R"({"action":{"type":"string","enum":["add","batch_add","update","move","delete","challenge","reorder","assign_goal"]},)"
     R"("item_id":{"type":"string"},"title":{"type":"string"},)"
     R"("lane":{"type":"string","enum":["todo","in_progress","test","done","rejected"]},)"
     R"("assigned_worker":{"type":"string"},"notes":{"type":"array","items":{"type":"string"}},)"
     R"("append_note":{"type":"string"},"items":{"type":"array","items":{"type":"object"}},)"
     R"("item_ids":{"type":"array","items":{"type":"string"}},"goal_id":{"type":"string"},)"
     R"("challenge":{"type":"string"},"challenge_failure_reason":{"type":"string"},)"
     R"("challenge_evidence":{"type":"array","items":{"type":"string"}},)"
     R"("verification":{"type":"object"},"rejection":{"type":"object"}})",
     R"(["action"])"},
    {"session_send", "core",
     "Send a message to another session by @slug (or thread id), waking it when idle; delivery "
     "followUp (default) or steer; request_id makes a retry idempotent.",
     R"({"slug":{"type":"string"},"message":{"type":"string"},)"
     R"("purpose":{"type":"string","enum":["unblock","handoff","question","information"]},)"
     R"("outcome":{"type":"string"},"context":{"type":"string"},)"
     R"("delivery":{"type":"string","enum":["steer","followUp"]},"await_result":{"type":"boolean"},)"
     R"("request_id":{"type":"string"}})",
     R"(["slug","message"])"},
    {"session_reply", "core",
     "Answer an incoming message by message_id; kind result answers a request that awaits a "
     "result and wakes its sender.",
     R"({"message_id":{"type":"string"},"message":{"type":"string"},)"
     R"("kind":{"type":"string","enum":["reply","status","result","refusal"]}})",
     R"(["message_id","message"])"},
    {"session_messages", "core",
     "Read a thread's inbox (default this thread's).",
     R"({"slug":{"type":"string"},"message_id":{"type":"string"},"request_id":{"type":"string"},)"
     R"("limit":{"type":"integer","minimum":1,"maximum":100}})",
     ""},
};

std::vector<ToolSpec> build_table() {
  std::vector<ToolSpec> table;
  for (const ToolRow& row : kTools) {
    ToolSpec spec{row.name, row.pack, "native", row.description, {}};
    spec.input_schema["type"] = "object";
    spec.input_schema["properties"] = parse_json_text(row.properties).value();
    if (*row.required) spec.input_schema["required"] = parse_json_text(row.required).value();
    table.push_back(std::move(spec));
  }
  return table;
}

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

// The calling harness session's thread; a session seen for the first time gets one.
Result<SessionContext> resolve_session_context(const McpServerContext& ctx) {
  if (!ctx.session)
    return rt_error("thread_unknown", "no session recorded for this " + ctx.harness +
                                          " process yet; its session-start hook has not run");
  SessionContext s{ctx.harness, *ctx.session, current_dir_string(), {}};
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
  return rt_error("unknown_tool", name + " has no native handler");
}

}  // namespace

const std::vector<ToolSpec>& tool_table() {
  static const std::vector<ToolSpec> table = build_table();
  return table;
}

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

Result<json::value> call_tool(const McpServerContext& ctx, const std::string& name,
                              const json::object& arguments) {
  for (const ToolSpec* t : list_enabled_tools(ctx))
    if (t->name == name) return dispatch_native_tool(name, ctx, arguments);
  return rt_error("unknown_tool", "unknown tool " + name);
}

}  // namespace velinto_rt
