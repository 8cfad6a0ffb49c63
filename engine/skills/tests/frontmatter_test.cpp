#include "engine/skills/frontmatter.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brisel::skills {
namespace {

// Parses a bare frontmatter region (no fences) at minimum indentation 0.
SkillResult<FrontmatterNode> block(std::string_view yaml) {
  FrontmatterCursor cursor{yaml, 0, yaml.size()};
  return parse_frontmatter_block(cursor, 0);
}
FrontmatterNode ok_block(std::string_view yaml) {
  auto r = block(yaml);
  EXPECT_TRUE(std::holds_alternative<FrontmatterNode>(r))
      << (std::holds_alternative<SkillError>(r) ? std::get<SkillError>(r).message : "");
  return std::holds_alternative<FrontmatterNode>(r) ? std::get<FrontmatterNode>(r) : FrontmatterNode{};
}
std::string error_of(const SkillResult<FrontmatterNode>& r) {
  EXPECT_TRUE(std::holds_alternative<SkillError>(r));
  if (!std::holds_alternative<SkillError>(r)) return "";
  EXPECT_EQ(std::get<SkillError>(r).code, SkillErrorCode::FORMAT_INVALID);
  return std::get<SkillError>(r).message;
}

TEST(SkillFrontmatterBlock, LinesKeysAndValues) {
  EXPECT_TRUE(ok_block("\n  \n# only a comment\n   # another\n").entries.empty());

  auto m = ok_block("name: demo # the name\n# name: other\nref:abc:def\n");
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(m.entries[0].value.scalar.value, "demo # the name");
  EXPECT_EQ(m.entries[1].key, "ref");
  EXPECT_EQ(m.entries[1].value.scalar.value, "abc:def");
  EXPECT_EQ(m.entries[1].key_offset, std::string_view("name: demo # the name\n# name: other\n").size());

  auto nested = ok_block("tools:\n  - a\n  - b\nnext: 1\n");
  ASSERT_EQ(nested.entries.size(), 2u);
  ASSERT_TRUE(nested.entries[0].value.is_sequence());
  EXPECT_EQ(nested.entries[0].value.items.size(), 2u);
  EXPECT_EQ(nested.entries[0].value.items[1].scalar.value, "b");

  // A list at the key's own indentation is not the key's value: the mapping ends there.
  auto same = ok_block("tools:\n- a\n- b\n");
  ASSERT_EQ(same.entries.size(), 1u);
  EXPECT_TRUE(same.entries[0].value.scalar.null);

  auto flow = ok_block("list: [a, 'b, c', ]\nempty: []\n");
  const auto& items = flow.entries[0].value.items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].scalar.value, "a");
  EXPECT_TRUE(items[1].scalar.quoted);
  EXPECT_EQ(items[1].scalar.value, "b, c");
  EXPECT_TRUE(items[2].scalar.null);
  EXPECT_TRUE(flow.entries[1].value.is_sequence());
  EXPECT_TRUE(flow.entries[1].value.items.empty());

  auto maps = ok_block("steps:\n  -\n    name: x\n    run: y\n  -\n");
  const auto& steps = maps.entries[0].value.items;
  ASSERT_EQ(steps.size(), 2u);
  ASSERT_TRUE(steps[0].is_mapping());
  EXPECT_EQ(steps[0].entries.size(), 2u);
  EXPECT_EQ(steps[0].entries[1].value.scalar.value, "y");
  EXPECT_TRUE(steps[1].is_mapping());
  EXPECT_TRUE(steps[1].entries.empty());

  auto item_text = ok_block("- name: x\n");
  EXPECT_EQ(item_text.items[0].scalar.value, "name: x");

  auto crlf = ok_block("key: v\r\nlist:\r\n  - a\r\n");
  EXPECT_EQ(crlf.entries[0].value.scalar.value, "v");
  EXPECT_EQ(crlf.entries[1].value.items[0].scalar.value, "a\r");
}

TEST(SkillFrontmatterBlock, Refusals) {
  const struct {
    const char* yaml;
    const char* message;
  } kCases[] = {
      {"key\n", "frontmatter line key is not 'key: value'"},
      {": value\n", "frontmatter line : value is not 'key: value'"},
      {"'a:b'\n", "frontmatter line 'a:b' is not 'key: value'"},
      {"a: 1\na: 2\n", "duplicate frontmatter key 'a'"},
      {"a: [b, c\n", "malformed flow sequence"},
      {"a: [a, [b]]\n", "flow sequences are only valid as list values"},
      {"a: {b: c}\n", "flow mappings are not supported in frontmatter"},
      {"a: \"x\\\"\n", "trailing backslash in quoted value"},
      {"a: \"x\\q\"\n", "unsupported escape '\\q' in quoted frontmatter value"},
      {"- [x]\n", "flow sequences are only valid as list values"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(error_of(block(c.yaml)), c.message);
  }
}

TEST(SkillFrontmatterScalar, Forms) {
  const struct {
    const char* text;
    const char* value;
    bool quoted, null;
    std::optional<bool> boolean;
  } kCases[] = {
      {"", "", false, true, std::nullopt},          {"~", "", false, true, std::nullopt},
      {"Null", "", false, true, std::nullopt},      {"True", "True", false, false, true},
      {"false", "false", false, false, false},      {"TRUE", "TRUE", false, false, std::nullopt},
      {"'it''s'", "it's", true, false, std::nullopt}, {"\"a\\tb\\\\\"", "a\tb\\", true, false, std::nullopt},
      {"\"null\"", "null", true, false, std::nullopt}, {"12", "12", false, false, std::nullopt},
      {"'", "'", false, false, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto s = std::get<FrontmatterScalar>(parse_frontmatter_scalar(c.text));
    EXPECT_EQ(s.value, c.value);
    EXPECT_EQ(s.quoted, c.quoted);
    EXPECT_EQ(s.null, c.null);
    EXPECT_EQ(s.boolean, c.boolean);
  }
}

TEST(SkillFrontmatterDocument, FencesAndSpans) {
  const struct {
    std::string text;
    const char* message;
  } kRefusals[] = {
      {"\xEF\xBB\xBF---\nname: a\n---\n", "SKILL.md must begin with a '---' frontmatter fence"},
      {"---", "SKILL.md frontmatter fence is not closed"},
      {"---\n", "SKILL.md frontmatter is not closed with '---'"},
      {"----\nname: a\n---\n", "first line must be exactly '---'"},
      {"--- x\nname: a\n---\n", "first line must be exactly '---'"},
      {"---\nname: a\n--- \n", "SKILL.md frontmatter is not closed with '---'"},
      {"---\n- a\n---\n", "frontmatter top level must be a mapping, not a list"},
  };
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.text);
    auto r = parse_skill_frontmatter(c.text);
    ASSERT_TRUE(std::holds_alternative<SkillError>(r));
    EXPECT_EQ(std::get<SkillError>(r).message, c.message);
  }

  const std::string last_line = "---\nname: demo\n---";
  auto fm = std::get<SkillFrontmatter>(parse_skill_frontmatter(last_line));
  EXPECT_EQ(fm.body_start, last_line.size());
  EXPECT_EQ(*frontmatter_name(fm), "demo");

  auto empty = std::get<SkillFrontmatter>(parse_skill_frontmatter("---\n---\nbody"));
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.yaml_start, empty.header_end);
  EXPECT_EQ(empty.text.substr(empty.body_start), "body");

  auto crlf = std::get<SkillFrontmatter>(parse_skill_frontmatter("--- \r\nname: x\r\ndescription: d\r\n---\r\nBody\r\n"));
  EXPECT_EQ(*frontmatter_name(crlf), "x");
  EXPECT_EQ(*frontmatter_description(crlf), "d");
  EXPECT_EQ(crlf.text.substr(crlf.body_start), "Body\r\n");

  auto legacy = std::get<SkillFrontmatter>(parse_skill_frontmatter("---\nallowed_tools: Read\n---\n"));
  EXPECT_TRUE(legacy.legacy_allowed_tools_only);
  auto both = std::get<SkillFrontmatter>(parse_skill_frontmatter("---\nallowed_tools: a\nallowed-tools: b\n---\n"));
  EXPECT_FALSE(both.legacy_allowed_tools_only);
  auto list_name = std::get<SkillFrontmatter>(parse_skill_frontmatter("---\nname:\n  - a\n---\n"));
  EXPECT_FALSE(frontmatter_name(list_name));
}

// A line that fits no indentation of the block above it used to end the top-level mapping
// silently, dropping it and every key after it.
TEST(SkillFrontmatterDocument, MisindentedLineIsRefusedNotDropped) {
  const struct {
    const char* text;
    const char* line;
  } kCases[] = {
      {"---\nname: demo\n  description: lost\nversion: 2\n---\n", "description: lost"},
      {"---\nname: demo\ntools:\n- a\ndescription: lost\n---\n", "- a"},
      {"---\nmeta:\n    deep: 1\n  half: 2\nname: x\n---\n", "half: 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = parse_skill_frontmatter(c.text);
    ASSERT_TRUE(std::holds_alternative<SkillError>(r));
    EXPECT_EQ(std::get<SkillError>(r).code, SkillErrorCode::FORMAT_INVALID);
    EXPECT_EQ(std::get<SkillError>(r).message,
              "frontmatter line '" + std::string(c.line) + "' does not fit the indentation of the lines before it");
  }
}

TEST(SkillFrontmatterDocument, AllowedTools) {
  auto tools_of = [](const std::string& value) {
    auto fm = std::get<SkillFrontmatter>(parse_skill_frontmatter("---\nallowed-tools: " + value + "\n---\n"));
    return frontmatter_allowed_tools(fm);
  };
  auto split = std::get<std::optional<AllowedTools>>(tools_of("Bash(git add, git commit), Read"));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->tools, (std::vector<std::string>{"Bash(git add, git commit)", "Read"}));
  EXPECT_EQ(split->raw, "Bash(git add, git commit), Read");
  EXPECT_EQ(std::get<std::optional<AllowedTools>>(tools_of("a,,b"))->tools, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(std::get<std::optional<AllowedTools>>(tools_of("[]"))->tools.empty());
  EXPECT_EQ(std::get<SkillError>(tools_of("~")).message, "allowed-tools: null is invalid; use an empty list for no tools");
  EXPECT_EQ(std::get<SkillError>(tools_of("[a, '']")).message, "allowed-tools list items must be nonempty strings");

  auto fm = std::get<SkillFrontmatter>(parse_skill_frontmatter("---\nallowed-tools:\n  x: y\n---\n"));
  EXPECT_EQ(std::get<SkillError>(frontmatter_allowed_tools(fm)).message,
            "allowed-tools must be a scalar or list, not a mapping");
  auto nested = std::get<SkillFrontmatter>(parse_skill_frontmatter("---\nallowed-tools:\n  -\n    x: y\n---\n"));
  EXPECT_EQ(std::get<SkillError>(frontmatter_allowed_tools(nested)).message,
            "allowed-tools list items must be scalar tool names");
  auto absent = std::get<SkillFrontmatter>(parse_skill_frontmatter("---\nname: a\n---\n"));
  EXPECT_FALSE(std::get<std::optional<AllowedTools>>(frontmatter_allowed_tools(absent)));
}

// Random and cut SKILL.md texts give a frontmatter or an error, never a crash or a hang.
TEST(SkillFrontmatterDocument, RandomAndTruncatedInputs) {
  const std::string good =
      "---\nname: demo\ndescription: \"a \\\"b\\\"\" # c\ntools:\n  - a\n  -\n    k: [x, 'y, z']\nmeta:\n  brisel:\n"
      "    helpers: {}\n---\nbody\n";
  for (size_t n = 0; n <= good.size(); ++n) (void)parse_skill_frontmatter(good.substr(0, n));
  std::mt19937 rng(11);
  const std::string alphabet = "-: \n\r\t#'\"[](){},\\~abnx";
  for (int i = 0; i < 5000; ++i) {
    std::string s = good;
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < edits; ++k) {
      const size_t at = rng() % (s.size() + 1);
      if (rng() % 3 == 0 && at < s.size()) s.erase(at, 1);
      else s.insert(at, 1, alphabet[rng() % alphabet.size()]);
    }
    auto r = parse_skill_frontmatter(s);
    if (auto* fm = std::get_if<SkillFrontmatter>(&r)) {
      EXPECT_LE(fm->body_start, fm->text.size());
    }
  }
}

}  // namespace
}  // namespace brisel::skills
