// The shared vocabulary of the compaction and discipline planners: salience scores, the
// active span of a branch since its last compaction, the facts gathered while a span is
// summarized, the compaction entry, and small functions on journal entries.
//
//   kc::SalienceScores scores;  kc::read_scores(doc, scores, err);
//   kc::ActiveSpanInfo span = kc::collect_active_span(branch);
//   kc::Json entry = kc::build_entry(digest, first_kept, tokens, facts, "mechanical-v1", now, false, nullptr);
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "journal/session_index.hpp"
#include "json/json.hpp"

namespace kc {

inline constexpr std::string_view kMessageTypes[] = {"message", "custom_message", "branch_summary"};

struct SalienceScores {
  bool force = false;
  double keep_threshold = 0.5;
  std::string leaf_id;
  std::string focus;
  std::int64_t system_prompt_tokens = 0;
  bool include_work_snapshot = true;
  std::map<std::string, double> entries;
  std::map<std::string, double> tools;
};

struct ActiveSpanInfo {
  std::uint64_t compaction_index = 0;
  bool has_compaction = false;
  std::string previous_summary;
  std::string first_kept_entry_id;
  const Json* v2_state = nullptr;
  std::set<std::string> read_files;
  std::set<std::string> modified_files;
  std::vector<std::uint64_t> active;
  std::unordered_map<std::string, const Json*> edits;
  std::int64_t messages_since_compaction = 0;
};

struct SummarizedFacts {
  std::int64_t removed_messages = 0;
  std::int64_t user_messages = 0;
  std::int64_t assistant_messages = 0;
  std::int64_t tool_results = 0;
  std::int64_t tool_calls = 0;
  std::vector<std::string> user_texts;
  std::vector<std::string> assistant_texts;
  std::vector<std::string> round_conclusions;
  std::vector<std::string> tool_call_index;
  std::vector<std::string> dead_ends;
  std::set<std::string> read_files;
  std::set<std::string> modified_files;
  std::vector<std::pair<double, std::string>> salience_items;
};

bool read_scores(const Json* doc, SalienceScores& out, Error& error);
// The span points into `branch`; it must not outlive it.
ActiveSpanInfo collect_active_span(const std::vector<ResolvedEntry>& branch);
bool is_message_type(std::string_view type);
bool is_system_message_entry(const Json& entry);
std::string entry_id(const Json& entry);
std::string entry_role(const Json& entry);
std::string tool_name_of(const Json& message);
// False when a context edit deletes the entry; `replacement` gets the content that
// replaces the entry's own, or null.
bool resolve_edit(const std::unordered_map<std::string, const Json*>& edits, const std::string& id,
                  const Json** replacement);
double score_for(const SalienceScores& scores, const std::string& id, const std::string& tool_name);
std::string trim(std::string_view s);
std::string excerpt_bytes(std::string_view s, std::uint64_t cap);
// Indexes a tool call that names a file, and counts the file as read or modified by the
// tool's name.
void note_file_tool_call(SummarizedFacts& facts, const std::string& name, const std::string& path);
void extract_string_set(const Json* value, std::set<std::string>& out);
Json build_entry(const std::string& summary, const std::string& first_kept_id, std::int64_t tokens_before,
                 const SummarizedFacts& facts, const std::string& version, std::int64_t compacted_at,
                 bool collapsed_overflow_tail, const Json* v2_state);

// Sorts salience items by score, highest first.
void sort_salience_items(std::vector<std::pair<double, std::string>>& items);

}  // namespace kc
