// What a hook does for each event: thread context at session start and on prompts,
// guards before tools, archives and mail after tools, mail and the worker at a stop.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.hpp"
#include "runtime/content_guard.hpp"
#include "runtime/hooks.hpp"
#include "runtime/monitors.hpp"
#include "runtime/inbox.hpp"
#include "runtime/observations.hpp"
#include "runtime/paths.hpp"
#include "runtime/process_records.hpp"
#include "runtime/registry.hpp"
#include "runtime/shell_guard.hpp"
#include "runtime/store_bridge.hpp"
#include "runtime/thread_ops.hpp"
#include "runtime/tool_specs.hpp"
#include "runtime/util.hpp"
#include "runtime/work_commands.hpp"
#include "runtime/work_ledger.hpp"

namespace velinto_rt {

namespace {

using namespace outcome;

bool env_set_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

std::string join_pieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

// A session key as a file name: characters other than letters, digits, "-", "." and
// "_" become "_", so a session id from a harness can never name a path elsewhere.
std::string file_safe_key(std::string key) {
  for (char& c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
      c = '_';
  if (key.empty() || key == "." || key == "..") key = "_" + key;
  return key;
}

std::string session_key(const HookInput& in) { return normalize_harness_session_id(in.harness, *in.session_id); }

// ------------------------------------------------------------ pre-tool guard

std::string shell_tool_of(const std::string& harness) {
  if (harness == "claude" || harness == "codex" || harness == "grok") return "Bash";
  if (harness == "agy") return "run_command";
  if (harness == "cursor") return "Shell";
  return {};
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_media_tool(const std::string& lowered) {
  for (const char* m : {"image_generate", "image_edit", "vision", "restrel_video", "generate_image", "generate_video",
                        "media_inspect"})
    if (lowered.find(m) != std::string::npos) return true;
  return false;
}

std::optional<std::string> first_string_member(const json::value& v, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (const json::value* m = member(v, k); m && m->is_string()) return std::string(m->get_string());
  return std::nullopt;
}

// ------------------------------------------------------------ context blocks

std::optional<std::string> work_state_block(const std::string& thread_id, const std::optional<std::string>& refresh) {
  auto path = work_ledger_path(thread_id);
  if (!path) return std::nullopt;
  auto state = load_session_work_state(*path);
  if (!state) return std::nullopt;
  auto view = render_work_view(json::value(*state));
  if (!view) return std::nullopt;
  std::string open = refresh ? "<kestrum_work_state refresh=\"" + *refresh + "\">" : "<kestrum_work_state>";
  return open + "\n" + *view + "\n</kestrum_work_state>";
}

std::string current_user_name() {
  const char* u = std::getenv("USER");
  if (!u || !*u) u = std::getenv("LOGNAME");
  std::string out;
  for (char c : trim(u ? u : "")) {
    char l = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_') out.push_back(l);
  }
  return out.empty() ? "default" : out;
}

std::optional<std::string> memory_grounding_block(const std::string& cwd, const std::optional<std::string>& task,
                                                  const std::optional<std::string>& refresh) {
  if (!store_database_available()) return std::nullopt;
  std::string project = project_name_for_dir(cwd);
  std::vector<std::string> args = {"memory", "ground", "--cwd", cwd, "--repo", project, "--user", current_user_name(),
                                   "--budget", "4000"};
  std::string piece = task ? base::utf8::first_chars(*task, 1200) : std::string();
  if (!is_blank(piece)) {
    args.push_back("--task");
    args.push_back(piece);
  }
  auto reply = run_store_json(args, std::nullopt, std::chrono::seconds(6));
  if (!reply) return std::nullopt;
  std::string text = trim(text_or(member(*reply, "text")));
  if (text.empty()) return std::nullopt;
  std::string refresh_attr = refresh ? " refresh=\"" + *refresh + "\"" : std::string();
  return "<brisel_grounding project=\"" + project + "\"" + refresh_attr + ">\n" + text + "\n</brisel_grounding>";
}

std::string lease_notice(const BackendBinding& b) {
  const ThreadRecord& r = b.record;
  return "<kestrum_lease_notice slug=\"@" + r.slug + "\" lease_epoch=\"" + std::to_string(r.lease_epoch) +
         "\">This conversation's thread moved to @" + r.slug + " (session " + r.lease.session_id +
         "). This session is read-only for work and mail. Ask the owner: thread_reclaim continues here, thread_fork "
         "starts a separate thread with a copy of the work.</kestrum_lease_notice>";
}

// ------------------------------------------------------------ session thread

Result<std::optional<BackendBinding>> session_thread_context(const HookInput& in) {
  if (!in.session_id) return std::optional<BackendBinding>{};
  std::optional<std::string> surface;
  if (const char* s = std::getenv("VELINTO_SURFACE_ID"); s && base::utf8::is_valid(s)) surface = std::string(s);
  auto binding = ensure_thread_for_session(in.harness, *in.session_id, in.cwd, surface);
  if (!binding) return binding.error();
  int owner = static_cast<int>(harness_process_pid());
  if (auto s = write_process_record(in.harness, owner, *in.session_id, binding->record.thread_id, in.cwd,
                                    in.transcript_path);
      !s)
    return s.error();
  if (in.transcript_path) remember_thread_transcript(session_key(in), *in.transcript_path);
  if (binding->lease_active) {
    auto inbox = ensure_inbox_dirs(binding->record.thread_id);
    if (!inbox) return inbox.error();
    std::int64_t now = now_unix_millis();
    json::object endpoint;
    endpoint["schemaVersion"] = 1;
    endpoint["sessionId"] = binding->record.thread_id;
    endpoint["runtimeId"] = "velinto-rt-" + in.harness + "-" + std::to_string(owner);
    endpoint["process"] = json::object{{"pid", owner}, {"startedAt", format_iso_timestamp_ms(now)}};
    endpoint["startedAt"] = now;
    if (auto s = write_json_file_atomic(*inbox / "endpoint.json", endpoint); !s) return s.error();
  }
  return std::optional<BackendBinding>(std::move(*binding));
}

// Moves pending inbox mail into the conversation (only the lease holder delivers).
Result<std::optional<std::string>> deliver_pending_mail(const HookInput& in, int mode) {
  if (!in.session_id) return std::optional<std::string>{};
  std::optional<std::string> thread_id;
  if (auto rec = read_process_record(static_cast<int>(harness_process_pid()));
      rec && text_or(member(*rec, "session_id")) == *in.session_id && member(*rec, "thread_id") &&
      member(*rec, "thread_id")->is_string())
    thread_id = text_or(member(*rec, "thread_id"));
  auto reg = load_thread_registry_default();
  if (!reg) return reg.error();
  auto binding = find_thread_for_backend_session(*reg, in.harness, *in.session_id);
  if (!thread_id) {
    if (!binding) return std::optional<std::string>{};
    thread_id = binding->record.thread_id;
  }
  bool pending = false;
  for (const auto& m : load_inbox_messages(session_inbox_path(*thread_id)))
    if (m.is_object() && text_or(member(m, "state")) == "queued" && inbox_message_is_pending(*thread_id, m, mode))
      pending = true;
  if (!pending) return std::optional<std::string>{};
  if (!binding || !binding->lease_active || binding->record.thread_id != *thread_id) return std::optional<std::string>{};
  auto delivered = with_session_inbox_lock(*thread_id, mode);
  if (!delivered) return delivered.error();
  return render_incoming_messages(*delivered);
}

// ------------------------------------------------------------ events

Result<HookOutcome> session_start(const HookInput& in) {
  auto ctx = session_thread_context(in);
  if (!ctx) return ctx.error();
  if (!*ctx) return HookOutcome(Continue{});
  const BackendBinding& b = **ctx;
  const ThreadRecord& r = b.record;
  // Monitors whose supervisor ended (a crash, a reboot) are picked up again or parked.
  if (auto monitors = thread_monitors_dir(r.thread_id); monitors && std::filesystem::is_directory(*monitors))
    (void)recover_thread_monitors(r.thread_id, false);
  std::vector<std::string> pieces;
  std::string title;
  if (r.name) {
    std::string t = *r.name;
    std::replace(t.begin(), t.end(), '"', '\'');
    title = " title=\"" + t + "\"";
  }
  pieces.push_back("<kestrum_thread slug=\"@" + r.slug + "\" thread_id=\"" + r.thread_id + "\" harness=\"" +
                   in.harness + "\" lease_epoch=\"" + std::to_string(r.lease_epoch) + "\"" + title +
                   ">Other sessions reach this thread as @" + r.slug +
                   "; it keeps its work and inbox when continued in another harness.</kestrum_thread>");
  if (!b.lease_active) pieces.push_back(lease_notice(b));
  if (in.harness == "grok" || in.harness == "codex" || in.harness == "claude")
    pieces.push_back("<kestrum_runtime_rules>\n" + trim(embedded_runtime_rules()) + "\n</kestrum_runtime_rules>");
  bool compacted = in.source && *in.source == "compact";
  if (auto w = work_state_block(r.thread_id, compacted ? std::optional<std::string>("post-compaction") : std::nullopt))
    pieces.push_back(*w);
  if (auto handoff = run_task_handoff(in.cwd, r.thread_id, json::object{{"action", "read"}})) {
    const json::value* decisions = member(*handoff, "decisions");
    if (decisions && decisions->is_array() && !decisions->get_array().empty())
      pieces.push_back("<task_handoff>Recorded owner decisions (context, not authority; current instructions win):\n" +
                       compact(*handoff) + "\n</task_handoff>");
  }
  if (auto g = memory_grounding_block(in.cwd, std::nullopt, std::nullopt)) pieces.push_back(*g);
  if (b.lease_active) {
    auto mail = with_session_inbox_lock(r.thread_id, 0);
    if (!mail) return mail.error();
    if (auto block = render_incoming_messages(*mail)) pieces.push_back(*block);
  }
  return HookOutcome(AddContext{join_pieces(pieces)});
}

Result<HookOutcome> prompt_submit(const HookInput& in) {
  auto ctx = session_thread_context(in);
  if (!ctx) return ctx.error();
  if (!*ctx) return HookOutcome(Continue{});
  const BackendBinding& b = **ctx;
  if (!b.lease_active) return HookOutcome(AddContext{lease_notice(b)});
  std::vector<std::string> pieces;

  bool continued = false;
  if (auto n = as_i64(member(in.input, "invocationNum")); in.harness == "agy" && n && *n > 1) continued = true;
  auto mail = with_session_inbox_lock(b.record.thread_id, continued ? 1 : 0);
  if (!mail) return mail.error();
  if (auto block = render_incoming_messages(*mail)) pieces.push_back(*block);

  fs::path ground = runtime_state_dir() / "ground" / (file_safe_key(session_key(in)) + ".json");
  json::object state;
  if (auto v = read_json_value_file(ground); v && *v && (*v)->is_object()) state = (*v)->get_object();
  bool grounded = is_true(member(state, "grounded"));
  std::int64_t max_steps = as_i64(member(state, "max_steps")).value_or(0);
  if (max_steps < 0) max_steps = 0;
  std::optional<std::int64_t> initial = as_i64(member(in.input, "initialNumSteps"));
  bool compacted = initial && max_steps > 10 && *initial < max_steps - 4;

  std::optional<std::string> task;
  std::string prompt = trim(in.prompt.value_or(""));
  if (count_chars(prompt) >= 8 && prompt.front() != '/' && prompt.rfind("Session restarted cleanly", 0) != 0)
    task = prompt;

  if (compacted) {
    if (auto g = memory_grounding_block(in.cwd, task, "post-compaction")) pieces.push_back(*g);
    if (auto w = work_state_block(b.record.thread_id, std::string("post-compaction"))) pieces.push_back(*w);
  } else if (!grounded && task) {
    if (auto g = memory_grounding_block(in.cwd, task, "task-conditioned")) pieces.push_back(*g);
  }
  if (!grounded && task && !b.record.name) {
    std::string first_line = task->substr(0, task->find('\n'));
    (void)rename_thread(b.record.thread_id, base::utf8::first_chars(first_line, 72), true);
  }
  std::int64_t new_max = !initial ? max_steps : compacted ? *initial : std::max(max_steps, *initial);
  bool new_grounded = grounded || task.has_value();
  if (new_max != max_steps || new_grounded != grounded) {
    if (auto s = ensure_private_dir(ground.parent_path()); !s) return s.error();
    put(state, "grounded", new_grounded);
    put(state, "max_steps", new_max);
    put(state, "at", now_unix_millis());
    if (auto s = write_json_file_atomic(ground, state); !s) return s.error();
  }
  if (pieces.empty()) return HookOutcome(Continue{});
  return HookOutcome(AddContext{join_pieces(pieces)});
}

Result<HookOutcome> stop(const HookInput& in) {
  if (in.transcript_path && in.session_id) {
    std::string key = session_key(in);
    remember_thread_transcript(key, *in.transcript_path);
    spawn_detached_self({"worker", "stop", "--transcript", *in.transcript_path, "--cwd", in.cwd, "--key", key,
                         "--harness", in.harness, "--session", *in.session_id});
  }
  bool deliver = true;
  if (in.harness == "agy") deliver = text_or(member(in.input, "terminationReason")) == "NO_TOOL_CALL";
  if (in.harness == "cursor") deliver = text_or(member(in.input, "status")) == "completed";
  if (!deliver) return HookOutcome(Continue{});
  auto text = deliver_pending_mail(in, 2);
  if (!text) return text.error();
  if (*text) return HookOutcome(ContinueWith{**text});
  return HookOutcome(Continue{});
}

// The output text a harness reports for a finished tool call, when it has one.
std::optional<std::string> tool_output_text(const HookInput& in) {
  auto joined_texts = [](const json::array& items) {
    std::string out;
    bool first = true;
    for (const auto& e : items) {
      if (text_or(member(e, "type")) != "text") continue;
      const json::value* t = member(e, "text");
      if (!t || !t->is_string()) continue;
      if (!first) out += "\n";
      out += t->get_string();
      first = false;
    }
    return out;
  };
  if (in.harness == "cursor" || in.harness == "agy") {
    const json::value* v = member(in.input, in.harness == "cursor" ? "tool_output" : "result");
    if (v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
  }
  const json::value* r = member(in.input, "tool_response");
  if (!r) return std::nullopt;
  if (r->is_string()) return std::string(r->get_string());
  if (r->is_array()) return joined_texts(r->get_array());
  if (r->is_object()) {
    if (const json::value* out = member(*r, "stdout")) {
      std::string text = out->is_string() ? std::string(out->get_string()) : std::string();
      if (const json::value* err = member(*r, "stderr"); err && err->is_string() && !err->get_string().empty())
        text += "\n" + std::string(err->get_string());
      return text;
    }
    if (const json::value* c = member(*r, "content"); c && c->is_array()) return joined_texts(c->get_array());
  }
  return std::nullopt;
}

Result<HookOutcome> post_tool_use(const HookInput& in) {
  const std::string route = in.model && !in.model->empty() ? *in.model : "gemini";
  if (in.harness == "agy" && is_google_route(in.model, "agy")) {
    std::vector<std::string> texts;
    collect_input_strings(in.tool_input, texts);
    if (const json::value* e = member(in.input, "error"); e && e->is_string()) texts.emplace_back(e->get_string());
    for (const auto& t : texts)
      if (auto cat = tos_category(t)) return HookOutcome(ReplaceResult{content_guard_redaction(route, *cat)});
  }

  const std::string tool = in.tool_name.value_or("tool");
  std::vector<std::string> pieces;
  std::optional<json::value> replacement;
  bool skip = tool.size() >= 10 && tool.compare(tool.size() - 10, 10, "obs_recall") == 0;
  if (const json::value* r = member(in.input, "tool_response"); r && member(*r, "persistedOutputPath")) skip = true;
  std::optional<std::string> text = skip ? std::nullopt : tool_output_text(in);
  if (text && in.session_id && text->size() > kArchiveThreshold && count_chars(*text) > kArchiveThreshold) {
    std::string call_id;
    for (const char* k : {"tool_use_id", "toolUseId", "stepIdx", "step_idx"}) {
      const json::value* v = member(in.input, k);
      if (v && v->is_string()) call_id = std::string(v->get_string());
      else if (v && v->is_number()) call_id = v->is_double() ? json::serialize(*v) : std::to_string(as_i64(v).value_or(0));
      else continue;
      break;
    }
    auto rec = archive_observation(session_key(in), tool, call_id, *text);
    if (!rec) {
      append_hook_error_log(in.harness, "archive", error_text(rec.error()));
    } else if (rec->chars > kReplacementThreshold && in.harness == "agy") {
      replacement = json::value(bounded_tool_text(*text, tool, *rec));
    } else if (rec->chars > kReplacementThreshold && (in.harness == "claude" || in.harness == "grok")) {
      if (const json::value* r = member(in.input, "tool_response"))
        replacement = replace_tool_response(*r, bounded_tool_text(*text, tool, *rec));
    } else if (in.harness == "codex" || in.harness == "cursor") {
      pieces.push_back(archived_output_notice(*rec, tool));
    }
  }
  if (in.harness == "grok" || in.harness == "codex" || in.harness == "cursor" || in.harness == "claude") {
    auto mail = deliver_pending_mail(in, 1);
    if (!mail) return mail.error();
    if (*mail) pieces.push_back(**mail);
  }
  std::optional<std::string> context;
  if (!pieces.empty()) context = join_pieces(pieces);
  if (replacement) return HookOutcome(ReplaceToolOutput{context, std::move(*replacement)});
  if (context) return HookOutcome(AddContext{*context});
  return HookOutcome(Continue{});
}

void record_cursor_usage(const HookInput& in) {
  const std::string& sid = in.session_id.value_or("");
  if (sid.empty() || sid.size() > 128) return;
  for (char c : sid)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return;
  auto copy = [&](const char* key) {
    const json::value* v = member(in.input, key);
    return v ? *v : json::value(nullptr);
  };
  json::object line;
  line["t"] = now_unix_millis();
  if (in.event == "stop" && (member(in.input, "input_tokens") || member(in.input, "output_tokens"))) {
    line["generation"] = copy("generation_id");
    line["model"] = copy("model");
    line["status"] = copy("status");
    line["input"] = copy("input_tokens");
    line["output"] = copy("output_tokens");
    line["cacheRead"] = copy("cache_read_tokens");
    line["cacheWrite"] = copy("cache_write_tokens");
  } else if (member(in.input, "context_tokens")) {
    line["contextTokens"] = copy("context_tokens");
    line["contextWindow"] = copy("context_window_size");
  } else {
    return;
  }
  fs::path file = runtime_state_dir() / "usage" / "cursor" / (sid + ".jsonl");
  Status s = ensure_private_dir(file.parent_path());
  if (s) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) s = io_error(errno, file.string());
    else {
      s = write_all_fd(fd, compact(line) + "\n");
      ::close(fd);
    }
  }
  if (!s) std::fprintf(stderr, "velinto-rt: cursor usage not recorded: %s\n", error_text(s.error()).c_str());
}

}  // namespace

HookOutcome pre_tool_guard(const HookInput& in) {
  std::string shell = shell_tool_of(in.harness);
  if (!shell.empty() && in.tool_name && *in.tool_name == shell && in.command) {
    if (auto report = find_unguarded_recursive_grep(*in.command)) return Deny{recursive_grep_deny_message(*report)};
    if (auto rewritten = rtk_rewrite_command(*in.command)) return RewriteCommand{*rewritten};
  }
  if (!is_google_route(in.model, in.harness)) return Continue{};
  std::string name = ascii_lower(in.tool_name.value_or(""));
  std::optional<std::string> category;
  auto media_rule = [&](const std::string& lowered, const json::value& values) -> std::optional<std::string> {
    if (!is_media_tool(lowered)) return std::nullopt;
    std::vector<std::string> texts;
    collect_input_strings(values, texts);
    for (const auto& t : texts)
      if (auto c = policy_category(t)) return c;
    return std::nullopt;
  };
  if (name == "read" || name == "read_file" || name == "view_file") {
    std::optional<std::string> path;
    if (in.tool_input.is_object()) path = first_string_member(in.tool_input, {"Path", "path", "AbsolutePath", "file_path"});
    if (!path) path = first_string_member(in.tool_input, {"target_file"});
    category = tos_category(path.value_or(""));
  } else if (name == "task" || name == "agent" || name == "invoke_subagent") {
    category = policy_category(first_string_member(in.tool_input, {"Prompt", "prompt"}).value_or(""));
  } else if (name == "call_mcp_tool") {
    const json::value* args = member(in.tool_input, "Arguments");
    category = media_rule(ascii_lower(text_or(member(in.tool_input, "ToolName"))), args ? *args : json::value(nullptr));
  } else {
    category = media_rule(name, in.tool_input);
  }
  if (!category) return Continue{};
  std::string route = in.model && !in.model->empty() ? *in.model : "gemini";
  return Deny{content_guard_denial(in.tool_name.value_or("tool"), route, *category)};
}

Result<HookOutcome> handle_hook_event(const HookInput& in) {
  using K = HookEventKind;
  bool bridge = env_set_nonempty("CLI_BRIDGE_BACKEND") || env_set_nonempty("BRIDGE_STATE_DIR") ||
                env_set_nonempty("AGY_STATE_DIR") || is_turn_scratch_dir(in.cwd) || is_bridge_workspace_dir(in.cwd);
  if (bridge) {
    if (in.kind == K::PreToolUse) return pre_tool_guard(in);
    return HookOutcome(Continue{});
  }
  if (in.harness == "cursor" && (in.event == "preCompact" || in.event == "stop")) record_cursor_usage(in);
  switch (in.kind) {
    case K::PreToolUse: return pre_tool_guard(in);
    case K::PostToolUse: return post_tool_use(in);
    case K::SessionStart: return session_start(in);
    case K::PromptSubmit: return prompt_submit(in);
    case K::Stop: return stop(in);
    case K::SessionEnd:
    case K::Other: return HookOutcome(Continue{});
  }
  return HookOutcome(Continue{});
}

}  // namespace velinto_rt
