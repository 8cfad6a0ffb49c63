// Reading a chat request: message content as text, session identity, reasoning effort,
// the continuation hints, client tool declarations, system prompt split, message
// fingerprints (the ledger) and the prompt blocks an agent receives.
//
//   auto key = resolve_session_key(headers, body);          // "h:abc", "user:x" or none
//   auto tools = check_client_tools(tools_list, tool_choice); // ClientToolSet or message
//   auto block = render_message(msg, ImagePolicy::omit("claude"));
#pragma once

#include "base/http/message.hpp"
#include "bridge/json_util.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bridge {

// The message of a client error (answered 400 by the caller): a string of its own type,
// so that Checked<std::string> tells a value from a failure.
struct Failure : std::string {
  using std::string::string;
  Failure(std::string s) : std::string(std::move(s)) {}
};
// A value (index 0) or a Failure (index 1).
template <typename T>
using Checked = std::variant<T, Failure>;

struct ImagePolicy {
  // Save data-URL images into `dir` (collecting paths) or omit them naming `backend`.
  bool save = false;
  std::filesystem::path dir;
  std::vector<std::string>* saved = nullptr;
  std::string backend;
  static ImagePolicy omit(std::string backend) { return ImagePolicy{false, {}, nullptr, std::move(backend)}; }
};

// Content as text: string whole, text blocks joined by "\n", images per directory.
Checked<std::string> content_to_text(const json::value* content, const std::filesystem::path* image_dir = nullptr,
                                     std::vector<std::string>* saved = nullptr);
Checked<std::string> message_text(const json::value& message, const ImagePolicy& policy);
// The 50-side reading: images as "[Attached image]".
Checked<std::string> parse_message_content(const json::value* content);
std::string join_text_parts(const json::array& parts);

// "h:<value>", "user:<value>", nullopt for none; or an error message.
struct SessionKeyResult {
  std::optional<std::string> key;
  std::string error;  // non-empty: answer 400
};
SessionKeyResult resolve_session_key(const base::http::Headers& headers, const json::value& body);

std::optional<std::string> parse_reasoning_effort(std::string_view text);

struct FoldDigests {
  std::string original_sha256, folded_sha256;
};
struct ClientContinuation {
  std::vector<std::string> volatile_parts;
  std::map<std::string, FoldDigests> folds;
};
Checked<ClientContinuation> check_continuation(const json::value* member);

struct ClientTool {
  std::string name, description;
  json::value parameters;
};
struct ClientToolSet {
  std::vector<ClientTool> tools;
  std::optional<std::string> forced_tool;
  bool tool_required = false;
  bool tools_enabled = false;
};
Checked<ClientToolSet> check_client_tools(const json::array& tools, const json::value* tool_choice);
std::string tool_choice_label(const ClientToolSet& set);
std::string tool_choice_line(std::string_view label);
// "missing required argument `k`" / "argument `k` must be T", or nullopt.
std::optional<std::string> check_tool_arguments(const json::value& schema, const json::object& args);

struct SystemSplit {
  std::string system, stable_digest, volatile_text, volatile_digest;
};
Checked<SystemSplit> split_system_prompt(const json::array& messages, const std::vector<std::string>& volatile_parts);
// Messages after the leading run of "system"/"developer" messages.
std::vector<const json::value*> conversation_messages(const json::array& messages);

struct LedgerEntry {
  std::string role, digest;
  std::optional<std::string> call_id, content_sha;
  bool delivered = true;
  friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};
LedgerEntry message_ledger_entry(const json::value& message);
std::vector<LedgerEntry> build_message_ledger(const std::vector<const json::value*>& conversation,
                                              const std::vector<LedgerEntry>* previous);
std::string ledger_to_json(const std::vector<LedgerEntry>& ledger);
Checked<std::vector<LedgerEntry>> ledger_from_json(std::string_view text);

// One prompt block per message ("[user]\n...", "[assistant]\n...", ...).
Checked<std::string> render_message(const json::value& message, const ImagePolicy& policy);

}  // namespace bridge
