// The context entry point's operation: the context document of one branch of a journal.
#include "capi/operations.hpp"
#include "context/context.hpp"

namespace kc {

namespace {
Json count(std::int64_t n) { return Json::number_value(static_cast<double>(n)); }
}  // namespace

bool build_context_document(const std::string& path, const std::string& leaf_id, const Json* options, Json& out,
                            Error& error) {
  ContextOptions opts;
  if (!parse_context_options(options, opts, error)) return false;
  MappedFile file;
  SessionIndex index;
  if (!load_session(path, file, index, error)) return false;
  std::string leaf;
  if (!leaf_id.empty() && index.find(leaf_id)) {
    leaf = leaf_id;
  } else if (!index.leaf_id.empty()) {
    leaf = index.leaf_id;
  } else if (!index.entries.empty()) {
    leaf = index.entries.back().id;
  }
  ContextBuild build;
  if (!build_context(index, file, leaf.empty() ? nullptr : &leaf, opts, build, error)) return false;
  out = Json::object();
  out.put("ok", Json::boolean_value(true));
  out.put("schemaVersion", count(1));
  out.put("sessionId", Json::string_value(index.session_id));
  out.put("cwd", Json::string_value(index.cwd));
  out.put("leafId", leaf.empty() ? Json() : Json::string_value(leaf));
  out.put("entryCount", count(static_cast<std::int64_t>(index.entries.size())));
  out.put("pathEntryCount", count(build.path_entry_count));
  out.put("contextMessageCount", count(static_cast<std::int64_t>(build.messages.items.size())));
  out.put("thinkingLevel", Json::string_value(build.thinking_level));
  out.put("model", build.model);
  out.put("estimatedTokens", count(build.estimated_tokens));
  out.put("contextChars", count(build.context_chars));
  out.put("messages", std::move(build.messages));
  out.put("compaction", build.compaction);
  Json salience = Json::object();
  salience.put("keep", count(build.keep_count));
  salience.put("fold", count(build.fold_count));
  salience.put("drop", count(build.drop_count));
  salience.put("toolResults", count(build.tool_result_count));
  salience.put("charsBefore", count(build.chars_before));
  salience.put("charsAfter", count(build.chars_after));
  out.put("salience", std::move(salience));
  out.put("toolResultLimitChars", count(opts.tool_result_limit_chars));
  return true;
}

}  // namespace kc
