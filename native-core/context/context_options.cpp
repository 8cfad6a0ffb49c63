#include "context/context.hpp"
#include "platform/platform.hpp"

namespace kc {

bool parse_context_options(const Json* options, ContextOptions& out, Error& error) {
  if (!options || options->is_null()) return true;
  if (!options->is_object()) {
    error.set("invalid_options", "options_json must be a JSON object");
    return false;
  }
  if (const Json* v = options->find("targetProvider"); v && v->is_string()) out.target_provider = v->text;
  if (const Json* v = options->find("stripThoughtSignatures"); v && v->is_bool()) {
    out.strip_thought_signatures = v->boolean != 0;
  }
  if (const Json* v = options->find("toolResultLimitChars"); v && v->is_number()) {
    out.tool_result_limit_chars = round_half_away(v->number);
  }
  if (const Json* v = options->find("salienceKeepChars"); v && v->is_number()) {
    out.salience_keep_chars = round_half_away(v->number);
  }
  if (const Json* v = options->find("systemPromptChars"); v && v->is_number()) {
    out.system_prompt_chars = std::max<std::int64_t>(0, round_half_away(v->number));
  }
  if (const Json* v = options->find("systemPromptTokens"); v && v->is_number() && out.system_prompt_chars <= 0) {
    out.system_prompt_chars = std::max<std::int64_t>(0, round_half_away(v->number)) * 4;
  }
  const Json* salience = options->find("salience");
  if (!salience || !salience->is_object()) return true;
  for (const auto& m : salience->members) {
    if (!m.second.is_string()) continue;
    std::string action = lowercase(m.second.text);
    if (action != "keep" && action != "fold" && action != "drop") {
      error.set("invalid_options", "salience action for " + m.first + " must be keep, fold or drop");
      return false;
    }
    out.salience_actions[lowercase(m.first)] = action;
  }
  return true;
}

}  // namespace kc
