// Outline scanners of the transcript dialects without a tree: Antigravity logs, Codex
// rollout files, and flat chat logs ("generic", with the "cursor" variant).
#include <cerrno>
#include <cstdlib>

#include "outline/outline.hpp"

namespace kc {

namespace {

const std::vector<std::string_view>& antigravity_keys() {
  static const std::vector<std::string_view> k = {"type", "step_index", "created_at", "timestamp", "content", "response"};
  return k;
}
const std::vector<std::string_view>& codex_keys() {
  static const std::vector<std::string_view> k = {"type", "timestamp", "payload", "item"};
  return k;
}
const std::vector<std::string_view>& codex_payload_keys() {
  static const std::vector<std::string_view> k = {"type", "role", "content", "message", "text"};
  return k;
}
const std::vector<std::string_view>& generic_keys() {
  static const std::vector<std::string_view> k = {"id", "uuid", "role", "content", "timestamp",
                                                  "message", "type", "createdAt", "text"};
  return k;
}
const std::vector<std::string_view>& generic_msg_keys() {
  static const std::vector<std::string_view> k = {"role", "content", "timestamp"};
  return k;
}

// Adds a visible record when the content has a preview or media ("[Media]" stands in).
void add_message(std::vector<OutlineRecord>& records, const TranscriptLine& line, std::string id, std::string role,
                 const ContentSpan& span, std::int64_t time_ms) {
  std::string preview = clean_preview(span.text);
  if (preview.empty() && !span.has_media) return;
  OutlineRecord r;
  r.id = std::move(id);
  r.role = std::move(role);
  r.preview = preview.empty() ? "[Media]" : preview;
  r.timestamp_ms = time_ms;
  r.byte_offset = line.offset;
  r.byte_length = line.text.size();
  r.line = line.number;
  r.visible = true;
  r.has_media = span.has_media;
  records.push_back(std::move(r));
}

}  // namespace

void scan_antigravity(const MappedFile& file, std::int32_t limit, Json& out) {
  std::vector<OutlineRecord> records;
  std::vector<TopField> fields;
  std::string err;
  std::uint64_t lines = 0;
  for_each_transcript_line(file.view(), [&](const TranscriptLine& line) {
    ++lines;
    if (line.text.size() < 2) return;
    if (!scan_top_level(line.text.data(), line.text.size(), antigravity_keys(), fields, err)) return;
    std::string type;
    bool has_step = false;
    long long step = 0;
    std::int64_t time_ms = 0;
    const TopField* content = nullptr;
    const TopField* response = nullptr;
    for (const auto& f : fields) {
      if (f.key == "type") {
        type = span_str(f);
      } else if (f.key == "step_index") {
        std::string_view v = f.value;
        std::size_t i = 0;
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r')) ++i;
        std::string copy(v.substr(i, 32));
        char* endp = nullptr;
        errno = 0;
        long long n = std::strtoll(copy.c_str(), &endp, 10);
        has_step = endp != copy.c_str();
        if (has_step) step = n;
      } else if (f.key == "created_at") {
        span_timestamp_ms(f, time_ms);
      } else if (f.key == "timestamp") {
        if (time_ms == 0) span_timestamp_ms(f, time_ms);
      } else if (f.key == "content") {
        content = &f;
      } else if (f.key == "response") {
        response = &f;
      }
    }
    bool user = type == "USER_INPUT";
    if (!user && type != "PLANNER_RESPONSE") return;
    ContentSpan span = content ? extract_content_span(content->value) : ContentSpan();
    if (!user && clean_preview(span.text).empty() && !span.has_media && response) {
      span = extract_content_span(response->value);
    }
    std::string id = std::string(user ? "agy-u-" : "agy-a-") +
                     (has_step ? std::to_string(step) : "byte-" + std::to_string(line.offset));
    add_message(records, line, std::move(id), user ? "user" : "assistant", span, time_ms);
  });
  build_result_json("antigravity", lines, lines, records, limit, out);
}

void scan_codex(const MappedFile& file, std::int32_t limit, Json& out) {
  std::vector<OutlineRecord> records;
  std::vector<TopField> fields, inner;
  std::string err;
  std::uint64_t lines = 0, ordinal = 0;
  for_each_transcript_line(file.view(), [&](const TranscriptLine& line) {
    ++lines;
    if (line.text.size() < 2) return;
    ++ordinal;
    if (!scan_top_level(line.text.data(), line.text.size(), codex_keys(), fields, err)) return;
    if (fields.empty()) return;
    std::string type;
    std::int64_t time_ms = 0;
    const TopField* payload = nullptr;
    const TopField* item = nullptr;
    for (const auto& f : fields) {
      if (f.key == "type") type = span_str(f);
      else if (f.key == "timestamp") span_timestamp_ms(f, time_ms);
      else if (f.key == "payload") payload = &f;
      else if (f.key == "item") item = &f;
    }
    if (type == "response_item" && payload) {
      if (!scan_top_level(payload->value.data(), payload->value.size(), codex_payload_keys(), inner, err)) return;
      std::string ptype, role;
      const TopField* content = nullptr;
      for (const auto& f : inner) {
        if (f.key == "type") ptype = span_str(f);
        else if (f.key == "role") role = span_str(f);
        else if (f.key == "content") content = &f;
      }
      if (ptype != "message" || (role != "user" && role != "assistant") || !content) return;
      std::string id = std::string(role == "user" ? "cdx-ru-" : "cdx-ra-") + std::to_string(ordinal);
      add_message(records, line, std::move(id), role, extract_content_span(content->value), time_ms);
    } else if (type == "item.completed" && item) {
      if (!scan_top_level(item->value.data(), item->value.size(), codex_payload_keys(), inner, err)) return;
      std::string itype;
      const TopField* text = nullptr;
      const TopField* content = nullptr;
      for (const auto& f : inner) {
        if (f.key == "type") itype = span_str(f);
        else if (f.key == "text") text = &f;
        else if (f.key == "content") content = &f;
      }
      bool user = itype == "userMessage";
      if (!user && itype != "agentMessage") return;
      const TopField* source = content ? content : text;
      if (!source) return;
      std::string id = std::string(user ? "cdx-u-" : "cdx-a-") + std::to_string(ordinal);
      add_message(records, line, std::move(id), user ? "user" : "assistant", extract_content_span(source->value), time_ms);
    }
  });
  build_result_json("codex", lines, lines, records, limit, out);
}

void scan_generic(const MappedFile& file, std::int32_t limit, Json& out, const std::string& dialect) {
  const bool cursor = dialect == "cursor";
  std::vector<OutlineRecord> records;
  std::vector<TopField> fields, inner;
  std::string err;
  std::uint64_t lines = 0;
  for_each_transcript_line(file.view(), [&](const TranscriptLine& line) {
    ++lines;
    if (line.text.size() < 2) return;
    if (!scan_top_level(line.text.data(), line.text.size(), generic_keys(), fields, err)) return;
    std::string id, role, type;
    std::int64_t time_ms = 0;
    std::string_view content, message, text;
    bool has_content = false, has_message = false, has_text = false;
    for (const auto& f : fields) {
      if (f.key == "id") {
        id = span_str(f);
      } else if (f.key == "uuid") {
        if (id.empty()) id = span_str(f);
      } else if (f.key == "role") {
        role = span_str(f);
      } else if (f.key == "content") {
        content = f.value;
        has_content = true;
      } else if (f.key == "message") {
        message = f.value;
        has_message = true;
      } else if (f.key == "timestamp") {
        span_timestamp_ms(f, time_ms);
      } else if (cursor && f.key == "type") {
        type = span_str(f);
      } else if (cursor && f.key == "text") {
        text = f.value;
        has_text = true;
      } else if (cursor && f.key == "createdAt") {
        if (time_ms == 0) span_timestamp_ms(f, time_ms);
      }
    }
    if (cursor && role.empty()) role = type;
    if ((!has_content || cursor || role.empty()) && has_message &&
        scan_top_level(message.data(), message.size(), generic_msg_keys(), inner, err)) {
      for (const auto& f : inner) {
        if (f.key == "timestamp") {
          if (time_ms == 0) span_timestamp_ms(f, time_ms);
        } else if (f.key == "content") {
          content = f.value;
          has_content = true;
        } else if (f.key == "role") {
          if (role.empty()) role = span_str(f);
        }
      }
    }
    if (role != "user" && role != "assistant") return;
    if (!has_content && cursor && has_text) {
      content = text;
      has_content = true;
    }
    if (!has_content) return;
    ContentSpan span = extract_content_span(content);
    if (span.tool_results_only) return;
    add_message(records, line, id.empty() ? "msg-" + std::to_string(line.number) : id, role, span, time_ms);
  });
  build_result_json(dialect, lines, lines, records, limit, out);
}

}  // namespace kc
