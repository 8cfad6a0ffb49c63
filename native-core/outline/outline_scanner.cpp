// The outline entry point: choosing the transcript dialect, and the two scanners of
// tree-shaped transcripts (Pi journals and Claude Code transcripts).
#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "capi/operations.hpp"
#include "outline/outline.hpp"

namespace kc {

namespace {

const std::vector<std::string_view>& pi_line_keys() {
  static const std::vector<std::string_view> k = {"type", "id", "parentId", "timestamp", "message"};
  return k;
}
const std::vector<std::string_view>& pi_msg_keys() {
  static const std::vector<std::string_view> k = {"role", "content", "timestamp"};
  return k;
}
const std::vector<std::string_view>& claude_line_keys() {
  static const std::vector<std::string_view> k = {"type", "uuid", "parentUuid", "logicalParentUuid", "isSidechain",
                                                  "isMeta", "isCompactSummary", "timestamp", "message"};
  return k;
}
const std::vector<std::string_view>& claude_msg_keys() {
  static const std::vector<std::string_view> k = {"content"};
  return k;
}

struct ClaudeNode {
  std::string uuid;
  std::string parent_uuid;
  std::string logical_parent_uuid;
  bool meta = false;
  std::optional<std::size_t> fallback_parent;
  std::uint64_t byte_offset = 0, byte_length = 0, line = 0;
  TopField message;
  TopField timestamp;
  std::string role;
};

std::string detect_dialect(std::string_view file) {
  static const struct {
    std::vector<std::string_view> texts;
    const char* dialect;
  } kGroups[] = {
      {{"\"type\":\"session\"", "\"type\": \"session\""}, "pi"},
      {{"\"USER_INPUT\"", "\"PLANNER_RESPONSE\"", "\"step_index\""}, "antigravity"},
      {{"\"session_meta\"", "\"response_item\"", "\"event_msg\"", "\"item.completed\""}, "codex"},
      {{"\"parentUuid\"", "\"isSidechain\"", "\"file-history-snapshot\"", "\"permission-mode\"", "\"leafUuid\""}, "claude"},
  };
  // Claude Code starts a transcript with bookkeeping records ("api-request-route",
  // "queue-operation" for every queued message, "mode", "atis-latch", ...) that carry no
  // detection text, so detection goes on to the first line that decides. The window
  // bounds the read: only lines that start within it are examined, 512 bytes of each.
  constexpr std::size_t kDetectionWindow = 1 << 20;
  const std::string_view window = file.substr(0, kDetectionWindow);
  std::size_t pos = 0;
  while (pos < window.size()) {
    std::string_view head = file.substr(pos, 512);
    head = head.substr(0, head.find('\n'));
    const std::size_t nl = window.find('\n', pos);
    pos = nl == std::string_view::npos ? window.size() : nl + 1;
    if (head.size() < 3) continue;
    for (const auto& g : kGroups) {
      for (auto t : g.texts) {
        if (head.find(t) != std::string_view::npos) return g.dialect;
      }
    }
  }
  return "generic";
}

// A visible record for a user or assistant message with a preview or media.
bool make_visible(OutlineRecord& r, const std::string& role, const ContentSpan& span) {
  std::string preview = clean_preview(span.text);
  if (preview.empty() && !span.has_media) return false;
  r.role = role;
  r.preview = preview.empty() ? (role == "user" ? "[Attachment]" : "[Media]") : preview;
  r.has_media = span.has_media;
  r.visible = true;
  return true;
}

// Long Pi tool-result lines are recognised from their first 1024 bytes and not cut.
bool pi_hidden_shortcut(std::string_view line, OutlineRecord& r) {
  if (line.size() <= 1024) return false;
  std::string_view head = line.substr(0, 1024);
  std::size_t at = head.find("\"message\"");
  if (at == std::string_view::npos || at < 17) return false;
  std::string_view prefix = head.substr(0, at);
  std::string type, id, parent;
  if (!extract_prefix_string(prefix, "\"type\"", type) || type != "message") return false;
  if (!extract_prefix_string(prefix, "\"id\"", id) || id.empty()) return false;
  if (!extract_prefix_string(prefix, "\"parentId\"", parent)) return false;
  std::string_view window = head.substr(at, 256);
  static const char* kHiddenRoles[] = {"\"role\":\"toolResult\"",    "\"role\": \"toolResult\"", "\"role\":\"bashExecution\"",
                                       "\"role\": \"bashExecution\"", "\"role\":\"system\"",     "\"role\": \"system\""};
  for (const char* role : kHiddenRoles) {
    if (window.find(role) != std::string_view::npos) {
      r.id = id;
      r.parent_id = parent;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string claude_uuid(const TopField& field) {
  std::string_view v = field.value;
  if (v.size() < 2 || v[0] != '"') return std::string();
  std::string_view inner = v.substr(1, v.size() - 2);
  if (inner.find('\\') != std::string_view::npos) {
    Json parsed;
    std::string err;
    if (!parse_json(v, parsed, err) || !parsed.is_string()) return std::string();
    return parsed.text;
  }
  return std::string(inner);
}

bool span_is_true(const TopField& field) {
  std::string_view v = field.value;
  std::size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r')) ++i;
  return v.size() - i >= 4 && v.substr(i, 4) == "true";
}

void scan_pi(const MappedFile& file, std::int32_t limit, Json& out) {
  std::vector<OutlineRecord> records;
  std::unordered_map<std::string, std::size_t> by_id;
  by_id.reserve(file.size / 512 + 8);
  std::string leaf;
  std::uint64_t lines = 0;
  std::vector<TopField> fields, msg_fields;
  std::string err;
  for_each_transcript_line(file.view(), [&](const TranscriptLine& line) {
    ++lines;
    if (line.text.size() < 2) return;
    OutlineRecord r;
    r.byte_offset = line.offset;
    r.byte_length = line.text.size();
    r.line = line.number;
    if (!pi_hidden_shortcut(line.text, r)) {
      if (!scan_top_level(line.text.data(), line.text.size(), pi_line_keys(), fields, err)) return;
      std::string type;
      const TopField* message = nullptr;
      for (const auto& f : fields) {
        if (f.key == "id") r.id = span_str(f);
        else if (f.key == "type") type = span_str(f);
        else if (f.key == "parentId") {
          std::string p = span_str(f);
          r.parent_id = p == "null" ? std::string() : p;
        } else if (f.key == "timestamp") span_timestamp_ms(f, r.timestamp_ms);
        else if (f.key == "message") message = &f;
      }
      if (type == "session" || r.id.empty()) return;
      if (type == "message" && message && message->value.size() >= 3 &&
          scan_top_level(message->value.data(), message->value.size(), pi_msg_keys(), msg_fields, err)) {
        std::string role;
        const TopField* content = nullptr;
        for (const auto& f : msg_fields) {
          if (f.key == "role") role = span_str(f);
          else if (f.key == "content") content = &f;
          else if (f.key == "timestamp" && r.timestamp_ms == 0) span_timestamp_ms(f, r.timestamp_ms);
        }
        if ((role == "user" || role == "assistant") && content) {
          make_visible(r, role, extract_content_span(content->value));
        }
      }
    }
    by_id[r.id] = records.size();
    leaf = r.id;
    records.push_back(std::move(r));
  });
  std::vector<OutlineRecord> outline;
  std::unordered_set<std::string> visited;
  std::uint64_t branch_entries = 0;
  std::string current = leaf;
  while (!current.empty()) {
    auto it = by_id.find(current);
    if (it == by_id.end() || !visited.insert(current).second) break;
    ++branch_entries;
    const OutlineRecord& r = records[it->second];
    if (r.visible) outline.push_back(r);
    current = r.parent_id;
  }
  std::reverse(outline.begin(), outline.end());
  build_result_json("pi", lines, branch_entries, outline, limit, out);
}

void scan_claude(const MappedFile& file, std::int32_t limit, bool hydration, Json& out) {
  std::vector<ClaudeNode> nodes;
  std::uint64_t lines = 0;
  std::optional<std::size_t> last_linked_message;
  bool some_linked = false;
  std::vector<TopField> fields, msg_fields;
  std::string err;
  for_each_transcript_line(file.view(), [&](const TranscriptLine& line) {
    ++lines;
    if (line.text.size() < 2) return;
    if (!scan_top_level(line.text.data(), line.text.size(), claude_line_keys(), fields, err)) return;
    ClaudeNode node;
    std::string type;
    bool sidechain = false;
    bool null_parent = false;
    for (const auto& f : fields) {
      if (f.key == "type") type = span_str(f);
      else if (f.key == "uuid") node.uuid = claude_uuid(f);
      else if (f.key == "parentUuid") {
        node.parent_uuid = claude_uuid(f);
        null_parent = f.value == "null";
      } else if (f.key == "logicalParentUuid") node.logical_parent_uuid = claude_uuid(f);
      else if (f.key == "isSidechain") sidechain = span_is_true(f);
      else if (f.key == "isMeta" || f.key == "isCompactSummary") node.meta = node.meta || span_is_true(f);
      else if (f.key == "timestamp") node.timestamp = f;
      else if (f.key == "message") node.message = f;
    }
    bool linked = !node.parent_uuid.empty() || null_parent;
    if (sidechain) return;
    bool message_node = (type == "user" || type == "assistant") && !node.message.value.empty() &&
                        node.message.value[0] == '{';
    if (message_node) {
      node.role = type;
    } else if (node.uuid.empty()) {
      return;
    }
    if (node.parent_uuid.empty() && !node.logical_parent_uuid.empty()) node.fallback_parent = last_linked_message;
    bool linked_message = message_node && linked;
    if (linked_message) last_linked_message = nodes.size();
    if (!node.parent_uuid.empty() || linked_message) some_linked = true;
    node.byte_offset = line.offset;
    node.byte_length = line.text.size();
    node.line = line.number;
    nodes.push_back(std::move(node));
  });

  std::vector<std::size_t> branch;
  if (!some_linked) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!nodes[i].role.empty()) branch.push_back(i);
    }
  } else if (last_linked_message) {
    std::unordered_map<std::string, std::size_t> by_uuid;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!nodes[i].uuid.empty()) by_uuid[nodes[i].uuid] = i;
    }
    std::size_t current = *last_linked_message;
    std::unordered_set<std::size_t> visited = {current};
    branch.push_back(current);
    for (;;) {
      const ClaudeNode& n = nodes[current];
      const std::string& key = n.parent_uuid.empty() ? n.logical_parent_uuid : n.parent_uuid;
      std::optional<std::size_t> next;
      if (!key.empty()) {
        auto it = by_uuid.find(key);
        if (it != by_uuid.end() && it->second < current) next = it->second;
      }
      if (!next && n.parent_uuid.empty() && !n.logical_parent_uuid.empty() && n.fallback_parent) next = n.fallback_parent;
      if (!next || !visited.insert(*next).second) break;
      branch.push_back(*next);
      current = *next;
    }
    std::reverse(branch.begin(), branch.end());
  }

  std::vector<OutlineRecord> records;
  Json hydration_records = Json::array();
  for (std::size_t idx : branch) {
    const ClaudeNode& n = nodes[idx];
    if (n.role.empty() || n.meta) continue;
    std::string id = n.uuid.empty() ? "cc-byte-" + std::to_string(n.byte_offset) : n.uuid;
    if (hydration) {
      Json rec = Json::object();
      rec.put("id", Json::string_value(id));
      rec.put("byteOffset", Json::number_value(static_cast<double>(n.byte_offset)));
      rec.put("byteLength", Json::number_value(static_cast<double>(n.byte_length)));
      hydration_records.push(std::move(rec));
    }
    if (!scan_top_level(n.message.value.data(), n.message.value.size(), claude_msg_keys(), msg_fields, err) ||
        msg_fields.empty()) {
      continue;
    }
    ContentSpan span = extract_content_span(msg_fields.back().value);
    if (span.tool_results_only) continue;
    OutlineRecord r;
    r.id = id;
    if (!make_visible(r, n.role, span)) continue;
    if (!n.timestamp.value.empty()) span_timestamp_ms(n.timestamp, r.timestamp_ms);
    r.byte_offset = n.byte_offset;
    r.byte_length = n.byte_length;
    r.line = n.line;
    records.push_back(std::move(r));
  }
  build_result_json("claude", lines, branch.size(), records, limit, out);
  if (hydration) out.put("records", std::move(hydration_records));
}

bool scan_message_outline_file(const std::string& path, const std::string& format, std::int32_t limit, Json& out,
                               Error& error) {
  MappedFile file;
  if (!file.open_read(path, error)) return false;
  std::string lower = lowercase(format);
  if (file.size == 0) {
    bool hydration = lower == "claude-hydration";
    std::string name = hydration ? "claude" : !format.empty() ? lower : "generic";
    build_result_json(name, 0, 0, {}, limit, out);
    if (hydration) out.put("records", Json::array());
    return true;
  }
  std::string dialect = format.empty() || format == "auto" ? detect_dialect(file.view()) : lower;
  if (dialect == "pi") {
    scan_pi(file, limit, out);
  } else if (dialect == "claude" || dialect == "claude-hydration") {
    scan_claude(file, limit, dialect == "claude-hydration", out);
  } else if (dialect == "antigravity") {
    scan_antigravity(file, limit, out);
  } else if (dialect == "codex") {
    scan_codex(file, limit, out);
  } else if (dialect == "cursor" || dialect == "generic") {
    scan_generic(file, limit, out, dialect);
  } else {
    error.set("invalid_format", "Unknown session format: " + dialect);
    return false;
  }
  return true;
}

}  // namespace kc
