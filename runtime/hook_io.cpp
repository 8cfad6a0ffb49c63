// The hook's input normalisation, its answers per harness and the hook error log.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include "base/utf8.hpp"
#include "runtime/hooks.hpp"
#include "runtime/paths.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace {

std::optional<std::string> trimmed_member(const json::value& obj, std::string_view key) {
  const json::value* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string t = trim(v->get_string());
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> first_string_element(const json::value& obj, std::string_view key) {
  const json::value* v = member(obj, key);
  if (v == nullptr || !v->is_array() || v->get_array().empty() || !v->get_array()[0].is_string())
    return std::nullopt;
  return std::string(v->get_array()[0].get_string());
}

json::value parse_stdin(const std::string& text) {
  // The parser takes white space around the value itself: no trimmed copy of a large input.
  auto parsed = parse_json_text(text);
  if (!parsed) return json::object();
  return std::move(*parsed);
}

}  // namespace

HookEventKind hook_event_kind(const std::string& harness, const std::string& e) {
  using K = HookEventKind;
  if (e == "SessionStart") return K::SessionStart;
  if (e == "UserPromptSubmit") return K::PromptSubmit;
  if (e == "PreToolUse") return K::PreToolUse;
  if (e == "PostToolUse") return K::PostToolUse;
  if (e == "Stop") return K::Stop;
  if (e == "SessionEnd") return K::SessionEnd;
  if (harness == "agy" && e == "PreInvocation") return K::PromptSubmit;
  if (harness == "cursor") {
    if (e == "sessionStart") return K::SessionStart;
    if (e == "beforeSubmitPrompt") return K::PromptSubmit;
    if (e == "preToolUse") return K::PreToolUse;
    if (e == "postToolUse") return K::PostToolUse;
    if (e == "stop") return K::Stop;
    if (e == "sessionEnd") return K::SessionEnd;
  }
  return K::Other;
}

HookInput parse_hook_input(const std::string& harness_word, const std::string& event, const std::string& stdin_text) {
  HookInput in;
  in.harness = harness_word == "claude" && std::getenv("GROK_HOOK_EVENT") ? "grok" : harness_word;
  in.event = event;
  in.input = parse_stdin(stdin_text);
  in.kind = hook_event_kind(in.harness, event);
  const json::value& j = in.input;
  std::optional<std::string> cwd;
  if (in.harness == "agy") {
    in.session_id = trimmed_member(j, "conversationId");
    cwd = trimmed_member(j, "cwd");
    if (!cwd) cwd = first_string_element(j, "workspacePaths");
    in.prompt = trimmed_member(j, "lastUserInput");
    if (const json::value* call = member(j, "toolCall"); call && call->is_object()) {
      if (const json::value* name = member(*call, "name"); name && name->is_string())
        in.tool_name = std::string(name->get_string());
      if (const json::value* args = member(*call, "args")) in.tool_input = *args;
    }
    in.model = trimmed_member(j, "modelName");
    in.transcript_path = trimmed_member(j, "transcriptPath");
  } else if (in.harness == "cursor") {
    in.session_id = trimmed_member(j, "conversation_id");
    if (!in.session_id) in.session_id = trimmed_member(j, "session_id");
    cwd = trimmed_member(j, "cwd");
    if (!cwd) cwd = first_string_element(j, "workspace_roots");
    in.prompt = trimmed_member(j, "prompt");
    in.tool_name = trimmed_member(j, "tool_name");
    if (const json::value* ti = member(j, "tool_input")) in.tool_input = *ti;
    in.model = trimmed_member(j, "model");
    in.transcript_path = trimmed_member(j, "transcript_path");
  } else {
    in.session_id = trimmed_member(j, "session_id");
    cwd = trimmed_member(j, "cwd");
    in.prompt = trimmed_member(j, "prompt");
    in.tool_name = trimmed_member(j, "tool_name");
    if (const json::value* ti = member(j, "tool_input")) in.tool_input = *ti;
    in.model = trimmed_member(j, "model");
    in.transcript_path = trimmed_member(j, "transcript_path");
  }
  in.source = trimmed_member(j, "source");

  if (in.harness == "agy") {
    if (in.tool_input.is_object()) {
      const json::object& ti = in.tool_input.get_object();
      const json::value* decider = ti.contains("CommandLine") ? ti.if_contains("CommandLine") : ti.if_contains("command");
      if (decider && decider->is_string()) in.command = std::string(decider->get_string());
    }
  } else {
    const json::value* c = in.tool_input.is_object() ? member(in.tool_input, "command") : nullptr;
    if (c && c->is_string()) in.command = std::string(c->get_string());
    else in.command = trimmed_member(j, "command");
  }
  if (cwd) {
    in.cwd = *cwd;
  } else {
    std::string here = current_dir_string();
    in.cwd = here.empty() ? "/" : base::utf8::lossy(here);
  }
  return in;
}

void append_hook_error_log(const std::string& a, const std::string& b, const std::string& c) {
  fs::path dir = runtime_state_dir();
  if (!ensure_private_dir(dir)) return;
  int fd = ::open((dir / "hook-errors.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string line = format_iso_timestamp_ms(now_unix_millis()) + " " + a + " " + b + ": " + c + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

namespace {

// Remembers that a harness called a hook that needs a session id without one.
void update_contract_file(const HookInput& in) {
  using K = HookEventKind;
  if (in.kind != K::SessionStart && in.kind != K::PromptSubmit && in.kind != K::Stop) return;
  fs::path file = runtime_state_dir() / "contract" / (in.harness + ".json");
  if (!in.session_id) {
    if (!ensure_private_dir(file.parent_path())) return;
    json::array keys;
    if (in.input.is_object())
      for (const auto& kv : in.input.get_object()) keys.push_back(json::string(kv.key()));
    json::object record;
    record["event"] = in.event;
    record["problem"] = "no session id in the hook input";
    record["keys"] = std::move(keys);
    record["at"] = format_iso_timestamp_ms(now_unix_millis());
    (void)write_json_file_atomic(file, record);
  } else if (in.kind == K::SessionStart) {
    std::error_code ec;
    fs::remove(file, ec);
  }
}

}  // namespace

json::value run_hook(const std::string& harness, const std::string& event, const std::string& stdin_text) {
  HookInput in = parse_hook_input(harness, event, stdin_text);
  update_contract_file(in);
  HookOutcome decided = outcome::Continue{};
  if (auto r = handle_hook_event(in)) {
    decided = std::move(*r);
  } else {
    append_hook_error_log(in.harness, in.event, error_text(r.error()));
  }
  return build_hook_output(in, decided);
}

int run_hook_command(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::fputs("usage: velinto-rt hook <agy|claude|codex|cursor> <event>\n", stderr);
    return 2;
  }
  std::string text;
  {
    // A large event (a 10 MB tool output) is read into one allocation when its size is known.
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    ssize_t n;
    while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        text.clear();  // a read error leaves the input empty
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string line = compact(run_hook(args[0], args[1], text)) + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
  return 0;
}

json::object updated_tool_input(const HookInput& in, const std::string& command) {
  json::object out = in.tool_input.is_object() ? in.tool_input.get_object() : json::object();
  put(out, "command", json::string(command));
  return out;
}

json::object build_hook_output(const HookInput& in, const HookOutcome& decided) {
  const bool agy = in.harness == "agy", cursor = in.harness == "cursor";
  const bool claude = in.harness == "claude" || in.harness == "grok";
  auto envelope = [](json::object inner) { return json::object{{"hookSpecificOutput", std::move(inner)}}; };
  return std::visit(
      [&](const auto& o) -> json::object {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, outcome::Continue>) {
          if (agy && in.kind == HookEventKind::PreToolUse) return {{"decision", "allow"}};
          if (cursor && in.kind == HookEventKind::PromptSubmit) return {{"continue", true}};
          return {};
        } else if constexpr (std::is_same_v<T, outcome::AddContext>) {
          if (agy)
            return {{"injectSteps",
                     json::array{json::object{{"systemMessage", json::object{{"systemMessage", o.text}}}}}}};
          if (cursor) {
            if (in.kind == HookEventKind::PromptSubmit) return {{"continue", true}, {"additional_context", o.text}};
            return {{"additional_context", o.text}};
          }
          return envelope({{"hookEventName", in.event}, {"additionalContext", o.text}});
        } else if constexpr (std::is_same_v<T, outcome::Deny>) {
          if (agy) return {{"decision", "deny"}, {"reason", o.reason}};
          if (cursor) return {{"permission", "deny"}, {"user_message", o.reason}, {"agent_message", o.reason}};
          return envelope({{"hookEventName", "PreToolUse"},
                           {"permissionDecision", "deny"},
                           {"permissionDecisionReason", o.reason}});
        } else if constexpr (std::is_same_v<T, outcome::RewriteCommand>) {
          if (agy) {
            bool has_cl = in.tool_input.is_object() && in.tool_input.get_object().contains("CommandLine");
            return {{"decision", "allow"}, {"overwrite", json::object{{has_cl ? "CommandLine" : "command", o.command}}}};
          }
          if (cursor) return {{"permission", "allow"}, {"updated_input", updated_tool_input(in, o.command)}};
          if (claude) return envelope({{"hookEventName", "PreToolUse"}, {"updatedInput", updated_tool_input(in, o.command)}});
          return envelope({{"hookEventName", "PreToolUse"},
                           {"permissionDecision", "allow"},
                           {"updatedInput", updated_tool_input(in, o.command)}});
        } else if constexpr (std::is_same_v<T, outcome::ReplaceResult>) {
          if (agy) return {{"overwriteResult", o.text}};
          return {};
        } else if constexpr (std::is_same_v<T, outcome::ContinueWith>) {
          if (agy) return {{"decision", "continue"}, {"reason", o.message}};
          if (cursor) return {{"followup_message", o.message}};
          return {{"decision", "block"}, {"reason", o.message}};
        } else {
          if (agy) {
            std::string text = o.output.is_string() ? std::string(o.output.get_string()) : compact(o.output);
            return {{"overwriteResult", text}};
          }
          json::object inner{{"hookEventName", "PostToolUse"}, {"updatedToolOutput", o.output}};
          if (o.context) inner["additionalContext"] = *o.context;
          return envelope(std::move(inner));
        }
      },
      decided);
}

void spawn_detached_self(const std::vector<std::string>& args) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  pid_t child = ::fork();
  if (child != 0) {
    if (child > 0) {
      int status = 0;
      (void)::waitpid(child, &status, 0);  // the middle child exits at once
    }
    return;
  }
  // Middle child: a new session, then a grandchild the init process adopts.
  ::setsid();
  if (::fork() != 0) ::_exit(0);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  std::vector<char*> argv;
  argv.push_back(self);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(self, argv.data());
  ::_exit(127);
}

}  // namespace velinto_rt
