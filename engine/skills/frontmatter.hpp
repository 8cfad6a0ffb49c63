// The frontmatter of a SKILL.md: the block between two "---" fence lines, read by the
// engine's own parser for a small indentation-based subset of YAML (plain, quoted and
// null scalars, block mappings, block lists and one-line flow lists).
//
//   auto fm = skills::parse_skill_frontmatter(skill_md_text);      // or a SkillError
//   auto name = skills::frontmatter_name(std::get<SkillFrontmatter>(fm));
//   auto tools = skills::frontmatter_allowed_tools(std::get<SkillFrontmatter>(fm));
//
// Every failure is FORMAT_INVALID; no partial tree is returned.
#pragma once

#include "engine/skills/skill_scope.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::skills {

struct FrontmatterScalar {
  std::string raw;    // the source text
  std::string value;  // quotes removed, escapes resolved; empty for a null
  bool quoted = false;
  bool null = false;
  std::optional<bool> boolean;  // true/True, false/False when plain
};

// Reads one scalar token (see the header comment for the forms).
SkillResult<FrontmatterScalar> parse_frontmatter_scalar(std::string_view text);

struct FrontmatterEntry;

struct FrontmatterNode {
  enum class Kind { scalar, sequence, mapping };
  Kind kind = Kind::mapping;
  FrontmatterScalar scalar;
  std::vector<FrontmatterNode> items;     // sequence
  std::vector<FrontmatterEntry> entries;  // mapping, source order, unique keys
  size_t start = 0, end = 0;              // byte offsets of the source text

  bool is_scalar() const { return kind == Kind::scalar; }
  bool is_sequence() const { return kind == Kind::sequence; }
  bool is_mapping() const { return kind == Kind::mapping; }
  // The entry of a mapping with exactly this key.
  const FrontmatterNode* get(std::string_view key) const;
};

struct FrontmatterEntry {
  std::string key;
  FrontmatterNode value;
  size_t key_offset = 0;
  size_t colon_offset = 0;
};

// The parser's position over a text: only [position, end) is read.
struct FrontmatterCursor {
  std::string_view text;
  size_t position = 0;
  size_t end = 0;
};

// The next content line (blank and comment lines skipped) without moving the cursor.
struct FrontmatterLine {
  std::string_view content;  // comment and trailing white space removed
  size_t indent = 0;
  size_t start = 0, newline = 0, next = 0;
};
std::optional<FrontmatterLine> next_frontmatter_line(const FrontmatterCursor& cursor);

// A block at the first line's indentation when it is at least `min_indent`, else an empty
// mapping. The block stops, without consuming it, at a line that does not belong to it.
SkillResult<FrontmatterNode> parse_frontmatter_block(FrontmatterCursor& cursor, size_t min_indent);

struct SkillFrontmatter {
  std::string text;  // the whole SKILL.md; all offsets index into it
  std::vector<FrontmatterEntry> entries;
  size_t header_end = 0;  // start of the closing fence line
  size_t yaml_start = 0;  // after the opening fence line
  size_t body_start = 0;  // after the closing fence line
  bool legacy_allowed_tools_only = false;  // "allowed_tools" without "allowed-tools"
};

// Splits a SKILL.md into frontmatter and body and parses the frontmatter. A line the
// top-level block could not take (it fits no indentation above it) is refused rather
// than dropped together with the lines after it.
SkillResult<SkillFrontmatter> parse_skill_frontmatter(std::string_view text);

// The text without ASCII white space (space, tab, CR, LF, VT, FF) at either end, the
// trimming the reader applies to keys and values.
std::string_view frontmatter_trim(std::string_view text);

const FrontmatterEntry* frontmatter_find_entry(const SkillFrontmatter& fm, std::string_view key);
// The value text of a scalar "name" / "description" entry; none when absent or not a scalar.
std::optional<std::string> frontmatter_name(const SkillFrontmatter& fm);
std::optional<std::string> frontmatter_description(const SkillFrontmatter& fm);

struct AllowedTools {
  std::string raw;                 // the value's source text
  std::vector<std::string> tools;  // trimmed, source order, repeats kept
};
// The "allowed-tools" entry: none when absent, else the tools or a refusal.
SkillResult<std::optional<AllowedTools>> frontmatter_allowed_tools(const SkillFrontmatter& fm);

}  // namespace brisel::skills
