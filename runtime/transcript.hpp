// Agent transcript reader: reduces a JSONL transcript of any of four harness styles
// (Claude-style "user"/"assistant" records, Cursor-style records with a top-level
// role, Codex "response_item" records, Antigravity upper-case step records) to one
// ordered list of messages, tool calls and tool results, in one pass.
//
//   auto entries = read_transcript_entries(text);
//   for (auto& e : entries) if (e.role == "tool" && e.is_error) ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

struct TranscriptToolCall {
  std::string id, name, arguments;
};

struct TranscriptEntry {
  std::string id;
  std::string text;
  std::vector<TranscriptToolCall> tool_calls;
  std::optional<std::string> timestamp;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> tool_name;
  std::string role;  // "user", "assistant" or "tool"
  std::uint64_t line = 0;
  bool is_error = false;
};

struct TranscriptEvent {
  std::string role, text;
  std::optional<std::string> timestamp;
};

std::vector<TranscriptEntry> read_transcript_entries(std::string_view text);
std::vector<TranscriptEntry> entries_after_line(const std::vector<TranscriptEntry>& entries,
                                                std::optional<std::uint64_t> after_line);

std::optional<TranscriptEvent> parse_transcript_entry(const json::value& record);
std::string content_text(const json::value* v);
std::string tool_result_text(const json::value* v);
bool reports_nonzero_exit_code(std::string_view text);
bool is_injected_user_text(std::string_view text);
std::string extract_tag_body(std::string_view text, std::string_view tag);

json::object transcript_entry_to_json(const TranscriptEntry& e);
// Verb "transcript <path> [--after-line N]".
Result<json::value> transcript_verb(const std::vector<std::string>& pos,
                                    const std::map<std::string, std::string>& opt);

}  // namespace velinto_rt
