// The context builder: which entries of a branch a model sees, rendered and measured.
#include <unordered_map>

#include "context/context.hpp"
#include "platform/platform.hpp"

namespace kc {

namespace {

bool is_string(const Json* v) { return v && v->is_string(); }

std::string type_of(const Json& entry) { return string_field(entry, "type", ""); }

// "timestamp" last, when the entry's own time stamp reads as ISO-8601.
void put_timestamp(Json& msg, const Json& entry) {
  const Json* ts = entry.find("timestamp");
  std::int64_t ms = 0;
  if (is_string(ts) && parse_iso8601_millis(ts->text, ms)) msg.put("timestamp", Json::number_value(static_cast<double>(ms)));
}

void copy_if_string(Json& msg, const Json& from, const char* key) {
  const Json* v = from.find(key);
  if (is_string(v)) msg.put(key, *v);
}

void copy_if_present(Json& msg, const Json& from, const char* key) {
  const Json* v = from.find(key);
  if (v && !v->is_null()) msg.put(key, *v);
}

void copy_if_bool(Json& msg, const Json& from, const char* key) {
  const Json* v = from.find(key);
  if (v && v->is_bool()) msg.put(key, *v);
}

std::string salience_action(const ContextOptions& options, const std::string& tool_name) {
  auto it = options.salience_actions.find(lowercase(tool_name));
  return it == options.salience_actions.end() ? "keep" : it->second;
}

bool provider_matches(const ContextOptions& options, const std::string& provider) {
  return options.target_provider.empty() || provider.empty() ||
         lowercase(options.target_provider) == lowercase(provider);
}

Json render_assistant_content(const Json* content, bool strip) {
  Json out = Json::array();
  if (content && content->is_string()) {
    Json part = Json::object();
    part.put("type", Json::string("text"));
    part.put("text", *content);
    out.push(std::move(part));
  } else if (content && content->is_array()) {
    for (const Json& item : content->items) {
      Json copy = item;
      if (strip && copy.is_object()) {
        copy.remove("thought_signature");
        copy.remove("thoughtSignature");
        copy.remove("textSignature");
      }
      out.push(std::move(copy));
    }
  }
  return out;
}

struct Counters {
  std::int64_t chars = 0;
  std::int64_t image_tokens = 0;
};

// Tool result text after capping and the tool's salience action.
std::string tool_result_text(const std::string& text, const std::string& tool_name, const ContextOptions& options,
                             ContextBuild& out) {
  std::string capped = cap_oversized_tool_output(text, static_cast<std::uint64_t>(std::max<std::int64_t>(0, options.tool_result_limit_chars)));
  std::string action = salience_action(options, tool_name);
  std::string chars = std::to_string(utf8_codepoints(capped));
  if (action == "fold") {
    ++out.fold_count;
    return utf8_head(capped, static_cast<std::size_t>(std::max<std::int64_t>(0, options.salience_keep_chars))) +
           "\n\n[... folded " + tool_name + " tool output: " + chars + " chars; salience=fold ...]\n\n";
  }
  if (action == "drop") {
    ++out.drop_count;
    return "[... dropped " + tool_name + " tool output: " + chars + " chars; salience=drop ...]";
  }
  ++out.keep_count;
  return capped;
}

void render_message(const Json& entry, const Json& message, const std::string& role, const Json* content,
                    const ContextOptions& options, ContextBuild& out, Counters& counters) {
  Json msg = Json::object();
  msg.put("role", Json::string_value(role));
  if (role == "toolResult") {
    ++out.tool_result_count;
    std::string text = content_text(content);
    out.chars_before += static_cast<std::int64_t>(text.size());
    std::string tool_name = string_field(message, "toolName", "tool");
    std::string result = tool_result_text(text, tool_name, options, out);
    out.chars_after += static_cast<std::int64_t>(result.size());
    Json parts = Json::array();
    if (!result.empty()) {
      Json part = Json::object();
      part.put("type", Json::string("text"));
      part.put("text", Json::string_value(result));
      parts.push(std::move(part));
    }
    if (content && content->is_array()) {
      for (const Json& item : content->items) {
        if (item.is_object() && string_field(item, "type", "") == "image") parts.push(item);
      }
    }
    msg.put("content", std::move(parts));
    copy_if_string(msg, message, "toolName");
    copy_if_string(msg, message, "toolCallId");
    copy_if_bool(msg, message, "isError");
    copy_if_present(msg, message, "details");
    put_timestamp(msg, entry);
    counters.chars += utf8_codepoints(result) + 32;
    counters.image_tokens += 1200 * content_images(content);
    out.messages.push(std::move(msg));
    return;
  }
  if (role == "assistant") {
    std::string provider = string_field(message, "provider", "");
    bool strip = options.strip_thought_signatures && !provider_matches(options, provider);
    msg.put("content", render_assistant_content(content, strip));
    if (!provider.empty()) msg.put("provider", Json::string_value(provider));
    copy_if_string(msg, message, "model");
    copy_if_string(msg, message, "api");
    copy_if_string(msg, message, "stopReason");
    put_timestamp(msg, entry);
    counters.chars += message_cost(msg, static_cast<std::uint64_t>(options.tool_result_limit_chars)).chars;
  } else if (role == "bashExecution") {
    copy_if_string(msg, message, "command");
    copy_if_string(msg, message, "output");
    copy_if_present(msg, message, "exitCode");
    copy_if_bool(msg, message, "cancelled");
    copy_if_bool(msg, message, "truncated");
    copy_if_string(msg, message, "fullOutputPath");
    copy_if_string(msg, message, "fullOutputError");
    put_timestamp(msg, entry);
    counters.chars += message_cost(msg, static_cast<std::uint64_t>(options.tool_result_limit_chars)).chars;
  } else {
    msg.put("content", content ? *content : Json());
    put_timestamp(msg, entry);
    MessageCost cost = message_cost(msg, static_cast<std::uint64_t>(options.tool_result_limit_chars));
    counters.chars += cost.chars;
    counters.image_tokens += cost.image_tokens;
  }
  out.messages.push(std::move(msg));
}

void measure_message(const Json& message, const std::string& role, const Json* replacement,
                     const ContextOptions& options, ContextBuild& out, Counters& counters) {
  const Json* measured = &message;
  Json copy;
  if (replacement) {
    copy = message;
    copy.put("content", *replacement);
    measured = &copy;
  }
  MessageCost cost = message_cost(*measured, static_cast<std::uint64_t>(options.tool_result_limit_chars));
  if (role == "toolResult") {
    ++out.tool_result_count;
    std::string action = salience_action(options, string_field(message, "toolName", "tool"));
    out.chars_before += cost.tool_result_chars;
    if (action == "fold") {
      ++out.fold_count;
      std::int64_t k = std::min(options.salience_keep_chars, cost.tool_result_chars);
      out.chars_after += k + 64;
      counters.chars += k + 96;
    } else if (action == "drop") {
      ++out.drop_count;
      out.chars_after += 64;
      counters.chars += 96;
    } else {
      ++out.keep_count;
      out.chars_after += std::max<std::int64_t>(cost.chars, 32) - 32;
      counters.chars += cost.chars;
    }
  } else {
    counters.chars += cost.chars;
  }
  counters.image_tokens += cost.image_tokens;
}

}  // namespace

bool build_context_from_branch(const SessionIndex&, const std::vector<ResolvedEntry>& entries,
                               const ContextOptions& options, ContextBuild& out, Error&, bool materialize) {
  out = ContextBuild();
  out.path_entry_count = static_cast<std::int64_t>(entries.size());

  // Branch state over every entry.
  std::size_t compaction_pos = entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& e = entries[i].entry;
    std::string type = type_of(e);
    if (type == "thinking_level_change") {
      const Json* level = e.find("thinkingLevel");
      if (is_string(level)) out.thinking_level = level->text;
    } else if (type == "model_change") {
      const Json* provider = e.find("provider");
      const Json* model_id = e.find("modelId");
      if (is_string(provider) && is_string(model_id)) {
        Json m = Json::object();
        m.put("provider", *provider);
        m.put("modelId", *model_id);
        out.model = std::move(m);
      }
    } else if (type == "message") {
      const Json* msg = e.find("message");
      if (msg && msg->is_object() && string_field(*msg, "role", "") == "assistant") {
        const Json* provider = msg->find("provider");
        const Json* model = msg->find("model");
        bool pinned_auto = out.model.is_object() && is_string(out.model.find("provider")) &&
                           lowercase(out.model.find("provider")->text) == "auto";
        if (is_string(provider) && is_string(model) && !pinned_auto) {
          Json m = Json::object();
          m.put("provider", *provider);
          m.put("modelId", *model);
          out.model = std::move(m);
        }
      }
    } else if (type == "compaction") {
      compaction_pos = i;
    }
  }

  // Selection.
  std::vector<const Json*> selected;
  if (compaction_pos == entries.size()) {
    for (const auto& r : entries) selected.push_back(&r.entry);
  } else {
    const Json& compaction = entries[compaction_pos].entry;
    selected.push_back(&compaction);
    std::string kept = string_field(compaction, "firstKeptEntryId", "");
    bool keeping = false;
    for (std::size_t i = 0; i < compaction_pos; ++i) {
      const Json& e = entries[i].entry;
      if (!keeping && !kept.empty()) {
        const Json* id = e.find("id");
        if (is_string(id) && id->text == kept) keeping = true;
      }
      if (!keeping) continue;
      if (type_of(e) == "message") {
        const Json* msg = e.find("message");
        if (msg && msg->is_object() && string_field(*msg, "role", "") == "system") continue;
      }
      selected.push_back(&e);
    }
    for (std::size_t i = compaction_pos + 1; i < entries.size(); ++i) selected.push_back(&entries[i].entry);
  }

  // Context edits among the selected entries.
  std::unordered_map<std::string, const Json*> edits;
  for (const Json* e : selected) {
    if (type_of(*e) != "context_edit") continue;
    const Json* target = e->find("targetId");
    if (is_string(target) && !target->text.empty()) edits[target->text] = e;
  }

  Counters counters;
  counters.chars = std::max<std::int64_t>(0, options.system_prompt_chars);
  for (std::size_t p = 0; p < selected.size(); ++p) {
    const Json& e = *selected[p];
    const Json* replacement = nullptr;
    const Json* id = e.find("id");
    if (is_string(id) && !id->text.empty()) {
      auto it = edits.find(id->text);
      if (it != edits.end()) {
        const Json* rep = it->second->find("replacement");
        if (!rep || rep->is_null()) continue;  // removed from the context
        if (rep->is_object()) replacement = rep->find("content");
      }
    }
    std::string type = type_of(e);
    if (type == "compaction") {
      if (p != 0) continue;
      Json msg = Json::object();
      msg.put("role", Json::string("compactionSummary"));
      std::string summary = string_field(e, "summary", "");
      msg.put("summary", Json::string_value(summary));
      const Json* tokens = e.find("tokensBefore");
      if (tokens && tokens->is_number()) {
        msg.put("tokensBefore", Json::number_value(static_cast<double>(round_half_away(tokens->number))));
      }
      put_timestamp(msg, e);
      const Json* system = e.find("systemMessage");
      if (system && system->is_object()) {
        counters.chars += content_chars(system->find("content")) + 24;
        if (materialize) out.messages.push(*system);
      }
      Json record = Json::object();
      if (is_string(id)) record.put("entryId", *id);
      if (tokens && tokens->is_number()) {
        record.put("tokensBefore", Json::number_value(static_cast<double>(round_half_away(tokens->number))));
      }
      record.put("summaryChars", Json::number_value(static_cast<double>(summary.size())));
      out.compaction = std::move(record);
      counters.chars += utf8_codepoints(summary) + 96;
      if (materialize) out.messages.push(std::move(msg));
    } else if (type == "branch_summary") {
      const Json* summary = e.find("summary");
      if (!is_string(summary) || summary->text.empty()) continue;
      counters.chars += utf8_codepoints(summary->text) + 96;
      if (materialize) {
        Json msg = Json::object();
        msg.put("role", Json::string("branchSummary"));
        msg.put("summary", *summary);
        copy_if_string(msg, e, "fromId");
        put_timestamp(msg, e);
        out.messages.push(std::move(msg));
      }
    } else if (type == "custom_message") {
      const Json* content = replacement ? replacement : e.find("content");
      counters.chars += content_chars(content) + 24;
      if (materialize) {
        Json msg = Json::object();
        msg.put("role", Json::string("custom"));
        msg.put("content", content ? *content : Json::array());
        copy_if_string(msg, e, "customType");
        copy_if_present(msg, e, "display");
        copy_if_present(msg, e, "details");
        put_timestamp(msg, e);
        out.messages.push(std::move(msg));
      }
    } else if (type == "message") {
      const Json* message = e.find("message");
      if (!message || !message->is_object()) continue;
      const Json* role_v = message->find("role");
      if (!is_string(role_v)) continue;
      const std::string& role = role_v->text;
      if (role == "bashExecution") {
        const Json* exclude = message->find("excludeFromContext");
        if (exclude && exclude->is_true()) continue;
      }
      bool replaceable = role == "user" || role == "assistant" || role == "toolResult" || role == "custom";
      const Json* rep = replaceable ? replacement : nullptr;
      if (materialize) {
        render_message(e, *message, role, rep ? rep : message->find("content"), options, out, counters);
      } else {
        measure_message(*message, role, rep, options, out, counters);
      }
    }
  }
  out.context_chars = counters.chars;
  out.estimated_tokens = std::max<std::int64_t>(1, counters.chars / 4) + counters.image_tokens;
  return true;
}

bool build_context(const SessionIndex& index, const MappedFile& file, const std::string* leaf_id,
                   const ContextOptions& options, ContextBuild& out, Error& error) {
  std::vector<ResolvedEntry> branch;
  if (!resolve_branch(index, file, leaf_id, branch, error)) return false;
  return build_context_from_branch(index, branch, options, out, error, true);
}

}  // namespace kc
