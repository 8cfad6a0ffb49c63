// Model context of a session branch: the measures every planner shares for a journal
// message (text, characters, images, cost), the context options, and the context builder
// that renders a branch into what a model sees and estimates its size.
//
//   kc::ContextOptions opts;                       // defaults
//   kc::ContextBuild build;  kc::Error err;
//   kc::build_context_from_branch(index, branch, opts, build, err, /*materialize=*/false);
//   use(build.estimated_tokens);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "journal/session_index.hpp"
#include "json/json.hpp"

namespace kc {

// ---- message measures ----

struct MessageCost {
  std::int64_t chars = 0;
  std::int64_t image_tokens = 0;
  std::int64_t tool_result_chars = 0;
};

std::string content_text(const Json* content);
std::int64_t content_chars(const Json* content);
std::int64_t content_text_length(const Json* content);
std::int64_t content_images(const Json* content);
MessageCost message_cost(const Json& message, std::uint64_t limit);
std::string cap_oversized_tool_output(std::string_view text, std::uint64_t limit);

// ---- context options ----

struct ContextOptions {
  std::string target_provider;
  bool strip_thought_signatures = true;
  std::int64_t tool_result_limit_chars = 160000;
  std::int64_t salience_keep_chars = 2048;
  std::int64_t system_prompt_chars = 0;
  std::unordered_map<std::string, std::string> salience_actions;  // lower-cased tool -> keep|fold|drop
};

// `options` null (or JSON null) leaves the defaults. Fails with "invalid_options".
bool parse_context_options(const Json* options, ContextOptions& out, Error& error);

// ---- context builder ----

struct ContextBuild {
  Json messages = Json::array();
  std::string thinking_level = "off";
  Json model;
  std::int64_t context_chars = 0;
  std::int64_t estimated_tokens = 0;
  std::int64_t path_entry_count = 0;
  Json compaction;
  std::int64_t keep_count = 0;
  std::int64_t fold_count = 0;
  std::int64_t drop_count = 0;
  std::int64_t tool_result_count = 0;
  std::int64_t chars_before = 0;
  std::int64_t chars_after = 0;
};

// Never fails. With `materialize` false only the measures are computed.
bool build_context_from_branch(const SessionIndex& index, const std::vector<ResolvedEntry>& entries,
                               const ContextOptions& options, ContextBuild& out, Error& error, bool materialize);
bool build_context(const SessionIndex& index, const MappedFile& file, const std::string* leaf_id,
                   const ContextOptions& options, ContextBuild& out, Error& error);

}  // namespace kc
