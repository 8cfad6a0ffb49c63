// `velinto-rt hook <harness> <event>`: every harness runs it at its lifecycle events with
// the event's JSON on standard input. The input is normalised into a HookInput, the
// handler decides one HookOutcome, and the answer is printed in the harness's dialect.
// A hook never fails its harness: failures become the neutral answer plus one line in
// <runtime state dir>/hook-errors.log.
//
//   json::value answer = run_hook("claude", "PreToolUse", stdin_text);
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

enum class HookEventKind { SessionStart, PromptSubmit, PreToolUse, PostToolUse, Stop, SessionEnd, Other };

struct HookInput {
  std::string harness;  // after the Grok rule
  std::string event;    // the event word as given
  HookEventKind kind = HookEventKind::Other;
  std::optional<std::string> session_id;
  std::string cwd;
  std::optional<std::string> prompt, tool_name, command, model, transcript_path, source;
  json::value tool_input;  // null when absent
  json::value input;       // the whole parsed stdin ({} when it did not parse)
};

namespace outcome {
struct Continue {};
struct AddContext { std::string text; };
struct Deny { std::string reason; };
struct RewriteCommand { std::string command; };
struct ReplaceResult { std::string text; };
struct ContinueWith { std::string message; };
struct ReplaceToolOutput {
  std::optional<std::string> context;
  json::value output;
};
}  // namespace outcome

using HookOutcome = std::variant<outcome::Continue, outcome::AddContext, outcome::Deny, outcome::RewriteCommand,
                                 outcome::ReplaceResult, outcome::ContinueWith, outcome::ReplaceToolOutput>;

// Reads the harness's JSON into a HookInput (no side effects).
HookInput parse_hook_input(const std::string& harness, const std::string& event, const std::string& stdin_text);
HookEventKind hook_event_kind(const std::string& harness, const std::string& event);

json::value run_hook(const std::string& harness, const std::string& event, const std::string& stdin_text);
// `velinto-rt hook ...` with the words after "hook"; returns the exit status.
int run_hook_command(const std::vector<std::string>& args);

json::object build_hook_output(const HookInput& in, const HookOutcome& out);
json::object updated_tool_input(const HookInput& in, const std::string& command);

// "<UTC time> <a> <b>: <c>\n" appended to <runtime state dir>/hook-errors.log.
void append_hook_error_log(const std::string& a, const std::string& b, const std::string& c);

// The decision for one event (implemented in hook_events.cpp).
Result<HookOutcome> handle_hook_event(const HookInput& in);
HookOutcome pre_tool_guard(const HookInput& in);

// Starts velinto-rt again with these arguments, detached (own session, null stdio).
void spawn_detached_self(const std::vector<std::string>& args);

}  // namespace velinto_rt
