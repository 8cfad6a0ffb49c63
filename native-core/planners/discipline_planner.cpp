// The discipline planner's phases in order, its result document and its two entry-point
// operations (a journal file, or a branch given as JSON).
#include "capi/operations.hpp"
#include "context/context.hpp"
#include "planners/discipline.hpp"

namespace kc {

namespace {

Json num(std::int64_t v) { return Json::number_value(static_cast<double>(v)); }

Json default_fold() {
  Json f = Json::object();
  f.put("shouldFold", Json::boolean_value(false));
  f.put("reason", Json::string("disabled"));
  f.put("watermarkTurn", num(0));
  f.put("totalTurns", num(0));
  f.put("savedTokens", num(0));
  f.put("minGainTokens", num(0));
  f.put("edits", Json::array());
  return f;
}

Json default_compaction(const std::string& version, std::int64_t tokens_before) {
  Json c = Json::object();
  c.put("shouldCompact", Json::boolean_value(false));
  c.put("reason", Json::string("disabled"));
  c.put("compactionVersion", Json::string_value(version));
  c.put("tokensBefore", num(tokens_before));
  c.put("estimatedTokensAfter", num(tokens_before));
  c.put("reclaimableTokens", num(0));
  return c;
}

}  // namespace

bool plan_discipline_from_branch(const SessionIndex* index, const MappedFile* file,
                                 const std::vector<ResolvedEntry>& branch, const std::string* leaf_id,
                                 const DisciplineOptions& options, Json& out, Error& error) {
  out = Json::object();
  out.put("ok", Json::boolean_value(true));
  out.put("schemaVersion", num(2));
  out.put("regime", Json::string_value(options.regime));
  out.put("providerFamily", Json::string_value(options.provider_family));
  out.put("cacheWriteReadRatio", Json::number_value(options.cache_write_read_ratio));

  ContextOptions ctx;
  ctx.system_prompt_chars = 4 * options.system_prompt_tokens;
  ContextBuild build;
  SessionIndex empty_index;
  build_context_from_branch(index ? *index : empty_index, branch, ctx, build, error, false);
  const std::int64_t tokens_before = build.estimated_tokens;
  out.put("tokensBefore", num(tokens_before));
  out.put("systemPromptTokens", num(options.system_prompt_tokens));
  out.put("conversationTokens", num(std::max<std::int64_t>(0, tokens_before - options.system_prompt_tokens)));

  const bool salience = !options.salience.entries.empty() || !options.salience.tools.empty();
  Json fold = default_fold();
  Json compaction = default_compaction(salience ? "salience-v2" : "mechanical-v2", tokens_before);
  ThrashAnalysis thrash;
  auto finish = [&] {
    out.put("fold", std::move(fold));
    out.put("compaction", std::move(compaction));
    out.put("thrash", thrash_to_json(thrash));
    return true;
  };
  if (branch.empty()) {
    fold.put("reason", Json::string("no_entries"));
    compaction.put("reason", Json::string("no_entries"));
    compaction.put("messagesSinceCompaction", num(0));
    return finish();
  }
  thrash = analyze_thrash(branch);
  ActiveSpanInfo span = collect_active_span(branch);
  compaction.put("messagesSinceCompaction", num(span.messages_since_compaction));
  FoldOutcome folded = plan_folding(branch, options, span, thrash, fold);
  const std::int64_t after_fold = std::max(tokens_before - folded.saving, options.system_prompt_tokens);
  compaction.put("tokensAfterFold", num(after_fold));
  if (!options.enable_compaction && !options.force_compact) return finish();
  if (!plan_discipline_compaction(index, file, leaf_id, branch, options, span, thrash, folded, tokens_before,
                                  after_fold, compaction, error)) {
    return false;
  }
  return finish();
}

bool plan_discipline_file(const std::string& path, const std::string* leaf_id, const Json* options, Json& out,
                          Error& error) {
  DisciplineOptions opts;
  if (!parse_discipline_options(options, opts, error)) return false;
  MappedFile file;
  SessionIndex index;
  if (!load_session(path, file, index, error)) return false;
  std::vector<ResolvedEntry> branch;
  if (!resolve_branch(index, file, leaf_id, branch, error)) return false;
  return plan_discipline_from_branch(&index, &file, branch, leaf_id, opts, out, error);
}

bool plan_discipline_memory(const Json& entries, const Json* options, Json& out, Error& error) {
  DisciplineOptions opts;
  if (!parse_discipline_options(options, opts, error)) return false;
  std::vector<ResolvedEntry> branch;
  if (!resolve_branch_from_json(entries, branch, error)) return false;
  return plan_discipline_from_branch(nullptr, nullptr, branch, nullptr, opts, out, error);
}

}  // namespace kc
