#include "app/terminal/mini_term.hpp"

#include <gtest/gtest.h>

#include <random>

using velinto::terminal::MiniTerm;

namespace {

std::string rows(const MiniTerm& t, int n) {
  std::string out;
  for (int r = 0; r < n; ++r) out += (r ? "|" : "") + t.rowText(r).substr(0, t.rowText(r).find_last_not_of(' ') + 1);
  return out;
}

}  // namespace

TEST(MiniTerm, FreshGridRendersHelloAndBlankRows) {
  MiniTerm t(24, 80);
  t.feed("hello");
  EXPECT_EQ(t.render(), "hello" + std::string(23, '\n'));
  EXPECT_EQ(MiniTerm(24, 80).render(), std::string(23, '\n'));
}

TEST(MiniTerm, CursorAndEraseCases) {
  const struct {
    const char* name;
    std::string in;
    int wantRow, wantCol;
    std::string wantTop3;  // first three rows, right-trimmed, joined by |
  } kCases[] = {
      {"indent kept in grid", "   x", 0, 4, "   x||"},
      {"exact width waits to wrap", std::string(80, 'a'), 0, 79, std::string(80, 'a') + "||"},
      {"exact width then CR LF leaves no blank row", std::string(80, 'a') + "\r\nb", 1, 1, std::string(80, 'a') + "|b|"},
      {"a move cancels the pending wrap", std::string(80, 'a') + "\x1b[1GX", 0, 1, "X" + std::string(79, 'a') + "||"},
      {"81st char starts next row", std::string(81, 'a'), 1, 1, std::string(80, 'a') + "|a|"},
      {"tab at 77 goes to 79", std::string(77, ' ') + "\t", 0, 79, "||"},
      {"tab to next stop", "ab\tc", 0, 9, "ab      c||"},
      {"CUP 10;5", "\x1b[10;5H", 9, 4, "||"},
      {"CUP home", "xx\x1b[H", 0, 0, "xx||"},
      {"CUP 0;0", "xx\x1b[0;0H", 0, 0, "xx||"},
      {"CUP far", "\x1b[999;999H", 23, 79, "||"},
      {"2J blanks and homes", "abc\r\ndef\x1b[2J", 0, 0, "||"},
      {"J blanks to end", "abc\r\ndef\x1b[1;2H\x1b[J", 0, 1, "a||"},
      {"1J like J", "abc\r\ndef\x1b[1;2H\x1b[1J", 0, 1, "a||"},
      {"K from cursor", "abcdef\x1b[4G\x1b[K", 0, 3, "abc||"},
      {"2K whole row", "abcdef\x1b[2K", 0, 6, "||"},
      {"colours ignored", "a\x1b[1;31mb\x1b[0mc", 0, 3, "abc||"},
      {"OSC BEL skipped", "a\x1b]0;title\x07" "b", 0, 2, "ab||"},
      {"OSC ST skipped", "a\x1b]0;title\x1b\\b", 0, 2, "ab||"},
      {"charset escape prints B", "\x1b(B", 0, 1, "B||"},
      {"backspace stops at 0", "a\b\b\bb", 0, 1, "b||"},
      {"cursor up/down/fwd/back", "\x1b[5B\x1b[2A\x1b[10C\x1b[3D", 3, 7, "||"},
      {"CR LF", "ab\r\ncd", 1, 2, "ab|cd|"},
      {"bare LF returns column", "ab\ncd", 1, 2, "ab|cd|"},
      {"C0 controls dropped", "a\x07\x01" "b", 0, 2, "ab||"},
      {"unknown CSI ignored", "a\x1b[?25l\x1b[5;10rb", 0, 2, "ab||"},
      {"non-number param counts as 1", "\x1b[5;5H\x1b[+;-H", 0, 0, "||"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MiniTerm t(24, 80);
    t.feed(c.in);
    EXPECT_EQ(t.cursorRow(), c.wantRow);
    EXPECT_EQ(t.cursorCol(), c.wantCol);
    EXPECT_EQ(rows(t, 3), c.wantTop3);
  }
}

TEST(MiniTerm, RenderTrimsBothEndsOfEachRow) {
  MiniTerm t(4, 20);
  t.feed("   indented   ");
  EXPECT_EQ(t.render(), "indented\n\n\n");
  EXPECT_EQ(t.rowText(0), "   indented         ");
}

TEST(MiniTerm, LineFeedOnLastRowScrolls) {
  MiniTerm t(4, 20);
  t.feed("1\r\n2\r\n3\r\n4\r\n5");
  EXPECT_EQ(t.render(), "2\n3\n4\n5");
  EXPECT_EQ(t.cursorRow(), 3);
}

TEST(MiniTerm, GraphemeClustersTakeOneCell) {
  const struct {
    const char* name;
    std::string in;
    int wantCol;
  } kCases[] = {
      {"e + combining acute", "e\xcc\x81x", 2},
      {"CJK one cell each", "\xe4\xbd\xa0\xe5\xa5\xbd", 2},
      {"emoji ZWJ family", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 1},
      {"flag is one, two flags two", "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 2},
      {"emoji + skin tone", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 1},
      {"hangul jamo L V T", "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MiniTerm t(4, 20);
    t.feed(c.in);
    EXPECT_EQ(t.cursorCol(), c.wantCol);
  }
  MiniTerm t(4, 20);
  t.feed("e\xcc\x81");
  EXPECT_EQ(t.cellText(0, 0), "e\xcc\x81");
}

TEST(MiniTerm, SplitEscapeSequencesAcrossFeeds) {
  MiniTerm whole(24, 80), split(24, 80);
  std::string in = "ab\x1b[10;5Hcd\x1b]0;t\x1b\\ef\x1b[2K";
  whole.feed(in);
  for (char c : in) split.feed(std::string(1, c));
  EXPECT_EQ(whole.render(), split.render());
  EXPECT_EQ(whole.cursorCol(), split.cursorCol());
}

TEST(MiniTerm, ResizeKeepsTopLeftAndClamps) {
  MiniTerm t(24, 80);
  for (int i = 0; i < 24; ++i) t.feed(std::string(i < 23 ? "row" + std::to_string(i) + "\r\n" : "last"));
  t.resize(10, 100);
  EXPECT_EQ(t.rows(), 10);
  EXPECT_EQ(t.cols(), 100);
  EXPECT_EQ(t.cursorRow(), 9);
  EXPECT_EQ(t.rowText(0).substr(0, 4), "row0");
  t.resize(2, 500);
  EXPECT_EQ(t.rows(), 4);
  EXPECT_EQ(t.cols(), 300);
  EXPECT_EQ(MiniTerm(1, 1).rows(), 4);
  EXPECT_EQ(MiniTerm(1, 1).cols(), 20);
}

// Random and truncated byte streams never break the grid's invariants.
TEST(MiniTerm, RandomInputKeepsTheCursorInside) {
  std::mt19937 rng(7);
  const std::string alphabet = "\x1b[];?0123456789HJKABCDGfm\r\n\t\b\x07\xe2\x82\xac\xcc\x81 abc";
  for (int round = 0; round < 200; ++round) {
    MiniTerm t(4 + round % 10, 20 + round % 30);
    std::string in;
    for (int i = 0; i < 400; ++i) in.push_back(alphabet[rng() % alphabet.size()]);
    for (size_t cut = 0; cut < in.size(); cut += 1 + rng() % 40) {
      t.feed(std::string_view(in).substr(cut, 1 + rng() % 40));
      ASSERT_GE(t.cursorRow(), 0);
      ASSERT_LT(t.cursorRow(), t.rows());
      ASSERT_GE(t.cursorCol(), 0);
      ASSERT_LT(t.cursorCol(), t.cols());
    }
    if (round % 7 == 0) t.resize(4 + rng() % 30, 20 + rng() % 100);
    const std::string text = t.render();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), t.rows() - 1);
  }
}
