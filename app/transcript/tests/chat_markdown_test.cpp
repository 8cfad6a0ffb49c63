#include "app/transcript/chat_markdown.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <time.h>

#include "base/cancel.hpp"
#include "base/process.hpp"

using velinto::transcript::ChatMarkdown;
using Kind = ChatMarkdown::Block::Kind;

namespace {

const char* kindName(Kind k) {
  switch (k) {
    case Kind::heading: return "heading";
    case Kind::list: return "list";
    case Kind::code: return "code";
    case Kind::table: return "table";
    case Kind::paragraph: return "paragraph";
    case Kind::quote: return "quote";
    case Kind::rule: return "rule";
  }
  return "?";
}

// One line per block: kind, its payload and its plain text, so a table of cases reads
// like the document it describes.
std::string describe(const ChatMarkdown::Block& b) {
  std::string s = kindName(b.kind);
  switch (b.kind) {
    case Kind::heading: s += std::to_string(b.level); break;
    case Kind::list: s += " " + b.marker + " " + std::to_string(b.depth); break;
    case Kind::code: s += " " + b.language.value_or("-"); break;
    case Kind::table: s += " " + std::to_string(b.row) + "," + std::to_string(b.column); break;
    default: break;
  }
  return s + ": " + b.plainText();
}

std::vector<std::string> describeAll(std::string_view source) {
  std::vector<std::string> out;
  for (const auto& b : ChatMarkdown::blocks(source)) out.push_back(describe(b));
  return out;
}

using Lines = std::vector<std::string>;

const struct {
  const char* name;
  std::string_view source;
  Lines want;
} kCases[] = {
    {"empty source", "", {}},
    {"two headings", "# One\n## Two", {"heading1: One", "heading2: Two"}},
    {"bulleted list", "- a\n- b", {"list \u2022 0: a", "list \u2022 0: b"}},
    {"numbered list", "1. a\n2. b", {"list 1. 0: a", "list 2. 0: b"}},
    {"numbered from the written start", "3. a\n4. b", {"list 3. 0: a", "list 4. 0: b"}},
    {"nested numbered inside bullet", "- outer\n  1. x\n  2. y",
     {"list \u2022 0: outer", "list 1. 1: x", "list 2. 1: y"}},
    {"item with two paragraphs", "- p1\n\n  p2", {"list \u2022 0: p1\np2"}},
    {"item continues only while last", "- a\n  - b\n\n  c",
     {"list \u2022 0: a", "list \u2022 1: b", "list \u2022 0: c"}},
    {"table of three columns",
     "| a | b | c |\n|---|:-:|--:|\n| 1 | 2 | 3 |\n| 4 | 5 | 6 |",
     {"table 0,0: a", "table 0,1: b", "table 0,2: c", "table 1,0: 1", "table 1,1: 2", "table 1,2: 3",
      "table 2,0: 4", "table 2,1: 5", "table 2,2: 6"}},
    {"empty cells keep their place", "| a | | c |\n|---|---|---|\n| | 2 | |",
     {"table 0,0: a", "table 0,1: ", "table 0,2: c", "table 1,0: ", "table 1,1: 2", "table 1,2: "}},
    {"quote", "> q", {"quote: q"}},
    {"list inside a quote", "> - a", {"list \u2022 0: a"}},
    {"two paragraphs in a quote", "> a\n>\n> b", {"quote: a", "quote: b"}},
    {"heading inside a list item keeps its kind", "- # T", {"heading1: T"}},
    {"fenced code with a hint", "```py\nprint(1)\n```", {"code py: print(1)"}},
    {"fenced code without a hint", "```\nx\n  y\n```", {"code -: x\n  y"}},
    {"indented code", "    a\n    b", {"code -: a\nb"}},
    {"thematic break", "a\n\n---\n\nb", {"paragraph: a", "rule: ", "paragraph: b"}},
    {"soft and hard breaks", "a\nb  \nc", {"paragraph: a b\nc"}},
    {"raw html block stays text", "<script>alert(1)</script>", {"paragraph: <script>alert(1)</script>"}},
    {"inline html stays text", "a <img src=x onerror=y> b", {"paragraph: a <img src=x onerror=y> b"}},
    {"only a link definition", "[a]: http://x", {"paragraph: [a]: http://x"}},
    {"only blanks", "  \n ", {"paragraph:   \n "}},
    {"image keeps its alt text", "![a cat](cat.png)", {"paragraph: a cat"}},
    {"cjk and emoji", "# 見出し 👍🏽\n\n日本語の段落。👨‍👩‍👧",
     {"heading1: 見出し 👍🏽", "paragraph: 日本語の段落。👨‍👩‍👧"}},
    {"invalid utf-8 repaired", "a\xff b", {"paragraph: a\xEF\xBF\xBD b"}},
};

TEST(ChatMarkdownBlocks, Cases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describeAll(c.source), c.want);
  }
}

TEST(ChatMarkdownBlocks, IdentitiesFollowTheirNodes) {
  auto b = ChatMarkdown::blocks("# One\n## Two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n| c |\n|---|\n| 3 |");
  ASSERT_EQ(b.size(), 8u);
  EXPECT_NE(b[0].id, b[1].id);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(b[i].tableId, b[2].tableId);
  EXPECT_NE(b[6].tableId, b[2].tableId);
  EXPECT_NE(b[2].id, b[3].id);  // each cell is its own block

  auto whole = ChatMarkdown::blocks("[a]: http://x");
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].id, ChatMarkdown::kOutside);
  EXPECT_EQ(whole[0].runs[0].intents, 0);
}

TEST(ChatMarkdownBlocks, InlineMarksAndLinks) {
  auto b = ChatMarkdown::blocks("a **b** *c* `d` ~~e~~ [f](https://x.org/?q=1) [`g`](mailto:a@b.c)");
  ASSERT_EQ(b.size(), 1u);
  using R = ChatMarkdown::Run;
  const std::vector<R> want = {
      {"a ", 0, ""},
      {"b", ChatMarkdown::strong, ""},
      {" ", 0, ""},
      {"c", ChatMarkdown::emphasis, ""},
      {" ", 0, ""},
      {"d", ChatMarkdown::code, ""},
      {" ", 0, ""},
      {"e", ChatMarkdown::strikethrough, ""},
      {" ", 0, ""},
      {"f", 0, "https://x.org/?q=1"},
      {" ", 0, ""},
      {"g", ChatMarkdown::code, "mailto:a@b.c"},
  };
  EXPECT_EQ(b[0].runs, want);
  auto nested = ChatMarkdown::blocks("***both*** **strong *and em***");
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].runs[0], (R{"both", ChatMarkdown::emphasis | ChatMarkdown::strong, ""}));
  EXPECT_EQ(nested[0].runs.back(), (R{"and em", ChatMarkdown::emphasis | ChatMarkdown::strong, ""}));
}

TEST(ChatMarkdownSpacing, FromTheKindsOfNeighbours) {
  const struct { const char* name; std::string_view source; std::vector<double> want; } cases[] = {
      {"heading after heading, then after text", "# a\n## b\n\nc\n\n# d", {0, 24, 14, 32}},
      {"code and table right after a heading", "# a\n```\nx\n```\n# b\n\n| t |\n|---|\n| 1 |", {0, 14, 32, 14, 26}},
      {"paragraph after code, list items, paragraphs", "```\nx\n```\np\n\nq\n\n- a\n- b", {0, 26, 24, 24, 12}},
      {"table after a paragraph, two tables", "p\n\n| a |\n|---|\n\n<!-- -->\n\n| b |\n|---|", {0, 26, 26, 26}},
      {"quote and rule", "p\n\n> q\n\n---\n\nr", {0, 26, 26, 26}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto blocks = ChatMarkdown::blocks(c.source);
    std::vector<double> got;
    for (std::size_t i = 0; i < blocks.size(); ++i) got.push_back(ChatMarkdown::blockTopSpacing(blocks, i));
    EXPECT_EQ(got, c.want);
  }
}

TEST(ChatMarkdownLinks, OnlyWebAndMailSchemesAreLive) {
  const struct { const char* target; bool live; } cases[] = {
      {"https://example.org", true}, {"HTTP://EXAMPLE.ORG", true}, {"Mailto:a@b.c", true},
      {"javascript:alert(1)", false}, {"JaVaScRiPt:alert(1)", false}, {"file:///etc/passwd", false},
      {"data:text/html,<b>", false}, {"relative/path.md", false}, {"#anchor", false}, {"", false},
      {":nothing", false}, {"ht tp://x", false}, {"/abs:olute", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(ChatMarkdown::isLiveLink(c.target), c.live);
  }
}

// The block splitting checked against the cmark-gfm command line: its XML tree of the same
// text, read here on its own, must give the same sequence of block kinds.
struct XmlElement {
  std::string name;
  std::map<std::string, std::string> attrs;
  int children = 0;
  int serial = 0;
};

std::vector<std::string> kindsFromCommandLine(const std::string& source) {
  auto dir = std::filesystem::temp_directory_path() / ("chat-md-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "in.md";
  std::ofstream(file, std::ios::binary) << source;
  auto r = base::process::run({.argv = {"cmark-gfm", "-e", "table", "-e", "strikethrough", "-t", "xml", file.string()}},
                              std::chrono::seconds(20));
  std::filesystem::remove_all(dir);
  if (!r || !r->status.success()) {
    ADD_FAILURE() << "cmark-gfm did not run; scripts/bootstrap installs it";
    return {};
  }
  const std::string& xml = r->out;
  std::vector<XmlElement> stack;
  std::vector<std::string> kinds;
  int serial = 0, lastItem = -1;
  std::size_t i = 0;
  while ((i = xml.find('<', i)) != std::string::npos) {
    const std::size_t end = xml.find('>', i);
    std::string tag = xml.substr(i + 1, end - i - 1);
    i = end + 1;
    if (tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
    if (tag[0] == '/') {
      stack.pop_back();
      continue;
    }
    const bool selfClosing = tag.back() == '/';
    if (selfClosing) tag.pop_back();
    XmlElement e;
    e.serial = ++serial;
    std::size_t sp = tag.find(' ');
    e.name = tag.substr(0, sp);
    while (sp != std::string::npos) {
      const std::size_t eq = tag.find('=', sp);
      if (eq == std::string::npos) break;
      const std::size_t q2 = tag.find('"', eq + 2);
      std::string key = tag.substr(sp + 1, eq - sp - 1);
      e.attrs[key] = tag.substr(eq + 2, q2 - eq - 2);
      sp = tag.find(' ', q2);
    }
    if (!stack.empty()) ++stack.back().children;
    const std::string& n = e.name;
    std::string kind;
    if (n == "heading") kind = "heading" + e.attrs["level"];
    else if (n == "code_block") kind = "code";
    else if (n == "thematic_break") kind = "rule";
    else if (n == "table_cell") {
      const auto& row = stack.back();
      const int r = row.name == "table_header" ? 0 : stack[stack.size() - 2].children - 1;
      kind = "table " + std::to_string(r) + "," + std::to_string(row.children - 1);
    } else if (n == "paragraph" || n == "html_block") {
      int items = 0, item = -1;
      bool quoted = false;
      for (const auto& s : stack) {
        if (s.name == "item") { ++items; item = s.serial; }
        if (s.name == "block_quote") quoted = true;
      }
      if (items > 0) {
        if (!kinds.empty() && item == lastItem) kind.clear();  // continues the item's block
        else kind = "list " + std::to_string(items - 1);
        lastItem = item;
        if (!kind.empty()) kinds.push_back(kind);
        if (!selfClosing) stack.push_back(e);
        continue;
      }
      kind = quoted ? "quote" : "paragraph";
    }
    if (!kind.empty()) {
      kinds.push_back(kind);
      lastItem = -1;
    }
    if (!selfClosing) stack.push_back(e);
  }
  return kinds;
}

std::vector<std::string> kindsFromBlocks(const std::string& source) {
  std::vector<std::string> out;
  for (const auto& b : ChatMarkdown::blocks(source)) {
    std::string k = kindName(b.kind);
    if (b.kind == Kind::heading) k += std::to_string(b.level);
    if (b.kind == Kind::list) k += " " + std::to_string(b.depth);
    if (b.kind == Kind::table) k += " " + std::to_string(b.row) + "," + std::to_string(b.column);
    out.push_back(k);
  }
  return out;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ChatMarkdownBlocks, SplitLikeTheCommandLine) {
  const std::string reply =
      "# Plan\n\nI read `main.cpp` and found **two** faults:\n\n"
      "1. The loop\n   - runs once too often\n   - skips *the last* item\n2. The cache\n\n"
      "> Note: see [the docs](https://example.org).\n>\n> - quoted item\n\n"
      "| file | lines | state |\n|:--|--:|:-:|\n| a.cpp | 12 | ~~old~~ new |\n| b.cpp | 3 | ok |\n\n"
      "```diff\n- a\n+ b\n```\n\n***\n\n<div>raw</div>\n\n- item\n\n  second paragraph\n\n  ```\n  nested code\n  ```\n";
  const std::filesystem::path root = VELINTO_SOURCE_DIR;
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"reply", reply},
           {"README.md", readFile(root / "README.md")},
           {"docs/architecture.md", readFile(root / "docs/architecture.md")}}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(text.empty());
    const auto ours = kindsFromBlocks(text), theirs = kindsFromCommandLine(text);
    EXPECT_EQ(ours.size(), theirs.size());
    for (std::size_t k = 0; k < std::min(ours.size(), theirs.size()); ++k) {
      if (ours[k] != theirs[k]) {
        ADD_FAILURE() << "block " << k << ": " << ours[k] << " but the command line gives " << theirs[k];
        break;
      }
    }
  }
}

TEST(ChatMarkdownBlocks, CancelledBeforeOrDuringAParse) {
  base::CancelToken token;
  token.cancel();
  EXPECT_THROW(ChatMarkdown::blocks("a\n\nb", &token), ChatMarkdown::Cancelled);

  std::string big;
  for (int i = 0; i < 50000; ++i) big += "para **" + std::to_string(i) + "** text\n\n";
  base::CancelToken late;
  std::thread canceller([late]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    late.cancel();
  });
  EXPECT_THROW(ChatMarkdown::blocks(big, &late), ChatMarkdown::Cancelled);
  canceller.join();
}

// Hostile shapes: every one must finish quickly and give bounded output.
TEST(ChatMarkdownBlocks, HostileInputsStayBounded) {
  std::string mb;
  while (mb.size() < (1u << 20)) mb += "## Head\n\nSome *text* with `code` and [a](https://x).\n\n- a\n- b\n\n";
  std::string lists;
  for (int i = 0; i < 10000; ++i) lists += "- ";
  lists += "deep";
  std::string quotes(10000, '>');
  quotes += " deep";
  std::string table = "|a|b|c|d|e|f|g|h|i|j|\n|-|-|-|-|-|-|-|-|-|-|\n";
  for (int r = 0; r < 10000; ++r) table += "|1|2|3|4|5|6|7|8|9|0|\n";
  std::string emphasis;
  for (int i = 0; i < 50000; ++i) emphasis += "*a **b _c __d ";
  std::string brackets(100000, '[');

  const struct { const char* name; const std::string* text; } cases[] = {
      {"1 MB of Markdown", &mb}, {"10,000 nested lists", &lists}, {"10,000 nested quotes", &quotes},
      {"100,000-cell table", &table}, {"runaway emphasis", &emphasis}, {"unclosed brackets", &brackets},
  };
  // The bound is on the parser's own work: this thread's CPU time, so a machine busy with
  // other programs does not make a bounded parse look runaway.
  auto thread_cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = thread_cpu();
    auto blocks = ChatMarkdown::blocks(*c.text);
    const auto took = thread_cpu() - start;
    EXPECT_LT(took, std::chrono::seconds(5));
    std::size_t chars = 0;
    for (const auto& b : blocks) chars += b.plainText().size();
    EXPECT_LE(chars, c.text->size() * 2);
    EXPECT_FALSE(blocks.empty());
  }
  auto deep = ChatMarkdown::blocks(lists);
  EXPECT_EQ(deep.back().plainText(), "deep");
  EXPECT_EQ(deep.back().depth, 9999);
  EXPECT_EQ(ChatMarkdown::blocks(table).size(), 100010u);
}

// Random and truncated inputs built from Markdown's own punctuation: no crash, and every
// block's text stays valid UTF-8 of bounded size.
TEST(ChatMarkdownBlocks, RandomAndTruncatedInputs) {
  const std::string alphabet = "#*_`~[]()!<>|-+.:1 \n\t\\\"'a\xc3\xa9\xe2\x80\xa2\xf0\x9f\x91\x8d\xff";
  std::mt19937 rng(7);
  std::string doc = readFile(std::filesystem::path(VELINTO_SOURCE_DIR) / "README.md");
  for (int round = 0; round < 400; ++round) {
    std::string text;
    if (round % 2 == 0) {
      std::uniform_int_distribution<std::size_t> len(0, 400);
      std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
      for (std::size_t n = len(rng); n > 0; --n) text += alphabet[pick(rng)];
    } else {
      std::uniform_int_distribution<std::size_t> cut(0, doc.size());
      text = doc.substr(0, cut(rng));
    }
    std::vector<ChatMarkdown::Block> blocks;
    ASSERT_NO_THROW(blocks = ChatMarkdown::blocks(text)) << "round " << round;
    std::size_t chars = 0;
    for (const auto& b : blocks) chars += b.plainText().size();
    EXPECT_LE(chars, text.size() * 3 + 8) << "round " << round;
  }
}

}  // namespace
