// Message content measures: the one way every planner measures a journal message.
#include "context/context.hpp"

namespace kc {

namespace {

// The "text" parts of a content array, in order.
template <typename Fn>
void for_each_text_part(const Json& content, Fn&& fn) {
  for (const Json& part : content.items) {
    if (!part.is_object()) continue;
    const Json* type = part.find("type");
    if (!type || !type->is_string() || type->text != "text") continue;
    const Json* text = part.find("text");
    if (!text || !text->is_string()) continue;
    fn(text->text);
  }
}

std::int64_t string_chars(const Json* v) { return v && v->is_string() ? utf8_codepoints(v->text) : 0; }

}  // namespace

std::string content_text(const Json* content) {
  if (!content) return std::string();
  if (content->is_string()) return content->text;
  std::string out;
  if (content->is_array()) {
    for_each_text_part(*content, [&](const std::string& t) {
      if (!out.empty()) out += '\n';
      out += t;
    });
  }
  return out;
}

std::int64_t content_chars(const Json* content) { return utf8_codepoints(content_text(content)); }

std::int64_t content_text_length(const Json* content) {
  if (!content) return 0;
  if (content->is_string()) return utf8_codepoints(content->text);
  std::int64_t n = 0;
  bool first = true;
  if (content->is_array()) {
    for_each_text_part(*content, [&](const std::string& t) {
      if (!first) ++n;
      first = false;
      n += utf8_codepoints(t);
    });
  }
  return n;
}

std::int64_t content_images(const Json* content) {
  if (!content || !content->is_array()) return 0;
  std::int64_t n = 0;
  for (const Json& part : content->items) {
    if (!part.is_object()) continue;
    const Json* type = part.find("type");
    if (type && type->is_string() && type->text == "image") ++n;
  }
  return n;
}

MessageCost message_cost(const Json& message, std::uint64_t limit) {
  MessageCost cost;
  std::string role = string_field(message, "role", "");
  const Json* content = message.find("content");
  if (role == "bashExecution") {
    const Json* exclude = message.find("excludeFromContext");
    if (exclude && exclude->is_true()) return cost;
    cost.chars = string_chars(message.find("command")) + string_chars(message.find("output")) + 32;
    return cost;
  }
  if (role == "toolResult") {
    std::int64_t len = content_text_length(content);
    std::int64_t lim = static_cast<std::int64_t>(limit);
    cost.chars = (len < lim || lim < 1) ? len + 32 : lim / 4 + lim / 2 + 64 + 32;
    cost.image_tokens = 1200 * content_images(content);
    cost.tool_result_chars = len;
    return cost;
  }
  if (role == "assistant") {
    cost.chars = content_text_length(content) + 32;
    if (content && content->is_array()) {
      for (const Json& part : content->items) {
        if (!part.is_object()) continue;
        const Json* type = part.find("type");
        if (!type || !type->is_string()) continue;
        if (type->text == "thinking") {
          cost.chars += string_chars(part.find("thinking"));
        } else if (type->text == "toolCall") {
          cost.chars += 24;
          const Json* name = part.find("name");
          if (name && name->is_string()) cost.chars += static_cast<std::int64_t>(name->text.size());
          if (const Json* args = part.find("arguments")) cost.chars += json_measure(*args);
        }
      }
    }
    return cost;
  }
  cost.chars = content_text_length(content) + 24;
  cost.image_tokens = 1200 * content_images(content);
  return cost;
}

std::string cap_oversized_tool_output(std::string_view text, std::uint64_t limit) {
  if (limit == 0) return std::string(text);
  std::uint64_t n = static_cast<std::uint64_t>(utf8_codepoints(text));
  if (n < limit && text.size() < limit) return std::string(text);
  std::string marker = "\n\n[... truncated oversized tool output (" + std::to_string(n) +
                       " chars) for context safety ...]\n\n";
  std::string head = utf8_head(text, limit / 2);
  std::string tail = utf8_tail(text, limit / 4);
  // A multi-byte text can pass the character test and still reach the limit in bytes;
  // then the head and a shorter tail are kept, and they may overlap. That text is left
  // as the builder makes it: the measures assume the same capped size either way.
  if (head.size() + tail.size() < limit) return head + marker + tail;
  return head + marker + utf8_tail(text, limit / 8);
}

}  // namespace kc
