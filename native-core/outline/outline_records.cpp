// What the outline scanners share: readers of raw member values, the content and preview
// rules, and the result document.
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "outline/outline.hpp"

namespace kc {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view skip_ws(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && is_ws(v[i])) ++i;
  return v.substr(i);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const std::vector<std::string_view>& block_keys() {
  static const std::vector<std::string_view> keys = {"type", "text", "content", "media"};
  return keys;
}

enum class BlockKind { ToolResult, Ignored, Media, Text };

BlockKind classify_block(const std::string& type) {
  static const char* kToolResults[] = {"tool_result", "toolResult"};
  static const char* kIgnored[] = {"thinking", "reasoning", "toolCall", "tool_use", "server_tool_use", "redacted_thinking"};
  static const char* kMedia[] = {"image", "input_image", "image_url", "localImage", "media", "audio", "document"};
  static const char* kText[] = {"text", "input_text", "output_text", ""};
  for (const char* t : kToolResults) if (type == t) return BlockKind::ToolResult;
  for (const char* t : kIgnored) if (type == t) return BlockKind::Ignored;
  for (const char* t : kMedia) if (type == t) return BlockKind::Media;
  for (const char* t : kText) if (type == t) return BlockKind::Text;
  return BlockKind::Ignored;
}

// End of the array element that starts at `p`.
const char* element_end(const char* p, const char* end) {
  char c = *p;
  if (c == '"') {
    ++p;
    while (p < end && *p != '"') {
      if (*p == '\\') ++p;
      ++p;
    }
    return p < end ? p + 1 : end;
  }
  if (c == '[' || c == '{') {
    int depth = 0;
    while (p < end) {
      char b = *p;
      if (b == '"') {
        ++p;
        while (p < end && *p != '"') {
          if (*p == '\\') ++p;
          ++p;
        }
        if (p >= end) return end;
        ++p;
        continue;
      }
      if (b == '[' || b == '{') ++depth;
      if (b == ']' || b == '}') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return end;
  }
  while (p < end && !is_ws(*p) && *p != ',' && *p != ']' && *p != '}') ++p;
  return p;
}

}  // namespace

std::string decode_json_string_span(const char* data, std::size_t size, std::size_t max_bytes) {
  std::string_view v = skip_ws(std::string_view(data, size));
  if (v.empty() || v[0] != '"') return std::string();
  std::string out;
  out.reserve(std::min(max_bytes, size));
  std::size_t i = 1;
  while (i < v.size()) {
    if (out.size() >= max_bytes) break;
    char c = v[i];
    if (c == '"') break;
    if (c != '\\') {
      // Copy the run of plain bytes up to the next quote, backslash or the maximum at once.
      std::size_t run = i;
      const std::size_t limit = std::min(v.size(), i + (max_bytes - out.size()));
      while (run < limit && v[run] != '"' && v[run] != '\\') ++run;
      out.append(v.data() + i, run - i);
      i = run;
      continue;
    }
    if (i + 1 >= v.size()) break;
    char e = v[i + 1];
    switch (e) {
      case 'b': out += '\x08'; i += 2; break;
      case 'f': out += '\x0C'; i += 2; break;
      case 'n': out += '\n'; i += 2; break;
      case 'r': out += '\r'; i += 2; break;
      case 't': out += '\t'; i += 2; break;
      case 'u': {
        if (v.size() - (i + 2) < 4) {
          i += 2;  // the backslash and the u are dropped
          break;
        }
        std::uint32_t cp = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
          int h = hex_digit(v[i + 2 + static_cast<std::size_t>(k)]);
          if (h < 0) ok = false;
          cp = cp * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
        }
        if (ok) append_code_unit(out, cp);
        i += 6;
        break;
      }
      default:
        out += e;
        i += 2;
    }
  }
  return out;
}

std::string span_str(const TopField& field) {
  std::string_view v = skip_ws(field.value);
  if (v.empty()) return std::string();
  if (v[0] == '"') return decode_json_string_span(v.data(), v.size(), 512);
  std::size_t e = v.size();
  while (e > 0 && is_ws(v[e - 1])) --e;
  return std::string(v.substr(0, e));
}

void span_timestamp_ms(const TopField& field, std::int64_t& time_ms) {
  std::string_view v = skip_ws(field.value);
  if (v.empty()) return;
  if (v[0] == '"') {
    std::string text = decode_json_string_span(v.data(), v.size(), 64);
    std::int64_t ms = 0;
    if (parse_iso8601_millis(text, ms)) time_ms = ms;
    return;
  }
  if (v[0] == '-' || (v[0] >= '0' && v[0] <= '9')) {
    std::string copy(v.substr(0, 64));
    char* endp = nullptr;
    double d = std::strtod(copy.c_str(), &endp);
    if (endp == copy.c_str() || !(d > 0)) return;
    double ms = d > 1e11 ? d : d * 1000;
    if (ms >= 9.2e18) return;
    time_ms = static_cast<std::int64_t>(ms);
  }
}

bool extract_prefix_string(std::string_view text, std::string_view key, std::string& out) {
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return false;
  std::size_t p = at + key.size();
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  if (p >= text.size() || text[p] != ':' || p + 1 >= text.size()) return false;
  ++p;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  if (p >= text.size()) return false;
  if (text[p] == 'n') {
    if (text.size() - p >= 4 && text.substr(p, 4) == "null") {
      out.clear();
      return true;
    }
    return false;
  }
  if (text[p] == '"') {
    std::size_t q = p + 1;
    while (q < text.size() && text[q] != '"') {
      if (text[q] == '\\') return false;
      ++q;
    }
    if (q >= text.size()) return false;
    out.assign(text.substr(p + 1, q - p - 1));
    return true;
  }
  return false;
}

ContentSpan extract_content_span(std::string_view value) {
  ContentSpan span;
  std::string_view v = skip_ws(value);
  if (v.empty()) return span;
  if (v[0] == '"') {
    span.text = decode_json_string_span(v.data(), v.size(), 1200);
    return span;
  }
  if (v[0] != '[') return span;
  bool saw_tool_result = false, saw_content = false;
  const char* p = v.data() + 1;
  const char* end = v.data() + v.size();
  thread_local std::vector<TopField> fields;
  std::string err;
  while (p < end) {
    while (p < end && (is_ws(*p) || *p == ',')) ++p;
    if (p >= end || *p == ']') break;
    const char* e = element_end(p, end);
    if (*p == '{') {
      if (scan_top_level(p, static_cast<std::size_t>(e - p), block_keys(), fields, err)) {
        std::string type;
        const TopField* text = nullptr;
        const TopField* content = nullptr;
        for (const auto& f : fields) {
          if (f.key == "type") type = span_str(f);
          else if (f.key == "text") text = &f;
          else if (f.key == "content") content = &f;
          else if (f.key == "media") span.has_media = true;
        }
        switch (classify_block(type)) {
          case BlockKind::ToolResult: saw_tool_result = true; break;
          case BlockKind::Media:
            span.has_media = true;
            saw_content = true;
            break;
          case BlockKind::Text: {
            saw_content = true;
            const TopField* source = text ? text : content;
            if (source && span.text.size() < 1200) {
              std::string piece = decode_json_string_span(source->value.data(), source->value.size(), 1200 - span.text.size());
              if (!piece.empty()) {
                if (!span.text.empty()) span.text += ' ';
                span.text += piece;
              }
            }
            break;
          }
          case BlockKind::Ignored: break;
        }
      }
    }
    if (e <= p) break;
    p = e;
  }
  span.tool_results_only = saw_tool_result && !saw_content && !span.has_media;
  return span;
}

void strip_tag_block(std::string& text, std::string_view open, std::string_view close) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t o = text.find(open, pos);
    if (o == std::string::npos) return;
    std::size_t c = text.find(close, o + open.size());
    if (c == std::string::npos) {
      text.erase(o);
      return;
    }
    text.erase(o, c + close.size() - o);
    pos = o;
  }
}

std::string clean_preview(std::string text) {
  if (text.empty()) return std::string();
  std::size_t req = text.find("<USER_REQUEST>");
  if (req != std::string::npos) {
    std::size_t start = req + std::strlen("<USER_REQUEST>");
    std::size_t stop = text.find("</USER_REQUEST>", start);
    text = text.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
  }
  static const std::pair<const char*, const char*> kTags[] = {
      {"<SYSTEM_MESSAGE>", "</SYSTEM_MESSAGE>"},       {"<system-reminder>", "</system-reminder>"},
      {"<environment_context>", "</environment_context>"}, {"<ide_opened_file>", "</ide_opened_file>"},
      {"<ide_selection>", "</ide_selection>"},          {"<INSTRUCTIONS>", "</INSTRUCTIONS>"},
      {"<turn_aborted>", "</turn_aborted>"},            {"<task-notification>", "</task-notification>"}};
  for (const auto& [open, close] : kTags) strip_tag_block(text, open, close);
  std::string preview;
  bool last_ws = true;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (is_ws(ch)) {
      if (!last_ws) preview += ' ';
      last_ws = true;
      continue;
    }
    if (c < 0x20) continue;
    preview += ch;
    last_ws = false;
    if (preview.size() >= 180) break;
  }
  while (!preview.empty() && preview.back() == ' ') preview.pop_back();
  if (!preview.empty()) {
    std::size_t i = preview.size() - 1;
    while (i > 0 && static_cast<unsigned char>(preview[i]) >= 0x80 && static_cast<unsigned char>(preview[i]) <= 0xBF) --i;
    unsigned char lead = static_cast<unsigned char>(preview[i]);
    std::size_t need = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (preview.size() - i < need) preview.resize(i);
  }
  return preview;
}

void build_result_json(const std::string& format, std::uint64_t total_lines, std::uint64_t branch_entries,
                       const std::vector<OutlineRecord>& records, std::int32_t limit, Json& out) {
  auto num = [](std::uint64_t v) { return Json::number_value(static_cast<double>(v)); };
  out = Json::object();
  out.put("ok", Json::boolean_value(true));
  out.put("format", Json::string_value(format));
  out.put("totalLines", num(total_lines));
  out.put("branchEntries", num(branch_entries));
  Json messages = Json::array();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const OutlineRecord& r = records[i];
    Json m = Json::object();
    m.put("id", Json::string_value(r.id));
    m.put("role", Json::string_value(r.role));
    m.put("preview", Json::string_value(r.preview));
    m.put("timestampMs", Json::number_value(static_cast<double>(r.timestamp_ms)));
    m.put("byteOffset", num(r.byte_offset));
    m.put("byteLength", num(r.byte_length));
    m.put("line", num(r.line));
    m.put("index", num(i));
    m.put("hasMedia", Json::boolean_value(r.has_media));
    messages.push(std::move(m));
  }
  out.put("messages", std::move(messages));
  if (records.empty()) {
    out.put("tailAnchorId", Json());
    out.put("tailAnchorOffset", Json());
    return;
  }
  std::size_t l = static_cast<std::size_t>(std::max<std::int32_t>(limit, 1));
  const OutlineRecord& anchor = records.size() > l ? records[records.size() - l] : records[0];
  out.put("tailAnchorId", Json::string_value(anchor.id));
  out.put("tailAnchorOffset", num(anchor.byte_offset));
}

}  // namespace kc
