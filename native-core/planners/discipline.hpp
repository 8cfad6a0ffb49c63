// The discipline planner: before a model turn, decides without calling a model how to keep
// a long coding session inside its context window. Its phases, in order: the thrash guard
// (re-reading the same files after each compaction), tool-output folding (stale and
// duplicate outputs become one-line stubs with a recall hint), and compaction within
// token budgets into a mechanical digest that carries the previous one forward.
//
//   kc::Json plan;  kc::Error err;
//   if (!kc::plan_discipline_file(path, nullptr, options, plan, err)) return fail(err);
//   apply(plan.find("fold")->find("edits"));  // the caller appends what it accepts
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "journal/session_index.hpp"
#include "json/json.hpp"
#include "planners/salience.hpp"

namespace kc {

struct DisciplineOptions {
  std::int32_t context_window_tokens = 200000;
  std::string regime = "cloud";
  std::string provider_family = "tolvane";
  double cache_write_read_ratio = 0;
  std::int64_t system_prompt_tokens = 0;
  std::int64_t reserve_tokens = 27200;
  std::int64_t keep_recent_tokens = 0;
  std::int64_t digest_budget_bytes = 0;
  std::int32_t horizon_turns = 12;
  std::int64_t min_reclaim_tokens = 0;
  std::int32_t min_messages_since_compaction = 6;
  std::int32_t fold_chunk_turns = 4;
  bool fold_chunk_turns_set = false;
  std::int64_t fold_min_bytes = 8192;
  std::int32_t fold_keep_recent_turns = 2;
  bool fold_keep_recent_turns_set = false;
  std::int64_t fold_min_gain_tokens = 0;
  bool enable_folding = true;
  bool enable_compaction = true;
  bool include_work_snapshot = false;
  std::string work_snapshot;
  std::string focus;
  bool force_compact = false;
  bool allow_self_retaining = true;
  SalienceScores salience;
};

bool parse_discipline_options(const Json* options, DisciplineOptions& out, Error& error);

// ---- span input/output ----

struct SpanIO {
  std::set<std::string> read_files;
  std::set<std::string> modified_files;
  bool has_edit = false;
  bool has_execution = false;
  bool has_user_input = false;
  std::int32_t tool_calls = 0;
};

struct CodemodeIO {
  std::set<std::string> read_files;
  std::set<std::string> written_files;
  bool has_write = false;
  bool has_bash = false;
  bool has_read = false;
};

SpanIO collect_span_io(const std::vector<ResolvedEntry>& entries, std::uint64_t begin, std::uint64_t end);
CodemodeIO extract_codemode_io(std::string_view code);
bool is_internal_custom_message(const Json& entry);
bool is_read_only_tool_name(const std::string& name);
bool looks_like_file_path(std::string_view text);
std::string short_file_label(const std::string& path);
std::string one_line_clean(std::string_view text, std::size_t max_chars);
bool read_js_string_literal(std::string_view text, std::size_t pos, std::string& out, std::size_t& end);

// ---- thrash guard ----

struct ThrashAnalysis {
  bool detected = false;
  bool repeated_read_loop = false;
  std::int32_t consecutive_read_only_compactions = 0;
  std::int32_t thrash_streak = 0;
  bool suppressed = false;
  std::int64_t backoff_threshold_tokens = 0;
  bool active_span_pure_read = false;
  std::vector<std::string> repeated_read_files;
  std::set<std::string> repeated_set;
  std::string latest_compaction_id;
  std::string nudge;
};

ThrashAnalysis analyze_thrash(const std::vector<ResolvedEntry>& branch);
Json thrash_to_json(const ThrashAnalysis& t);

// ---- tool-output folding ----

struct CallMeta {
  std::string name = "tool";
  std::string label;
  std::vector<std::string> files;
};

struct SpanRow {
  std::uint64_t position = 0;
  std::string id;
  std::string role;
  std::int32_t turn = 0;
  std::int64_t cost = 0;
  bool has_edit = false;
  bool already_folded = false;
};

// What folding hands to the compaction phase.
struct FoldOutcome {
  std::vector<SpanRow> rows;
  std::unordered_map<std::string, CallMeta> calls;
  std::unordered_map<std::string, Json> replacements;  // entry id -> replacement content object
  std::int64_t saving = 0;
};

std::string tool_call_id_of(const Json& message);
bool is_folded_stub(std::string_view text);
std::string structural_preview(std::string_view text);
FoldOutcome plan_folding(const std::vector<ResolvedEntry>& branch, const DisciplineOptions& options,
                         const ActiveSpanInfo& span, const ThrashAnalysis& thrash, Json& fold);

// ---- digests ----

struct ParsedPriorDigest {
  std::string objective_turn1;
  std::vector<std::string> user_turns;
  std::vector<std::string> dead_ends;
  std::vector<std::string> round_conclusions;
  std::set<std::string> read_files;
  std::set<std::string> modified_files;
  std::string legacy_summary;
};

ParsedPriorDigest parse_prior_digest(std::string_view text, const Json* state);
std::string build_flat_v2_digest(const ParsedPriorDigest& prior, const SummarizedFacts& facts,
                                 const std::string& work_state, const std::string& focus, const std::string& version,
                                 std::uint64_t budget, Json& state_out);
std::string sanitize_xml_body(std::string_view text);
std::string extract_xml_section(std::string_view text, std::string_view name);
std::vector<std::string> split_blocks(std::string_view text);
std::vector<std::string> split_lines(std::string_view text);
void extract_string_vec(const Json* value, std::vector<std::string>& out);

// ---- compaction within discipline and the planner ----

// Returns false only for a first kept row without an id.
bool plan_discipline_compaction(const SessionIndex* index, const MappedFile* file, const std::string* leaf_id,
                                const std::vector<ResolvedEntry>& branch, const DisciplineOptions& options,
                                const ActiveSpanInfo& span, ThrashAnalysis& thrash, const FoldOutcome& fold,
                                std::int64_t tokens_before, std::int64_t tokens_after_fold, Json& compaction,
                                Error& error);

bool plan_discipline_from_branch(const SessionIndex* index, const MappedFile* file,
                                 const std::vector<ResolvedEntry>& branch, const std::string* leaf_id,
                                 const DisciplineOptions& options, Json& out, Error& error);

}  // namespace kc
