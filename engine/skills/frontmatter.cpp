#include "engine/skills/frontmatter.hpp"

namespace brisel::skills {

namespace {
SkillError format_error(std::string message) { return SkillError::make(SkillErrorCode::FORMAT_INVALID, std::move(message)); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Quote and parenthesis state of a left-to-right scan.
struct ScanState {
  bool in_double = false, in_single = false;
  int depth = 0;
  bool quoted() const { return in_double || in_single; }
  void feed(char c) {
    if (c == '"' && !in_single) in_double = !in_double;
    else if (c == '\'' && !in_double) in_single = !in_single;
    else if (!quoted() && c == '(') ++depth;
    else if (!quoted() && c == ')' && depth > 0) --depth;
  }
};

// The line without a trailing comment (a '#' outside quotes and parentheses that opens
// the line or follows white space).
std::string_view strip_comment(std::string_view line) {
  ScanState st;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '#' && !st.quoted() && st.depth == 0 && (i == 0 || is_space(line[i - 1])))
      return trim_end(line.substr(0, i));
    st.feed(c);
  }
  return line;
}

bool is_item_line(const FrontmatterLine& line) {
  const std::string_view body = trim_start(line.content);
  return body == "-" || body.rfind("- ", 0) == 0;
}

FrontmatterNode null_scalar_at(size_t offset) {
  FrontmatterNode n;
  n.kind = FrontmatterNode::Kind::scalar;
  n.scalar.null = true;
  n.start = n.end = offset;
  return n;
}

SkillResult<FrontmatterNode> scalar_node(std::string_view text, size_t start, size_t end) {
  auto s = parse_frontmatter_scalar(text);
  if (auto* e = std::get_if<SkillError>(&s)) return *e;
  FrontmatterNode n;
  n.kind = FrontmatterNode::Kind::scalar;
  n.scalar = std::get<FrontmatterScalar>(std::move(s));
  n.start = start;
  n.end = end;
  return n;
}

SkillResult<FrontmatterNode> parse_mapping(FrontmatterCursor& cursor, size_t indent);
SkillResult<FrontmatterNode> parse_sequence(FrontmatterCursor& cursor, size_t indent);

SkillResult<FrontmatterNode> parse_flow_sequence(std::string_view value, size_t start, size_t end) {
  if (value.back() != ']') return format_error("malformed flow sequence");
  FrontmatterNode seq;
  seq.kind = FrontmatterNode::Kind::sequence;
  seq.start = start;
  seq.end = end;
  const std::string_view inside = value.substr(1, value.size() - 2);
  if (frontmatter_trim(inside).empty()) return seq;
  std::vector<std::string> items(1);
  ScanState st;
  int brackets = 0;
  for (char c : inside) {
    if (!st.quoted() && c == '[') {
      ++brackets;
    } else if (!st.quoted() && c == ']') {
      if (brackets > 0) --brackets;
      continue;
    } else if (!st.quoted() && c == ',' && brackets == 0) {
      items.emplace_back();
      continue;
    }
    if (c == '"' && !st.in_single) st.in_double = !st.in_double;
    else if (c == '\'' && !st.in_double) st.in_single = !st.in_single;
    items.back() += c;
  }
  for (const auto& item : items) {
    auto node = scalar_node(frontmatter_trim(item), 0, 0);
    if (auto* e = std::get_if<SkillError>(&node)) return *e;
    seq.items.push_back(std::get<FrontmatterNode>(std::move(node)));
  }
  return seq;
}

SkillResult<FrontmatterNode> parse_nested(FrontmatterCursor& cursor, const FrontmatterLine& line) {
  return is_item_line(line) ? parse_sequence(cursor, line.indent) : parse_mapping(cursor, line.indent);
}

SkillResult<FrontmatterNode> parse_mapping(FrontmatterCursor& cursor, size_t indent) {
  FrontmatterNode map;
  map.kind = FrontmatterNode::Kind::mapping;
  map.start = map.end = cursor.position;
  while (auto line = next_frontmatter_line(cursor)) {
    if (line->indent != indent || is_item_line(*line)) break;
    if (map.entries.empty()) map.start = line->start;

    const std::string_view body = line->content.substr(line->indent);
    size_t colon = std::string_view::npos;
    ScanState st;
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == ':' && i > 0 && !st.quoted() && st.depth == 0 && !frontmatter_trim(body.substr(0, i)).empty()) {
        colon = i;
        break;
      }
      st.feed(body[i]);
    }
    if (colon == std::string_view::npos)
      return format_error("frontmatter line " + std::string(frontmatter_trim(line->content)) + " is not 'key: value'");
    std::string key(frontmatter_trim(body.substr(0, colon)));
    for (const auto& e : map.entries)
      if (e.key == key) return format_error("duplicate frontmatter key '" + key + "'");

    const size_t key_offset = line->start + line->indent;
    const size_t colon_offset = key_offset + colon;
    cursor.position = line->next;
    map.end = line->next;

    // The value is the rest of the raw line: a "# note" after a value stays in it.
    const std::string_view after = cursor.text.substr(colon_offset + 1, line->newline - colon_offset - 1);
    const std::string_view value = frontmatter_trim(after);
    const size_t value_start = colon_offset + 1 + (after.size() - trim_start(after).size());
    SkillResult<FrontmatterNode> node = null_scalar_at(value_start);
    if (!value.empty() && value.front() == '[') {
      node = parse_flow_sequence(value, value_start, line->newline);
    } else if (!value.empty()) {
      node = scalar_node(value, value_start, line->newline);
    } else if (auto nested = next_frontmatter_line(cursor); nested && nested->indent > indent) {
      node = parse_nested(cursor, *nested);
      map.end = cursor.position;
    }
    if (auto* e = std::get_if<SkillError>(&node)) return *e;
    map.entries.push_back({std::move(key), std::get<FrontmatterNode>(std::move(node)), key_offset, colon_offset});
  }
  return map;
}

SkillResult<FrontmatterNode> parse_sequence(FrontmatterCursor& cursor, size_t indent) {
  FrontmatterNode seq;
  seq.kind = FrontmatterNode::Kind::sequence;
  seq.start = seq.end = cursor.position;
  while (auto line = next_frontmatter_line(cursor)) {
    if (line->indent != indent || !is_item_line(*line)) break;
    if (seq.items.empty()) seq.start = line->start;
    cursor.position = line->next;
    seq.end = line->next;

    const std::string_view body = trim_start(line->content);
    const size_t marker = body == "-" ? 1 : 2;
    const size_t text_start = line->start + line->indent + marker;
    // Only leading white space is removed: a comment or a CR stays in the item text.
    const std::string_view raw = cursor.text.substr(text_start, line->newline - text_start);
    const std::string_view item = trim_start(raw);
    SkillResult<FrontmatterNode> node = FrontmatterNode{};
    if (!item.empty()) {
      node = scalar_node(item, line->newline - item.size(), line->newline);
    } else {
      node = parse_frontmatter_block(cursor, indent + 1);
      seq.end = cursor.position;
    }
    if (auto* e = std::get_if<SkillError>(&node)) return *e;
    seq.items.push_back(std::get<FrontmatterNode>(std::move(node)));
  }
  return seq;
}

std::optional<std::string> scalar_text(const SkillFrontmatter& fm, std::string_view key) {
  const FrontmatterEntry* e = frontmatter_find_entry(fm, key);
  if (!e || !e->value.is_scalar()) return std::nullopt;
  return e->value.scalar.value;
}
}  // namespace

const FrontmatterNode* FrontmatterNode::get(std::string_view key) const {
  if (!is_mapping()) return nullptr;
  for (const auto& e : entries)
    if (e.key == key) return &e.value;
  return nullptr;
}

SkillResult<FrontmatterScalar> parse_frontmatter_scalar(std::string_view text) {
  FrontmatterScalar s;
  s.raw = std::string(text);
  if (text.empty() || text == "~" || text == "null" || text == "Null") {
    s.null = true;
    return s;
  }
  if (text.front() == '{') return format_error("flow mappings are not supported in frontmatter");
  if (text.front() == '[') return format_error("flow sequences are only valid as list values");
  if (text == "true" || text == "True") s.boolean = true;
  if (text == "false" || text == "False") s.boolean = false;
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    const std::string_view inner = text.substr(1, text.size() - 2);
    s.quoted = true;
    for (size_t i = 0; i < inner.size(); ++i) {
      s.value += inner[i];
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return s;
  }
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    const std::string_view inner = text.substr(1, text.size() - 2);
    s.quoted = true;
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] != '\\') {
        s.value += inner[i];
        continue;
      }
      if (i + 1 == inner.size()) return format_error("trailing backslash in quoted value");
      const char next = inner[++i];
      switch (next) {
        case '"': s.value += '"'; break;
        case '\\': s.value += '\\'; break;
        case 'n': s.value += '\n'; break;
        case 'r': s.value += '\r'; break;
        case 't': s.value += '\t'; break;
        default: return format_error(std::string("unsupported escape '\\") + next + "' in quoted frontmatter value");
      }
    }
    return s;
  }
  s.value = std::string(text);
  return s;
}

std::optional<FrontmatterLine> next_frontmatter_line(const FrontmatterCursor& cursor) {
  size_t pos = cursor.position;
  while (pos < cursor.end) {
    size_t newline = cursor.text.find('\n', pos);
    if (newline == std::string_view::npos || newline > cursor.end) newline = cursor.end;
    const size_t next = newline < cursor.end ? newline + 1 : cursor.end;
    std::string_view line = cursor.text.substr(pos, newline - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view content = strip_comment(line);
    if (!frontmatter_trim(content).empty()) {
      const size_t indent = content.size() - trim_start(content).size();
      return FrontmatterLine{content, indent, pos, newline, next};
    }
    pos = next;
  }
  return std::nullopt;
}

SkillResult<FrontmatterNode> parse_frontmatter_block(FrontmatterCursor& cursor, size_t min_indent) {
  auto line = next_frontmatter_line(cursor);
  if (!line || line->indent < min_indent) {
    FrontmatterNode empty;
    empty.start = empty.end = cursor.position;
    return empty;
  }
  return parse_nested(cursor, *line);
}

SkillResult<SkillFrontmatter> parse_skill_frontmatter(std::string_view text) {
  if (text.size() < 3 || text.substr(0, 3) != "---")
    return format_error("SKILL.md must begin with a '---' frontmatter fence");
  const size_t first_lf = text.find('\n');
  if (first_lf == std::string_view::npos) return format_error("SKILL.md frontmatter fence is not closed");
  if (trim_end(text.substr(0, first_lf)) != "---") return format_error("first line must be exactly '---'");

  const size_t yaml_start = first_lf + 1;
  std::optional<size_t> closing;
  size_t body_start = text.size();
  for (size_t pos = yaml_start;;) {
    const size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? text.npos : lf - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "---") {
      closing = pos;
      body_start = lf == std::string_view::npos ? text.size() : lf + 1;
      break;
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  if (!closing) return format_error("SKILL.md frontmatter is not closed with '---'");

  SkillFrontmatter fm;
  fm.text = std::string(text);
  fm.yaml_start = yaml_start;
  fm.header_end = *closing;
  fm.body_start = body_start;
  FrontmatterCursor cursor{fm.text, yaml_start, *closing};
  auto top = parse_frontmatter_block(cursor, 0);
  if (auto* e = std::get_if<SkillError>(&top)) return *e;
  auto& node = std::get<FrontmatterNode>(top);
  if (node.is_sequence()) return format_error("frontmatter top level must be a mapping, not a list");
  if (auto left = next_frontmatter_line(cursor))
    return format_error("frontmatter line '" + std::string(frontmatter_trim(left->content)) +
                        "' does not fit the indentation of the lines before it");
  fm.entries = std::move(node.entries);
  const bool hyphen = frontmatter_find_entry(fm, "allowed-tools") != nullptr;
  fm.legacy_allowed_tools_only = !hyphen && frontmatter_find_entry(fm, "allowed_tools") != nullptr;
  return fm;
}

std::string_view frontmatter_trim(std::string_view text) { return trim_end(trim_start(text)); }

const FrontmatterEntry* frontmatter_find_entry(const SkillFrontmatter& fm, std::string_view key) {
  for (const auto& e : fm.entries)
    if (e.key == key) return &e;
  return nullptr;
}

std::optional<std::string> frontmatter_name(const SkillFrontmatter& fm) { return scalar_text(fm, "name"); }
std::optional<std::string> frontmatter_description(const SkillFrontmatter& fm) {
  return scalar_text(fm, "description");
}

SkillResult<std::optional<AllowedTools>> frontmatter_allowed_tools(const SkillFrontmatter& fm) {
  const FrontmatterEntry* entry = frontmatter_find_entry(fm, "allowed-tools");
  if (!entry) return std::optional<AllowedTools>();
  const FrontmatterNode& v = entry->value;
  AllowedTools out;
  out.raw = fm.text.substr(v.start, v.end - v.start);
  if (v.is_mapping()) return format_error("allowed-tools must be a scalar or list, not a mapping");
  if (v.is_sequence()) {
    for (const auto& item : v.items) {
      if (!item.is_scalar()) return format_error("allowed-tools list items must be scalar tool names");
      const std::string_view tool = frontmatter_trim(item.scalar.value);
      if (item.scalar.null || tool.empty()) return format_error("allowed-tools list items must be nonempty strings");
      out.tools.emplace_back(tool);
    }
    return std::optional<AllowedTools>(std::move(out));
  }
  if (v.scalar.null) return format_error("allowed-tools: null is invalid; use an empty list for no tools");
  std::string current;
  int depth = 0;
  auto emit = [&] {
    if (auto t = frontmatter_trim(current); !t.empty()) out.tools.emplace_back(t);
    current.clear();
  };
  for (char c : v.scalar.value) {
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      emit();
      continue;
    }
    current += c;
  }
  emit();
  return std::optional<AllowedTools>(std::move(out));
}

}  // namespace brisel::skills
