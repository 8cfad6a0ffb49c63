// The thrash guard: recognises, from the journal alone, an agent that re-reads the same
// files after every compaction without making progress.
#include "planners/discipline.hpp"

namespace kc {

namespace {

std::string repeated_reads_message(const std::vector<std::string>& files) {
  std::string list;
  for (std::size_t i = 0; i < files.size() && i < 4; ++i) {
    if (i) list += ", ";
    list += short_file_label(files[i]);
  }
  if (files.size() > 4) list += " (+" + std::to_string(files.size() - 4) + " more)";
  return "Context guard: repeated reads after compaction (" + list +
         "). Mechanical compaction is backed off so your working set stays live. Record key findings briefly or "
         "proceed to edit/execute instead of re-reading.";
}

std::string read_only_message(std::int32_t count) {
  return "Context guard: " + std::to_string(count) +
         " consecutive compactions without edits or new user input. Mechanical compaction is backed off so your "
         "working set stays live. Persist key findings or move to edits/execution.";
}

}  // namespace

ThrashAnalysis analyze_thrash(const std::vector<ResolvedEntry>& branch) {
  ThrashAnalysis t;
  std::vector<std::size_t> compactions;
  for (std::size_t i = 0; i < branch.size(); ++i) {
    if (string_field(branch[i].entry, "type", "") == "compaction") compactions.push_back(i);
  }
  std::size_t n = compactions.size();
  std::uint64_t current_begin = n == 0 ? 0 : compactions.back() + 1;
  SpanIO current = collect_span_io(branch, current_begin, branch.size());
  t.active_span_pure_read = current.tool_calls >= 1 && !current.has_edit && !current.has_execution;
  if (n == 0) return t;
  t.latest_compaction_id = entry_id(branch[compactions.back()].entry);
  if (current.has_edit || current.has_user_input) return t;

  std::set<std::string> earlier_reads;
  std::int32_t count = 0;
  for (std::size_t k = 1; k <= 4 && k <= n; ++k) {
    std::uint64_t begin = k == n ? 0 : compactions[n - k - 1] + 1;
    std::uint64_t end = compactions[n - k];
    SpanIO span = collect_span_io(branch, begin, end);
    if (span.has_edit) break;
    earlier_reads.insert(span.read_files.begin(), span.read_files.end());
    ++count;
    if (span.has_user_input) break;
  }
  for (const auto& f : current.read_files) {
    if (earlier_reads.count(f)) {
      t.repeated_read_files.push_back(f);
      t.repeated_set.insert(f);
    }
  }
  t.consecutive_read_only_compactions = count;
  std::size_t r = t.repeated_read_files.size();
  if (r >= 2) {
    t.detected = t.repeated_read_loop = true;
    t.thrash_streak = std::max(count, 1);
    t.nudge = repeated_reads_message(t.repeated_read_files);
  } else if (count >= 2) {
    t.detected = true;
    if (r == 1) {
      t.repeated_read_loop = true;
      t.thrash_streak = count;
      t.nudge = repeated_reads_message(t.repeated_read_files);
    } else {
      t.thrash_streak = count - 1;
      t.nudge = read_only_message(count);
    }
  }
  return t;
}

Json thrash_to_json(const ThrashAnalysis& t) {
  Json out = Json::object();
  out.put("detected", Json::boolean_value(t.detected));
  out.put("repeatedReadLoop", Json::boolean_value(t.repeated_read_loop));
  out.put("consecutiveReadOnlyCompactions", Json::number_value(t.consecutive_read_only_compactions));
  out.put("thrashStreak", Json::number_value(t.thrash_streak));
  out.put("suppressed", Json::boolean_value(t.suppressed));
  out.put("backoffThresholdTokens", Json::number_value(static_cast<double>(t.backoff_threshold_tokens)));
  out.put("activeSpanPureRead", Json::boolean_value(t.active_span_pure_read));
  out.put("latestCompactionId", t.latest_compaction_id.empty() ? Json() : Json::string_value(t.latest_compaction_id));
  Json files = Json::array();
  for (const auto& f : t.repeated_read_files) files.push(Json::string_value(f));
  out.put("repeatedReadFiles", std::move(files));
  out.put("nudge", t.nudge.empty() ? Json() : Json::string_value(t.nudge));
  return out;
}

}  // namespace kc
