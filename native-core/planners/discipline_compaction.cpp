// Compaction within discipline: token budgets by regime, a verbatim tail sized by a
// keep-recent budget, the flat digest, the cost rule (cloud: the reclaimed tokens over the
// horizon must pay for rewriting the prompt cache) and the thrash backoff.
#include <algorithm>

#include "context/context.hpp"
#include "planners/discipline.hpp"
#include "platform/platform.hpp"
#include "work/work_ledger.hpp"

namespace kc {

namespace {

Json num(std::int64_t v) { return Json::number_value(static_cast<double>(v)); }

struct Budgets {
  std::int64_t local, cloud, conversation, hard_cap, digest, keep_recent, min_reclaim, cloud_floor;
};

Budgets compute_budgets(const DisciplineOptions& o, const ThrashAnalysis& thrash) {
  const std::int64_t w = o.context_window_tokens;
  const bool local = o.regime == "local";
  Budgets b{};
  b.local = std::max<std::int64_t>(8000, std::min<std::int64_t>(w >= 128000 ? 48000 : 32000, w * 33 / 100));
  b.cloud = std::min<std::int64_t>(std::max<std::int64_t>(32000, w - o.reserve_tokens), w * 75 / 100);
  b.conversation = local ? b.local : b.cloud;
  b.hard_cap = local ? std::max<std::int64_t>(16000, w - o.reserve_tokens) : b.cloud;
  if (o.digest_budget_bytes > 0) {
    b.digest = o.digest_budget_bytes;
  } else if (local) {
    b.digest = std::min<std::int64_t>(16384, 4 * (b.local / 5));
  } else {
    b.digest = std::min<std::int64_t>(32768, std::max<std::int64_t>(16384, 4 * (w / 25)));
  }
  if (local) {
    b.keep_recent = o.keep_recent_tokens > 0 ? o.keep_recent_tokens : std::min<std::int64_t>(8000, b.local * 30 / 100);
    b.min_reclaim = o.min_reclaim_tokens > 0 ? o.min_reclaim_tokens : std::max<std::int64_t>(4000, b.local / 6);
  } else {
    std::int64_t base = thrash.detected ? std::min<std::int64_t>(96000, std::max<std::int64_t>(32000, w / 10))
                                        : std::min<std::int64_t>(48000, std::max<std::int64_t>(20000, w / 20));
    if (o.keep_recent_tokens <= 0) {
      b.keep_recent = base;
    } else {
      b.keep_recent = thrash.detected ? std::max(o.keep_recent_tokens, base) : o.keep_recent_tokens;
    }
    b.min_reclaim = o.min_reclaim_tokens > 0 ? o.min_reclaim_tokens
                                             : std::min<std::int64_t>(64000, std::max<std::int64_t>(32000, w * 6 / 100));
    b.cloud_floor = std::min<std::int64_t>(120000, std::max<std::int64_t>(64000, w * 12 / 100));
    if (thrash.active_span_pure_read) b.cloud_floor = std::min(b.cloud_floor * 3 / 2, b.cloud);
  }
  return b;
}

std::string pretty_label(const std::unordered_map<std::string, CallMeta>& calls, const Json& message) {
  auto it = calls.find(tool_call_id_of(message));
  return it == calls.end() ? std::string() : it->second.label;
}

void summarize_rows(const std::vector<ResolvedEntry>& branch, const std::vector<SpanRow>& rows, std::size_t removed,
                    const ActiveSpanInfo& span, const FoldOutcome& fold, const SalienceScores& scores,
                    SummarizedFacts& facts) {
  facts.read_files = span.read_files;
  facts.modified_files = span.modified_files;
  std::string pending;
  auto flush = [&] {
    if (!pending.empty()) facts.round_conclusions.push_back(std::move(pending));
    pending.clear();
  };
  std::set<std::string> seen_assistant;
  for (std::size_t r = 0; r < removed; ++r) {
    const SpanRow& row = rows[r];
    const Json& e = branch[row.position].entry;
    std::string type = string_field(e, "type", "");
    if (type == "custom_message") {
      if (is_internal_custom_message(e)) continue;
      ++facts.removed_messages;
      std::string text = trim(content_text(e.find("content")));
      if (!text.empty()) {
        flush();
        facts.user_texts.push_back(text);
        ++facts.user_messages;
      }
    } else if (type == "branch_summary") {
      ++facts.removed_messages;
    } else if (type == "message") {
      const Json* message = e.find("message");
      if (!message || !message->is_object()) continue;
      const Json* replacement = nullptr;
      resolve_edit(span.edits, row.id, &replacement);
      const Json* content = replacement ? replacement : message->find("content");
      ++facts.removed_messages;
      std::string text = trim(content_text(content));
      if (row.role == "user") {
        flush();
        if (text.empty()) continue;
        facts.user_texts.push_back(text);
        ++facts.user_messages;
        double score = score_for(scores, row.id, "");
        if (score >= scores.keep_threshold) facts.salience_items.emplace_back(score, "User: " + excerpt_bytes(text, 512));
      } else if (row.role == "toolResult") {
        ++facts.tool_results;
        std::string name = tool_name_of(*message);
        const Json* is_error = message->find("isError");
        if (is_error && is_error->is_true() && !text.empty()) {
          std::string label = pretty_label(fold.calls, *message);
          facts.dead_ends.push_back("[" + name + (label.empty() ? "" : " " + label) + " ERROR] " +
                                    excerpt_bytes(text, 440));
        }
        double score = score_for(scores, row.id, name);
        if (score >= scores.keep_threshold && !text.empty()) {
          facts.salience_items.emplace_back(score, "[" + name + "] " + excerpt_bytes(text, 512));
        }
      } else if (row.role == "assistant") {
        ++facts.assistant_messages;
        if (!text.empty()) {
          if (seen_assistant.insert(text).second) facts.assistant_texts.push_back(excerpt_bytes(text, 512));
          pending = excerpt_bytes(text, 1536);
        }
        if (content && content->is_array()) {
          for (const Json& part : content->items) {
            if (!part.is_object() || string_field(part, "type", "") != "toolCall") continue;
            ++facts.tool_calls;
            std::string name = string_field(part, "name", "tool");
            const Json* args = part.find("arguments");
            std::string path;
            if (args && args->is_object()) {
              const Json* p = args->find("path");
              const Json* img = args->find("image_path");
              if (p && p->is_string()) path = p->text;
              else if (img && img->is_string()) path = img->text;
            }
            if (!path.empty()) {
              note_file_tool_call(facts, name, path);
            } else if (lowercase(name) == "codemode" && args && args->is_object()) {
              const Json* code = args->find("code");
              if (code && code->is_string()) {
                CodemodeIO io = extract_codemode_io(code->text);
                facts.read_files.insert(io.read_files.begin(), io.read_files.end());
                facts.modified_files.insert(io.written_files.begin(), io.written_files.end());
              }
              facts.tool_call_index.push_back("codemode");
            } else {
              facts.tool_call_index.push_back(excerpt_bytes(name, 120));
            }
          }
        }
      }
    }
  }
  flush();
}

// The thrash backoff: below a threshold that grows with the thrash streak a planned
// compaction is withheld, so the agent's working set stays in context.
void apply_backoff(const DisciplineOptions& o, const Budgets& b, ThrashAnalysis& thrash, bool& compact,
                   std::string& reason, std::int64_t tokens_after_fold) {
  const std::int64_t s = thrash.thrash_streak;
  std::int64_t threshold;
  if (o.regime == "cloud") {
    std::int64_t p = std::min<std::int64_t>(25 + 15 * s, 65);
    threshold = std::min(std::max(o.context_window_tokens * p / 100, b.cloud_floor * (1 + s)), b.cloud);
  } else {
    std::int64_t step = std::max<std::int64_t>(b.local / 2, 8192);
    threshold = std::min(b.local + s * step, std::max(b.local, b.hard_cap - 4096));
  }
  thrash.backoff_threshold_tokens = threshold;
  if (compact && tokens_after_fold < threshold) {
    compact = false;
    reason = "thrash_backoff";
    thrash.suppressed = true;
  }
}

}  // namespace

bool plan_discipline_compaction(const SessionIndex* index, const MappedFile* file, const std::string* leaf_id,
                                const std::vector<ResolvedEntry>& branch, const DisciplineOptions& o,
                                const ActiveSpanInfo& span, ThrashAnalysis& thrash, const FoldOutcome& fold,
                                std::int64_t tokens_before, std::int64_t tokens_after_fold, Json& c, Error& error) {
  const bool local = o.regime == "local";
  const std::int64_t w = o.context_window_tokens;
  const std::int64_t a = tokens_after_fold;
  const std::int64_t s = o.system_prompt_tokens;
  Budgets b = compute_budgets(o, thrash);
  c.put("conversationBudgetTokens", num(b.conversation));
  c.put("keepRecentTokensBudget", num(b.keep_recent));
  c.put("digestBudgetBytes", num(b.digest));
  if (!local) c.put("cloudMinConvTokens", num(b.cloud_floor));

  const bool over_budget = local ? b.hard_cap < a : b.cloud < a;
  const bool pressed = o.force_compact || over_budget;
  std::size_t needed = o.force_compact ? 2 : 3;
  if (!pressed) {
    if (span.messages_since_compaction < o.min_messages_since_compaction) {
      c.put("reason", Json::string("too_few_messages"));
      return true;
    }
    needed = 3;
  }
  const std::vector<SpanRow>& rows = fold.rows;
  if (rows.size() < needed) {
    c.put("reason", Json::string("already_compact"));
    return true;
  }
  std::vector<std::int64_t> cost(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    auto it = fold.replacements.find(rows[r].id);
    if (it == fold.replacements.end()) {
      cost[r] = rows[r].cost;
      continue;
    }
    const Json* content = it->second.find("content");
    cost[r] = content ? (content_chars(content) + 32) / 4 + 1200 * content_images(content) : 8;
  }
  std::int64_t min_assistant = pressed ? 0 : local ? 1 : (w >= 250000 ? 3 : 2);
  std::int64_t tail_cap = local ? std::max(b.keep_recent, b.local / 2)
                                : std::min(std::max(b.keep_recent, w / 4), 2 * b.keep_recent);
  std::int64_t kept_tokens = 0, kept_assistants = 0;
  std::size_t first_kept = rows.size();
  for (std::size_t j = rows.size(); j-- > 0;) {
    bool keep = j == rows.size() - 1 || kept_tokens + cost[j] <= b.keep_recent ||
                (kept_assistants < min_assistant && kept_tokens + cost[j] <= tail_cap);
    if (!keep) break;
    kept_tokens += cost[j];
    if (rows[j].role == "assistant") ++kept_assistants;
    first_kept = j;
  }
  while (first_kept < rows.size() && rows[first_kept].role == "toolResult" && first_kept > 0) {
    --first_kept;
    kept_tokens += cost[first_kept];
  }
  std::size_t removed = first_kept;
  bool collapsed = false;
  auto collapse = [&] {
    removed = rows.size();
    kept_tokens = 0;
    collapsed = true;
  };
  if (removed == 0) {
    if (pressed && o.allow_self_retaining) {
      collapse();
    } else {
      c.put("reason", Json::string(min_assistant > 0 ? "working_set_protected" : "cannot_split_tool_batch"));
      return true;
    }
  } else if (pressed && o.allow_self_retaining) {
    std::int64_t room = b.hard_cap - (s + std::max<std::int64_t>(512, b.digest / 4));
    if (room > 0 && room < kept_tokens) collapse();
  }
  std::string first_kept_id;
  if (!collapsed) {
    first_kept_id = rows[first_kept].id;
    if (first_kept_id.empty()) {
      error.set("invalid_session_record", "First kept entry has no identity");
      return false;
    }
  }

  SummarizedFacts facts;
  summarize_rows(branch, rows, removed, span, fold, o.salience, facts);
  if (facts.removed_messages == 0) {
    c.put("reason", Json::string("nothing_to_summarize"));
    return true;
  }
  sort_salience_items(facts.salience_items);

  std::string work;
  if (o.include_work_snapshot) {
    if (!o.work_snapshot.empty()) {
      work = o.work_snapshot;
    } else if (index && file) {
      std::vector<std::size_t> heads;
      WorkFoldResult folded;
      Error ignored;
      if (resolve_branch_heads(*index, leaf_id, heads, ignored) && fold_work(*index, *file, heads, folded, ignored)) {
        std::string snap = format_work_snapshot(folded);
        if (snap != kNoGoalSnapshot) work = snap;
      }
    }
  }
  const std::string version = o.salience.entries.empty() && o.salience.tools.empty() ? "mechanical-v2" : "salience-v2";
  ParsedPriorDigest prior = parse_prior_digest(span.previous_summary, span.v2_state);
  Json v2_state;
  std::string digest = build_flat_v2_digest(prior, facts, work, trim(o.focus), version,
                                            static_cast<std::uint64_t>(b.digest), v2_state);
  std::set<std::string> modified = prior.modified_files;
  modified.insert(facts.modified_files.begin(), facts.modified_files.end());
  std::set<std::string> read = prior.read_files;
  read.insert(facts.read_files.begin(), facts.read_files.end());
  for (const auto& f : modified) read.erase(f);
  facts.modified_files = modified;
  facts.read_files = read;

  std::int64_t estimate = std::max<std::int64_t>(1, utf8_codepoints(digest) / 4) + kept_tokens + s;
  std::int64_t reclaimable = std::max<std::int64_t>(0, a - estimate);
  c.put("compactionVersion", Json::string_value(version));
  c.put("estimatedTokensAfter", num(estimate));
  c.put("reclaimableTokens", num(reclaimable));
  c.put("removedMessages", num(facts.removed_messages));
  c.put("firstKeptEntryId", first_kept_id.empty() ? Json() : Json::string_value(first_kept_id));
  c.put("digestBytes", num(static_cast<std::int64_t>(digest.size())));
  c.put("deadEndsCount", num(static_cast<std::int64_t>(facts.dead_ends.size())));

  std::string reason = "below_threshold";
  bool compact = false;
  bool may_back_off = true;
  if (o.force_compact) {
    reason = "forced";
    compact = true;
    may_back_off = false;
  } else if (over_budget) {
    may_back_off = false;
    if (estimate < a) {
      reason = "safety_ceiling";
      compact = true;
    } else {
      reason = "no_reduction_possible";
    }
  } else if (estimate < a * 90 / 100) {
    if (local) {
      if (b.local < a - s && reclaimable >= b.min_reclaim) {
        reason = "local_budget";
        compact = true;
      }
    } else if (std::max<std::int64_t>(0, a - s) < b.cloud_floor) {
      reason = "below_cloud_floor";
    } else if (reclaimable >= b.min_reclaim &&
               static_cast<double>(reclaimable) * o.horizon_turns >=
                   std::max(o.cache_write_read_ratio - 1, 0.0) * static_cast<double>(std::max<std::int64_t>(1, estimate))) {
      reason = "folio_rent_rebuild";
      compact = true;
    }
  } else {
    reason = "insufficient_reduction";
  }
  if (may_back_off && thrash.detected) apply_backoff(o, b, thrash, compact, reason, a);

  c.put("shouldCompact", Json::boolean_value(compact));
  c.put("reason", Json::string_value(reason));
  c.put("thrashSuppressed", Json::boolean_value(thrash.suppressed));
  if (compact) {
    Json read_arr = Json::array(), modified_arr = Json::array();
    for (const auto& f : read) read_arr.push(Json::string_value(f));
    for (const auto& f : modified) modified_arr.push(Json::string_value(f));
    c.put("readFiles", std::move(read_arr));
    c.put("modifiedFiles", std::move(modified_arr));
    c.put("summary", Json::string_value(digest));
    c.put("entry", build_entry(digest, first_kept_id, tokens_before, facts, version, now_millis(), collapsed, &v2_state));
  }
  return true;
}

}  // namespace kc
