// The compaction planner: decides whether a long session's context should be compacted
// and, when it should, prepares a mechanical digest and a finished compaction entry
// without calling a model. Appending the entry is the caller's business.
#include <algorithm>

#include "capi/operations.hpp"
#include "context/context.hpp"
#include "planners/salience.hpp"
#include "platform/platform.hpp"
#include "work/work_ledger.hpp"

namespace kc {

namespace {

constexpr int kThresholdPercent = 33;
constexpr int kMinMessages = 8;
constexpr std::size_t kDigestCeiling = 64000;
constexpr std::uint64_t kPerMessageCaps[] = {16384, 4096, 1024, 256, 128};
constexpr std::int64_t kBudgetReserve = 130;
constexpr std::size_t kEvidenceItems = 24;
constexpr std::size_t kToolCallLines = 250;
constexpr std::size_t kFilePaths = 200;

Json num(std::int64_t v) { return Json::number_value(static_cast<double>(v)); }

std::string join(const std::vector<std::string>& parts, std::string_view sep, std::size_t limit = SIZE_MAX) {
  std::string out;
  for (std::size_t i = 0; i < parts.size() && i < limit; ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string join_set(const std::set<std::string>& parts, std::size_t limit) {
  std::string out;
  std::size_t i = 0;
  for (const auto& p : parts) {
    if (i == limit) break;
    if (i++) out += "\n";
    out += p;
  }
  return out;
}

struct DigestParts {
  std::string header;
  std::string recovery;
  std::string focus;
  std::string previous_summary;
  std::string work_section;
  const SummarizedFacts* facts = nullptr;
};

void append_section(std::vector<std::string>& sections, std::string section, std::int64_t budget) {
  if (section.empty()) return;
  if (budget < 1) {
    sections.push_back(std::move(section));
    return;
  }
  std::int64_t used = 0;
  for (const auto& s : sections) used += static_cast<std::int64_t>(s.size()) + 2;
  std::int64_t remaining = budget - used;
  if (remaining <= kBudgetReserve) return;
  std::int64_t room = remaining - kBudgetReserve;
  if (static_cast<std::int64_t>(section.size()) <= room) {
    sections.push_back(std::move(section));
  } else {
    sections.push_back(excerpt_bytes(section, static_cast<std::uint64_t>(room)));
  }
}

std::string compose_digest(const DigestParts& p, std::uint64_t per_message_cap, std::int64_t budget) {
  const SummarizedFacts& f = *p.facts;
  std::vector<std::string> sections;
  sections.push_back(p.header);
  if (!p.focus.empty()) append_section(sections, "## Focus\n" + excerpt_bytes(trim(p.focus), 4000), budget);
  if (!p.previous_summary.empty()) {
    append_section(sections, "<previous-summary>\n" + excerpt_bytes(p.previous_summary, 20000) + "\n</previous-summary>",
                   budget);
  }
  append_section(sections, p.work_section, budget);
  if (!f.user_texts.empty()) {
    std::vector<std::string> items;
    for (const auto& t : f.user_texts) items.push_back("User: " + excerpt_bytes(t, per_message_cap));
    append_section(sections, "## User messages (chronological)\n" + join(items, "\n\n"), budget);
  }
  if (!f.round_conclusions.empty()) {
    append_section(sections, "## Round conclusions\n" + join(f.round_conclusions, "\n\n"), budget);
  }
  if (!f.salience_items.empty()) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < f.salience_items.size() && i < kEvidenceItems; ++i) {
      texts.push_back(f.salience_items[i].second);
    }
    append_section(sections, "## High-salience evidence\n" + join(texts, "\n\n"), budget);
  }
  if (!f.tool_call_index.empty()) {
    append_section(sections, "## Tool-call index\n" + join(f.tool_call_index, " \xC2\xB7 ", kToolCallLines), budget);
  }
  if (!f.read_files.empty()) {
    append_section(sections, "<read-files>\n" + join_set(f.read_files, kFilePaths) + "\n</read-files>", budget);
  }
  if (!f.modified_files.empty()) {
    append_section(sections, "<modified-files>\n" + join_set(f.modified_files, kFilePaths) + "\n</modified-files>",
                   budget);
  }
  if (!f.assistant_texts.empty()) {
    append_section(sections, "## Older assistant text\n" + join(f.assistant_texts, "\n\n"), budget);
  }
  append_section(sections, p.recovery, budget);
  return join(sections, "\n\n");
}

// Gathers the facts of the active entries before the first kept one.
void summarize(const std::vector<ResolvedEntry>& branch, const ActiveSpanInfo& span, std::uint64_t first_kept_pos,
               const SalienceScores& scores, SummarizedFacts& facts) {
  facts.read_files = span.read_files;
  facts.modified_files = span.modified_files;
  std::string pending;
  auto flush = [&] {
    if (!pending.empty()) facts.round_conclusions.push_back(std::move(pending));
    pending.clear();
  };
  std::set<std::string> seen_assistant;
  for (std::uint64_t pos : span.active) {
    if (pos >= first_kept_pos) break;
    const Json& e = branch[pos].entry;
    const Json* type = e.find("type");
    if (!type || !type->is_string()) continue;
    std::string id = entry_id(e);
    const Json* replacement = nullptr;
    if (!resolve_edit(span.edits, id, &replacement)) continue;
    if (type->text == "custom_message") {
      const Json* details = e.find("details");
      const Json* snap = details && details->is_object() ? details->find("gateSnapshot") : nullptr;
      if (snap && snap->is_true()) continue;
      ++facts.removed_messages;
      continue;
    }
    if (type->text == "branch_summary") {
      ++facts.removed_messages;
      continue;
    }
    if (type->text != "message") continue;
    const Json* message = e.find("message");
    if (!message || !message->is_object()) continue;
    std::string role = string_field(*message, "role", "");
    if (role.empty()) continue;
    ++facts.removed_messages;
    const Json* content = replacement ? replacement : message->find("content");
    if (role == "user") {
      flush();
      std::string text = trim(content_text(content));
      if (text.empty()) continue;
      facts.user_texts.push_back(text);
      ++facts.user_messages;
      double score = score_for(scores, id, "");
      if (score >= scores.keep_threshold) facts.salience_items.emplace_back(score, "User: " + excerpt_bytes(text, 512));
    } else if (role == "toolResult") {
      ++facts.tool_results;
      std::string name = tool_name_of(*message);
      double score = score_for(scores, id, name);
      std::string text = trim(content_text(content));
      if (score >= scores.keep_threshold && !text.empty()) {
        facts.salience_items.emplace_back(score, "[" + name + "] " + excerpt_bytes(text, 512));
      }
    } else if (role == "assistant") {
      ++facts.assistant_messages;
      std::string text = trim(content_text(content));
      if (!text.empty()) {
        if (seen_assistant.insert(text).second) facts.assistant_texts.push_back(excerpt_bytes(text, 512));
        pending = excerpt_bytes(text, 2048);
      }
      if (content && content->is_array()) {
        for (const Json& part : content->items) {
          if (!part.is_object() || string_field(part, "type", "") != "toolCall") continue;
          ++facts.tool_calls;
          std::string name = string_field(part, "name", "tool");
          std::string path;
          const Json* args = part.find("arguments");
          if (args && args->is_object()) {
            path = string_field(*args, "path", "");
            if (path.empty()) path = string_field(*args, "image_path", "");
          }
          if (!path.empty()) {
            note_file_tool_call(facts, name, path);
          } else {
            facts.tool_call_index.push_back(excerpt_bytes(name, 120));
          }
        }
      }
    }
  }
  flush();
}

}  // namespace

bool plan_compaction(const std::string& path, int context_window_tokens, int keep_recent, const Json* scores_doc,
                     Json& out, Error& error) {
  SalienceScores scores;
  if (!read_scores(scores_doc, scores, error)) return false;
  MappedFile file;
  SessionIndex index;
  if (!load_session(path, file, index, error)) return false;
  std::vector<ResolvedEntry> branch;
  const std::string* leaf = scores.leaf_id.empty() ? nullptr : &scores.leaf_id;
  if (!resolve_branch(index, file, leaf, branch, error)) return false;

  std::int64_t window = context_window_tokens < 1 ? 200000 : context_window_tokens;
  std::int64_t keep = keep_recent < 1 ? 6 : keep_recent;
  std::int64_t threshold = window * kThresholdPercent / 100;
  std::string version = scores.entries.empty() && scores.tools.empty() ? "mechanical-v1" : "salience-v2";
  out = Json::object();
  out.put("ok", Json::boolean_value(true));
  out.put("schemaVersion", num(1));
  out.put("contextWindowTokens", num(window));
  out.put("thresholdTokens", num(threshold));
  out.put("thresholdPercent", num(kThresholdPercent));
  out.put("minMessages", num(kMinMessages));
  out.put("keepRecentMessages", num(keep));
  out.put("compactionVersion", Json::string_value(version));
  out.put("pathEntryCount", num(static_cast<std::int64_t>(branch.size())));

  ContextOptions options;
  options.system_prompt_chars = 4 * scores.system_prompt_tokens;
  ContextBuild build;
  build_context_from_branch(index, branch, options, build, error, false);
  std::int64_t estimate = build.estimated_tokens;
  out.put("tokensEstimate", num(estimate));

  auto decline = [&](const char* reason) {
    out.put("shouldCompact", Json::boolean_value(false));
    out.put("reason", Json::string(reason));
    return true;
  };
  if (branch.empty()) return decline("no_entries");

  ActiveSpanInfo span = collect_active_span(branch);
  std::vector<std::uint64_t> candidates;
  for (std::uint64_t pos : span.active) {
    const Json& e = branch[pos].entry;
    if (!is_message_type(string_field(e, "type", ""))) continue;
    const Json* replacement = nullptr;
    if (!resolve_edit(span.edits, entry_id(e), &replacement)) continue;
    candidates.push_back(pos);
  }
  std::int64_t n = static_cast<std::int64_t>(candidates.size());
  out.put("messagesSinceCompaction", num(span.messages_since_compaction));
  out.put("messageCount", num(n));

  std::int64_t k = 0;
  if (scores.force) {
    if (n <= 2) return decline("already_compact");
    k = std::min<std::int64_t>(std::max<std::int64_t>(n, 5) / 2, keep);
  } else {
    if (span.messages_since_compaction <= 7) return decline("too_few_messages");
    if (estimate <= threshold) return decline("below_threshold");
    if (n <= 7) return decline("too_few_messages");
    k = keep;
  }
  std::int64_t cut = std::max<std::int64_t>(1, n - std::min(k, n));
  while (entry_role(branch[candidates[static_cast<std::size_t>(cut)]].entry) == "toolResult") {
    --cut;
    if (cut == 0) return decline("cannot_split_tool_batch");
  }
  std::uint64_t first_kept_pos = candidates[static_cast<std::size_t>(cut)];
  std::string first_kept_id = entry_id(branch[first_kept_pos].entry);
  if (first_kept_id.empty()) {
    error.set("invalid_session_record", "First kept entry has no identity");
    return false;
  }

  SummarizedFacts facts;
  summarize(branch, span, first_kept_pos, scores, facts);
  if (facts.removed_messages == 0) return decline("nothing_to_summarize");
  sort_salience_items(facts.salience_items);
  for (const auto& m : facts.modified_files) facts.read_files.erase(m);

  std::string work_section;
  if (scores.include_work_snapshot) {
    std::vector<std::size_t> heads;
    if (!resolve_branch_heads(index, leaf, heads, error)) return false;
    WorkFoldResult fold;
    if (!fold_work(index, file, heads, fold, error)) return false;
    std::string snapshot = format_work_snapshot(fold);
    if (snapshot != kNoGoalSnapshot) work_section = "## Active goal and tasks\n" + snapshot;
  }

  DigestParts parts;
  parts.header = "Mechanical context digest (" + version + "). Span: " + std::to_string(facts.removed_messages) +
                 " messages (" + std::to_string(facts.user_messages) + " user, " +
                 std::to_string(facts.assistant_messages) + " assistant, " + std::to_string(facts.tool_results) +
                 " tool results, " + std::to_string(facts.tool_calls) +
                 " tool calls) replaced without an AI call. User messages are chronological excerpts; older tool "
                 "outputs are mechanically stripped.";
  parts.recovery =
      "Recovery: stripped content remains in original session history. Re-read files with read as needed; never "
      "replay mutations or paid jobs.";
  parts.focus = scores.focus;
  parts.previous_summary = span.previous_summary;
  parts.work_section = work_section;
  parts.facts = &facts;
  std::string digest;
  bool chosen = false;
  for (std::uint64_t cap : kPerMessageCaps) {
    digest = compose_digest(parts, cap, 0);
    if (digest.size() <= kDigestCeiling) {
      chosen = true;
      break;
    }
  }
  if (!chosen) digest = compose_digest(parts, 128, static_cast<std::int64_t>(kDigestCeiling));

  Json entry = build_entry(digest, first_kept_id, estimate, facts, version, now_millis(), false, nullptr);
  out.put("shouldCompact", Json::boolean_value(true));
  out.put("reason", Json::string(scores.force ? "forced" : "threshold"));
  out.put("removedMessages", num(facts.removed_messages));
  out.put("firstKeptEntryId", Json::string_value(first_kept_id));
  out.put("summary", Json::string_value(digest));
  out.put("digestBytes", num(static_cast<std::int64_t>(digest.size())));
  out.put("tokensBefore", num(estimate));
  out.put("entry", std::move(entry));
  return true;
}

}  // namespace kc
