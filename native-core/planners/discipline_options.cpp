#include <algorithm>

#include "planners/discipline.hpp"
#include "platform/platform.hpp"

namespace kc {

namespace {

// Reads a number member rounded half away from zero; false when absent or not a number.
bool rounded(const Json& doc, const char* key, std::int64_t& out) {
  const Json* v = doc.find(key);
  if (!v || !v->is_number()) return false;
  out = round_half_away(v->number);
  return true;
}

void read_bool(const Json& doc, const char* key, bool& out) {
  const Json* v = doc.find(key);
  if (v && v->is_bool()) out = v->boolean != 0;
}

void read_string(const Json& doc, const char* key, std::string& out) {
  const Json* v = doc.find(key);
  if (v && v->is_string()) out = v->text;
}

std::int32_t to_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

bool parse_discipline_options(const Json* options, DisciplineOptions& out, Error& error) {
  if (options && !options->is_null()) {
    if (!options->is_object()) {
      error.set("invalid_options", "discipline options must be a JSON object");
      return false;
    }
    const Json& doc = *options;
    std::int64_t n = 0;
    if (rounded(doc, "contextWindowTokens", n)) out.context_window_tokens = to_i32(std::max<std::int64_t>(n, 1024));
    if (const Json* v = doc.find("regime"); v && v->is_string()) {
      std::string r = lowercase(v->text);
      if (r == "local" || r == "cloud") out.regime = r;
    }
    read_string(doc, "providerFamily", out.provider_family);
    if (const Json* v = doc.find("cacheWriteReadRatio"); v && v->is_number() && v->number >= 1) {
      out.cache_write_read_ratio = v->number;
    }
    if (rounded(doc, "systemPromptTokens", n)) out.system_prompt_tokens = std::max<std::int64_t>(n, 0);
    if (rounded(doc, "reserveTokens", n)) out.reserve_tokens = std::max<std::int64_t>(n, 0);
    if (rounded(doc, "keepRecentTokens", n)) out.keep_recent_tokens = std::max<std::int64_t>(n, 0);
    if (rounded(doc, "digestBudgetBytes", n)) out.digest_budget_bytes = std::max<std::int64_t>(n, 0);
    if (rounded(doc, "horizonTurns", n)) out.horizon_turns = to_i32(std::max<std::int64_t>(n, 1));
    if (rounded(doc, "minReclaimTokens", n)) out.min_reclaim_tokens = std::max<std::int64_t>(n, 0);
    if (rounded(doc, "minMessagesSinceCompaction", n)) out.min_messages_since_compaction = to_i32(std::max<std::int64_t>(n, 1));
    if (rounded(doc, "foldChunkTurns", n)) {
      out.fold_chunk_turns = to_i32(std::max<std::int64_t>(n, 1));
      out.fold_chunk_turns_set = true;
    }
    if (rounded(doc, "foldMinBytes", n)) out.fold_min_bytes = std::max<std::int64_t>(n, 512);
    if (rounded(doc, "foldKeepRecentTurns", n)) {
      out.fold_keep_recent_turns = to_i32(std::max<std::int64_t>(n, 1));
      out.fold_keep_recent_turns_set = true;
    }
    if (rounded(doc, "foldMinGainTokens", n)) out.fold_min_gain_tokens = std::max<std::int64_t>(n, 0);
    read_bool(doc, "enableFolding", out.enable_folding);
    read_bool(doc, "enableCompaction", out.enable_compaction);
    read_bool(doc, "includeWorkSnapshot", out.include_work_snapshot);
    read_string(doc, "workSnapshot", out.work_snapshot);
    read_string(doc, "focus", out.focus);
    read_bool(doc, "forceCompact", out.force_compact);
    read_bool(doc, "allowSelfRetaining", out.allow_self_retaining);
    const Json* salience = doc.find("salience");
    if (salience && !salience->is_null() && !read_scores(salience, out.salience, error)) return false;
  }
  if (out.cache_write_read_ratio < 1) {
    std::string family = lowercase(out.provider_family);
    if (out.regime == "local") out.cache_write_read_ratio = 1;
    else if (family == "codex" || family == "openai") out.cache_write_read_ratio = 10;
    else if (family == "claude" || family == "anthropic") out.cache_write_read_ratio = 12.5;
    else if (family == "gemini" || family == "google") out.cache_write_read_ratio = 4;
    else if (family == "local") out.cache_write_read_ratio = 1;
    else out.cache_write_read_ratio = 8;
  }
  return true;
}

}  // namespace kc
