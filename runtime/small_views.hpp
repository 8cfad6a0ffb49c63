// Small shared routines of the runtime's command line, MCP surface, hooks, monitors and
// host tools: tool search scoring, monitor views, host report items, outline and
// snapshot filters, recent hook error lines, and a few JSON and file helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json_util.hpp"
#include "runtime/tool_specs.hpp"

namespace velinto_rt {

// ---- command-line and tool glue
RtError epoch_required_error();
json::object jsonrpc_result_message(const json::value& id, const json::value& result);
json::object text_content_object(std::string text);
json::value optional_text_to_json(const std::optional<std::string>& text);
Status append_json_line_private(const std::filesystem::path& file, const json::value& value);
std::optional<json::object> read_json_object_file(const std::filesystem::path& file);
double clamp_poll_timeout(double value, double upper);
std::chrono::nanoseconds duration_from_seconds_field(const json::value& obj, std::string_view key,
                                                     double default_seconds);
// Writes one whole JSON line to stdout under a process-wide lock, then flushes.
void write_json_line_stdout(const json::value& value);

// ---- tool search
// The terms of a lower-cased query: its maximal runs of letters and digits.
std::vector<std::string> query_words(std::string_view lowered);
struct ScoredTool {
  unsigned score;
  const ToolSpec* tool;
};
// Scores the tools a proxy-mode list hides (packs other than core, memory and proxy):
// 3 per term in the name, else 1 per term in "{pack} {description}". With no terms every
// hidden tool is kept with score 0; otherwise tools scoring 0 are dropped.
std::vector<ScoredTool> tool_search_hits(const std::vector<const ToolSpec*>& tools,
                                         const std::vector<std::string>& words);
using FlagEntry = ToolFlag;
// A tool table's `flag` table: a string is the on switch, an array [on, off].
std::vector<FlagEntry> flag_entries(const json::object& flag);

// ---- monitor views
struct MonitorEntry {
  std::filesystem::path dir;
  json::object record;
};
std::vector<MonitorEntry> load_monitor_entries(const std::filesystem::path& monitors_dir);
bool supervisor_running(const std::filesystem::path& monitor_dir);
std::string monitor_target_text(const json::object& record);
std::vector<std::string> monitor_attention_lines(const std::vector<MonitorEntry>& entries,
                                                 const std::vector<json::value>& extra);
std::vector<json::object> monitor_message_summaries(const std::vector<json::value>& messages);
json::value monitor_time_value(const json::value* v);

// ---- host report items
std::string json_value_as_label(const json::value* v);
std::string process_label(const json::value& entry);
std::vector<std::string> resume_outcome_lines(const std::vector<json::value>& results,
                                              const std::vector<json::value>& still_paused);
std::vector<json::object> unresolved_items(const std::vector<json::value>& records);
json::value clip_detail_field(const json::value& v);
std::vector<json::value> clipped_records(const std::vector<json::value>& records);

// ---- outline and snapshot views
std::vector<json::object> outline_rows(const std::vector<json::value>& items, std::uint64_t before_line,
                                       const std::optional<std::string>& lowered_query);
std::vector<json::object> in_progress_todos(const std::vector<json::value>& todos);
std::vector<json::value> evidence_items(const std::vector<json::value>& items);
std::vector<std::pair<std::string, std::string>> thread_backends(const json::object& backends,
                                                                 std::string_view thread_id);
std::vector<std::string> section_lines(const std::vector<std::string>& lines, std::size_t skip);
std::vector<json::value> json_lines(std::string_view text);

// ---- recent hook error lines
std::vector<std::string> recent_error_lines(std::string_view log, std::size_t max_count,
                                            std::int64_t cutoff_ms);

}  // namespace velinto_rt
