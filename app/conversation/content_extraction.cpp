#include "app/conversation/content_extraction.hpp"

#include <algorithm>
#include <cmath>

#include "app/conversation/json_access.hpp"
#include "app/conversation/text_util.hpp"

namespace velinto::conversation {

namespace json {

namespace {
void writeSorted(const kc::Json& v, std::string& out) {
  if (v.is_object()) {
    std::vector<const kc::Json::Member*> members;
    members.reserve(v.members.size());
    for (const auto& m : v.members) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    out.push_back('{');
    bool first = true;
    for (const auto* m : members) {
      if (!first) out.push_back(',');
      first = false;
      kc::append_escaped(out, m->first);
      out.push_back(':');
      writeSorted(m->second, out);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      if (i) out.push_back(',');
      writeSorted(v.items[i], out);
    }
    out.push_back(']');
  } else {
    kc::write_json_into(v, out);
  }
}
}  // namespace

std::optional<std::string> sortedJson(const kc::Json* value) {
  if (!value || !(value->is_object() || value->is_array())) return std::nullopt;
  std::string out;
  writeSorted(*value, out);
  return out;
}

}  // namespace json

namespace {
std::optional<ConversationMediaReference> mediaReference(const kc::Json& element) {
  // Least a media card can address: a kind and a path, URL or stored id.
  const std::string* path = json::nonEmptyStr(&element, "path");
  if (!path) path = json::nonEmptyStr(&element, "url");
  if (!path) path = json::nonEmptyStr(&element, "id");
  if (!path) return std::nullopt;
  ConversationMediaReference ref;
  ref.kind = json::optNonEmpty(&element, "kind").value_or("file");
  ref.json = json::sortedJson(&element).value_or("{}");
  return ref;
}
}  // namespace

ContentParts content(const kc::Json* value) {
  ContentParts parts;
  if (!value) return parts;
  if (value->is_string()) {
    if (!value->text.empty()) parts.push_back(ConversationContentPart::makeText(value->text));
    return parts;
  }
  if (!value->is_array()) return parts;
  for (const kc::Json& el : value->items) {
    if (!el.is_object()) {
      parts.push_back(ConversationContentPart::makeOther("[content part this build cannot read]"));
      continue;
    }
    const std::string* typePtr = json::str(&el, "type");
    std::string type = typePtr ? *typePtr : "unknown";
    if (type == "text") {
      if (const std::string* t = json::nonEmptyStr(&el, "text")) parts.push_back(ConversationContentPart::makeText(*t));
    } else if (type == "media_reference") {
      if (auto ref = mediaReference(el)) {
        ConversationContentPart p;
        p.kind = ConversationContentPart::Kind::media;
        p.media = *ref;
        parts.push_back(std::move(p));
      } else {
        parts.push_back(ConversationContentPart::makeOther("[media reference this build cannot address]"));
      }
    } else if (type == "image") {
      std::string mime = json::optStr(&el, "mimeType").value_or("image/png");
      if (const std::string* data = json::nonEmptyStr(&el, "data")) {
        ConversationContentPart p;
        p.kind = ConversationContentPart::Kind::inlineImage;
        p.mimeType = mime;
        p.text = *data;
        parts.push_back(std::move(p));
      } else if (auto bytes = json::optInt(&el, "bytes")) {
        parts.push_back(ConversationContentPart::makeOther("[" + mime + ", " + std::to_string(*bytes) + " bytes]"));
      } else {
        parts.push_back(ConversationContentPart::makeOther("[" + mime + "]"));
      }
    } else if (type == "thinking" || type == "toolCall") {
      // read by thinkingBlocks and toolCalls
    } else {
      parts.push_back(ConversationContentPart::makeOther("[" + type + " part]"));
    }
  }
  return parts;
}

std::optional<std::string> joined(const ContentParts& parts) {
  std::optional<std::string> out;
  for (const auto& p : parts) {
    if (p.kind != ConversationContentPart::Kind::text && p.kind != ConversationContentPart::Kind::other) continue;
    if (out) {
      out->push_back('\n');
      out->append(p.text);
    } else {
      out = p.text;
    }
  }
  return out;
}

ContentParts appending(const std::string& text, ContentParts parts) {
  if (!parts.empty() && parts.back().kind == ConversationContentPart::Kind::text) {
    parts.back().text.append(text);
  } else {
    parts.push_back(ConversationContentPart::makeText(text));
  }
  return parts;
}

std::string extractThinking(const kc::Json* value) {
  if (!value || !value->is_array()) return {};
  for (const auto& el : value->items)
    if (!el.is_object()) return {};
  std::string out;
  bool any = false;
  for (const auto& el : value->items) {
    const std::string* type = json::str(&el, "type");
    if (!type || *type != "thinking") continue;
    const std::string* t = json::nonEmptyStr(&el, "thinking");
    if (!t) continue;
    if (any) out.push_back('\n');
    out.append(*t);
    any = true;
  }
  return out;
}

std::vector<ThinkingBlock> thinkingBlocks(const kc::Json* message) {
  std::vector<ThinkingBlock> blocks;
  const kc::Json* items = json::arr(message, "content");
  if (!items) return blocks;
  for (const auto& el : items->items) {
    if (!el.is_object()) continue;
    const std::string* type = json::str(&el, "type");
    if (!type || *type != "thinking") continue;
    if (json::isTrue(&el, "redacted")) continue;
    const std::string* raw = json::str(&el, "thinking");
    if (!raw) raw = json::str(&el, "text");
    std::string text = raw ? trimmed(*raw) : std::string();
    if (text.empty()) continue;
    const kc::Json* d = el.find("durationMs");
    if (!d) d = el.find("duration_ms");
    blocks.push_back({std::move(text), nonNegativeInt64(d)});
  }
  return blocks;
}

std::vector<MessageToolCall> toolCalls(const kc::Json* message) {
  std::vector<MessageToolCall> calls;
  const kc::Json* items = json::arr(message, "content");
  if (!items) return calls;
  for (const auto& el : items->items) {
    if (!el.is_object()) continue;
    const std::string* type = json::str(&el, "type");
    const std::string* id = json::str(&el, "id");
    if (!type || *type != "toolCall" || !id) continue;
    MessageToolCall call;
    call.id = *id;
    call.name = json::optStr(&el, "name").value_or("");
    const kc::Json* args = el.find("arguments");
    if (args && args->is_string()) {
      call.arguments = args->text;
    } else {
      call.arguments = json::sortedJson(args).value_or("");
    }
    if (const std::string* p = json::firstStr(&el, {"parentToolCallId", "parentCallId", "parent_call_id"}))
      call.parentId = *p;
    calls.push_back(std::move(call));
  }
  return calls;
}

std::optional<std::string> argumentsText(const kc::Json* value) {
  if (value && value->is_string()) return value->text;
  return json::sortedJson(value);
}

std::optional<std::string> toolResultText(const kc::Json* value) {
  if (!value) return std::nullopt;
  if (value->is_object()) {
    ContentParts parts = content(value->find("content"));
    if (!parts.empty()) return joined(parts);
    return json::sortedJson(value);
  }
  if (value->is_string()) return value->text;
  if (value->is_array()) return json::sortedJson(value);
  return std::nullopt;
}

std::optional<ContentParts> toolResultContent(const kc::Json* value) {
  if (!value || !value->is_object() || !value->find("content")) return std::nullopt;
  ContentParts parts = content(value->find("content"));
  if (parts.empty()) return std::nullopt;
  return parts;
}

std::optional<std::int64_t> nonNegativeInt64(const kc::Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  double v = value->number;
  if (!std::isfinite(v) || v < 0 || v >= 9223372036854775808.0) return std::nullopt;
  return kc::round_half_away(v);
}

}  // namespace velinto::conversation
