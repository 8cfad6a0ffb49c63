#include "app/transcript/tool_style.hpp"

#include <gtest/gtest.h>

#include <random>

#include "app/transcript/graphemes.hpp"

using velinto::conversation::ToolCall;
using velinto::transcript::ActionCategory;
using velinto::transcript::categorize;
using velinto::transcript::firstGraphemes;
using velinto::transcript::ToolDigest;
using velinto::transcript::ToolStyle;

namespace {

ToolCall call(std::string name, std::string arguments, std::optional<std::string> result = std::nullopt) {
  ToolCall c;
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  c.result = std::move(result);
  return c;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ActionCategories, FromToolNames) {
  const struct { const char* name; ActionCategory want; } cases[] = {
      {" bash\n", ActionCategory::shell}, {"Bash", ActionCategory::other}, {"bash2", ActionCategory::other},
      {"", ActionCategory::other}, {"workspace_read", ActionCategory::agent}, {"skill_get", ActionCategory::read},
      {"skill_run", ActionCategory::shell}, {"skill_find", ActionCategory::search}, {"edit", ActionCategory::write},
      {"vision", ActionCategory::media}, {"memory_add", ActionCategory::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(categorize(c.name), c.want);
  }
}

TEST(ToolStyles, FromTheTableAndTheCategories) {
  const std::string skillPath = R"({"path":"/home/u/.pi/skills/deploy/SKILL.md"})";
  const std::string longSkillPath = R"({"path":"/)" + repeat("a", 200) + R"(/SKILL.md"})";
  const struct {
    const char* name;
    ToolCall call;
    std::optional<ToolStyle> want;
  } cases[] = {
      {"bash with blanks", call(" bash\n", R"({"command":"ls"})"), ToolStyle{"Run", "terminal", ActionCategory::shell}},
      {"capitalised name is not in the table", call("Bash", "{}"), ToolStyle{"Bash", "wrench.and.screwdriver", ActionCategory::other}},
      {"unknown name keeps its category symbol", call("image_magic", "{}"), ToolStyle{"image_magic", "wrench.and.screwdriver", ActionCategory::other}},
      {"read of a skill", call("read", skillPath), ToolStyle{"Read skill", "book", ActionCategory::read}},
      {"read of a file", call("fast_read", R"({"path":"src/main.cpp"})"), ToolStyle{"Read", "doc.text", ActionCategory::read}},
      {"read of a skill path cut by the digest", call("read", longSkillPath), ToolStyle{"Read", "doc.text", ActionCategory::read}},
      {"skill_manage replace", call("skill_manage", R"({"action":"replace"})"), ToolStyle{"Update skill", "pencil", ActionCategory::other}},
      {"skill_manage inspect", call("skill_manage", R"({"action":"inspect"})"), ToolStyle{"Inspect skill", "book", ActionCategory::read}},
      {"skill_manage unknown action", call("skill_manage", R"({"action":"frobnicate"})"), std::nullopt},
      {"skill_manage action not text", call("skill_manage", R"({"action":3})"), std::nullopt},
      {"skill_manage not JSON", call("skill_manage", "action: create"), std::nullopt},
      {"skill_manage over 8 KiB", call("skill_manage", R"({"action":"create","pad":")" + repeat("x", 8192) + "\"}"), std::nullopt},
      {"empty name", call(" \n", "{}"), std::nullopt},
      {"agent", call("agent_spawn", "{}"), ToolStyle{"Agent", "person.2", ActionCategory::agent}},
      {"monitor", call("monitor_gc", "{}"), ToolStyle{"Monitor", "waveform.path.ecg", ActionCategory::other}},
      {"video", call("restrel_video", "{}"), ToolStyle{"Video", "film", ActionCategory::media}},
      {"control characters stay in the label", call("to\x01ol", "{}"), ToolStyle{"to\x01ol", "wrench.and.screwdriver", ActionCategory::other}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToolStyle::of(c.call), c.want);
  }
}

TEST(ToolDigests, Cases) {
  const std::string path200 = "/" + repeat("d", 199);
  const std::string exactly8192 = [] {
    std::string s = R"({"path":"p","pad":")";
    s += std::string(8192 - s.size() - 2, 'x');
    return s + "\"}";
  }();
  const struct {
    const char* name;
    ToolCall call;
    std::string want;
  } cases[] = {
      {"path wins over command", call("bash", R"({"command":"make","path":"src/a.cpp"})"), "src/a.cpp"},
      {"selector uri", call("x", R"({"selector":{"uri":"file:///tmp/a.png"}})"), "file:///tmp/a.png"},
      {"empty path gives way to query", call("grep", R"({"path":"","query":"TODO"})"), "TODO"},
      {"old_text taken after the keys", call("edit", R"({"old_text":"int  a;\n\tint b;","new_text":"x"})"), "int a; int b;"},
      {"non-JSON: first non-empty line", call("bash", "\n   the  quick\tbrown fox\nsecond"), "the quick brown fox"},
      {"200-character path", call("read", R"({"path":")" + path200 + "\"}"), path200.substr(0, 160) + "\u2026"},
      {"empty arguments, no result", call("bash", ""), "No arguments yet"},
      {"blank arguments with a result", call("bash", "  \n ", "done"), "No arguments"},
      {"empty object shows its own text", call("bash", "{}"), "{}"},
      {"a number is no object", call("bash", "42"), "42"},
      {"8,192 bytes are parsed", call("read", exactly8192), "p"},
      {"8,193 bytes are not", call("read", exactly8192 + " "), firstGraphemes(exactly8192, 160).text + "\u2026"},
      {"NBSP and ideographic space collapse", call("bash", "{\"command\":\"a\u00a0\u00a0b\u3000c\"}"), "a b c"},
      {"emoji with skin tone counts once", call("x", "{\"query\":\"" + repeat("👍🏽", 161) + "\"}"), repeat("👍🏽", 160) + "\u2026"},
      {"combining marks stay with their letter", call("x", "{\"query\":\"" + repeat("e\u0301", 160) + "\"}"), repeat("e\u0301", 160)},
      {"deep nesting is shown raw", call("x", repeat("[", 5000)), firstGraphemes(repeat("[", 5000), 160).text + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToolDigest::summary(c.call), c.want);
  }
}

TEST(ToolDigests, ArgumentsKeepOrderAndValues) {
  auto args = ToolDigest::arguments(call("edit", R"({"path":"a.txt","edits":[{"old":"x"}],"n":2})"));
  ASSERT_TRUE(args);
  ASSERT_EQ(args->size(), 3u);
  EXPECT_EQ((*args)[0], (velinto::transcript::ToolArgument{"path", "\"a.txt\"", "a.txt"}));
  EXPECT_EQ((*args)[1].json, R"([{"old":"x"}])");
  EXPECT_FALSE((*args)[1].text);
  EXPECT_EQ((*args)[2].json, "2");
  EXPECT_FALSE(ToolDigest::arguments(call("x", "[1]")));
  EXPECT_FALSE(ToolDigest::arguments(call("x", "{\"a\":" + repeat("[", 9000))));
}

// Random bytes and cut JSON: digests stay one valid line of bounded length.
TEST(ToolDigests, RandomAndTruncatedArguments) {
  std::mt19937 rng(11);
  const std::string sample = R"({"command":"grep -rn \"x\" .","path":"a/b.txt","selector":{"uri":"u"},"content":"é👍🏽\n"})";
  for (int round = 0; round < 500; ++round) {
    std::string text;
    if (round % 2) {
      text = sample.substr(0, std::uniform_int_distribution<std::size_t>(0, sample.size())(rng));
    } else {
      for (int n = std::uniform_int_distribution<int>(0, 300)(rng); n > 0; --n) {
        text += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
      }
    }
    const std::string digest = ToolDigest::summary(call("bash", text));
    EXPECT_EQ(digest.find('\n'), std::string::npos) << round;
    EXPECT_LE(digest.size(), 161u * 4 + 3) << round;
    EXPECT_FALSE(digest.empty()) << round;
  }
}

}  // namespace
