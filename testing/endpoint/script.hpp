// The scripted endpoint's model of a conversation: what a request asked (RequestSummary),
// what to answer (Reply) and what to break on the way (Fault), and the script that maps
// one to the other.
//
//   auto script = testbed::endpoint::parse_script(json_text);     // Result<Script>
//   auto pick = script->choose(summary);                           // the turn, or the default
//   send(render(summary, pick.reply), pick.fault);
//
// Script file format (JSON), turns are tried in order and each is used once unless "repeat":
//   {"models": ["fake-model"],
//    "turns": [{"match": {"api": "anthropic|chat|responses", "model": "m",
//                         "user_contains": "text", "tool_result": true},
//               "reply": {"text": "Hello there" | ["Hel", "lo"], "reasoning": "...",
//                         "tool_calls": [{"name": "Bash", "arguments": {"command": "ls"}, "id": "opt",
//                                         "namespace": "opt, Responses only: the tool's namespace"}],
//                         "usage": {"input_tokens": 10, "output_tokens": 5}, "stop_reason": "opt"},
//               "fault": {"delay_first_ms": 0, "delay_between_ms": 0, "status": 429,
//                         "body": {...} | "text", "headers": {"retry-after": "1"}, "drop_after": 3,
//                         "corrupt_after": 2, "corrupt_data": "{not json"},
//               "repeat": false}]}
// A turn without "reply" gives the default reply, with its fault.
// With no matching turn the default reply applies: "Hi from the fake model."; a call to the
// shell tool the request offers when the last user text contains "[tool]"; and
// "Tool said: <result>" when the request ends with a tool result.
#pragma once

#include "base/result.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testbed::endpoint {

enum class Api { anthropic, chat, responses };
std::string_view api_name(Api api);
std::optional<Api> api_from_name(std::string_view name);

// What the endpoint needs to know about one model request.
struct RequestSummary {
  Api api = Api::chat;
  std::string model;
  bool stream = false;
  bool include_usage = false;             // chat: stream_options.include_usage
  std::string last_user_text;             // the newest user text, looking past tool results
  bool ends_with_tool_result = false;     // the newest input item is a tool result
  std::string tool_result_text;           // its text when so
  std::vector<std::string> tool_names;    // tools the request offers
  std::size_t input_chars = 0;            // size of the request body, for usage figures
};

struct ToolCall {
  std::string id;         // made up when the script gives none
  std::string name;
  std::string arguments;  // JSON object text
  std::string tool_namespace;  // Responses: the namespace of a namespaced tool, or empty
};

struct Usage {
  int input_tokens = 0;
  int output_tokens = 0;
};

struct Reply {
  std::vector<std::string> text;  // text deltas, sent in this order
  std::string reasoning;          // thinking, sent before the text
  std::vector<ToolCall> tool_calls;
  std::optional<Usage> usage;     // made up from the sizes when absent
  std::string stop_reason;        // overrides the natural one when set
};

struct Fault {
  int delay_first_ms = 0;    // before the first byte of the answer
  int delay_between_ms = 0;  // between streamed events
  int status = 0;            // answer this HTTP status instead of a reply
  std::string body;          // with this body (JSON text or plain text)
  std::map<std::string, std::string> headers;
  int drop_after = -1;       // close the connection after this many events (0: before answering)
  int corrupt_after = -1;    // streams: after this many events, one "data:" line of corrupt_data
  std::string corrupt_data = "{\"type\":";  // a payload cut short

  bool any() const { return delay_first_ms || delay_between_ms || status || drop_after >= 0 || corrupt_after >= 0; }
};

struct Match {
  std::optional<Api> api;
  std::string model;
  std::string user_contains;
  std::optional<bool> tool_result;

  bool matches(const RequestSummary& r) const;
};

struct Turn {
  Match match;
  std::optional<Reply> reply;  // absent: the default reply (say, a fault on a normal answer)
  Fault fault;
  bool repeat = false;
};

struct Choice {
  int turn = -1;  // index into the script, or -1 for the default reply
  std::string why;  // "script" or which default rule
  Reply reply;
  Fault fault;
};

class Script {
 public:
  Script() = default;
  explicit Script(std::vector<Turn> turns, std::vector<std::string> models)
      : turns_(std::move(turns)), used_(turns_.size(), false), models_(std::move(models)) {}

  // Picks the first unused matching turn (marking it used), or the default reply.
  // Thread-safe.
  Choice choose(const RequestSummary& request);
  std::vector<std::string> models() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Turn> turns_;
  std::vector<bool> used_;
  std::vector<std::string> models_;
};

// Parses a script. Error "bad_script" with what is wrong and where.
base::Result<std::vector<Turn>> parse_turns(std::string_view json, std::vector<std::string>* models = nullptr);

// The reply when no turn matches (see the top of this file).
Choice default_choice(const RequestSummary& request);

// Splits text into word-sized deltas ("Hi ", "from ", ...).
std::vector<std::string> split_deltas(std::string_view text);

}  // namespace testbed::endpoint
