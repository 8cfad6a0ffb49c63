#include "app/terminal/terminal_renderer.hpp"

#include <gtest/gtest.h>

using namespace velinto::terminal;

TEST(PtyRing, KeepsTheLastBytesAndCountsTheDropped) {
  PtyRing ring;
  std::string chunk(1000, 'x');
  for (int i = 0; i < 200; ++i) ring.append(chunk.data(), 1000);
  auto snap = ring.snapshot();
  EXPECT_EQ(snap.bytes.size(), 98'304u);
  EXPECT_EQ(snap.base, 101'696);
  ring.append("", 0);
  EXPECT_EQ(ring.end(), 200'000);
  PtyRing big;
  std::string huge(150'000, 'y');
  big.append("ab", 2);
  big.append(huge.data(), static_cast<int64_t>(huge.size()));
  EXPECT_EQ(big.snapshot().base, 150'002 - 98'304);
  EXPECT_EQ(big.snapshot().bytes.size(), 98'304u);
}

TEST(TerminalRenderer, CompleteUTF8End) {
  const struct {
    const char* name;
    std::string bytes;
    size_t want;
  } kCases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"complete euro", "a\xe2\x82\xac", 4},
      {"two of three bytes held back", "a\xe2\x82", 1},
      {"lead alone held back", "a\xf0", 1},
      {"lone continuation passes", "\x82", 1},
      {"stray 0xFF passes", "a\xff", 2},
      {"four continuations pass", "\x80\x80\x80\x80", 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TerminalRenderer::completeUTF8End(c.bytes), c.want);
  }
}

TEST(TerminalRenderer, FollowsTheRingAndHoldsBackSplitCharacters) {
  auto ring = std::make_shared<PtyRing>();
  TerminalRenderer renderer(ring);
  EXPECT_EQ(renderer.text(), " ");
  int changes = 0;
  auto sub = renderer.onChanged([&] { ++changes; });
  ring->append("\xe2\x82", 2);
  EXPECT_FALSE(renderer.pump());
  ring->append("\xac", 1);
  EXPECT_TRUE(renderer.pump());
  EXPECT_EQ(renderer.text().substr(0, 3), "\xe2\x82\xac");
  EXPECT_FALSE(renderer.pump()) << "nothing new, no change";
  ring->append("\x82x", 2);  // a lone continuation byte shows as U+FFFD
  renderer.pump();
  EXPECT_EQ(renderer.text().substr(0, 7), "\xe2\x82\xac\xef\xbf\xbdx");
  EXPECT_EQ(changes, 2);
}

TEST(TerminalRenderer, RestartsWhenTheRingDroppedUnreadBytes) {
  auto ring = std::make_shared<PtyRing>();
  TerminalRenderer renderer(ring);
  std::string line = "0123456789abcdefghijklmnopqrstuvwxyz\r\n";
  while (ring->end() < 200'000) ring->append(line.data(), static_cast<int64_t>(line.size()));
  ring->append("END", 3);
  renderer.pump();
  EXPECT_NE(renderer.text().find("END"), std::string::npos);
  EXPECT_EQ(renderer.term().cursorRow(), 23);
}

TEST(TerminalRenderer, KeyBytes) {
  using K = KeyPress::Key;
  const struct {
    const char* name;
    KeyPress press;
    std::optional<std::string> want;
  } kCases[] = {
      {"ctrl-c", {K::other, "c", false, true, false}, "\x03"},
      {"ctrl-A upper", {K::other, "A", false, true, false}, "\x01"},
      {"ctrl non-letter falls through to table", {K::up, "", false, true, false}, "\x1b[A"},
      {"ctrl non-letter falls through to text", {K::other, "1", false, true, false}, "1"},
      {"command-c not sent", {K::other, "c", true, false, false}, std::nullopt},
      {"shift-tab", {K::tab, "", false, false, true}, "\x1b[Z"},
      {"tab", {K::tab, "\t", false, false, false}, "\t"},
      {"return", {K::returnKey, "\r", false, false, false}, "\r"},
      {"backspace", {K::backspace, "", false, false, false}, "\x7f"},
      {"forward delete", {K::forwardDelete, "", false, false, false}, "\x1b[3~"},
      {"page down", {K::pageDown, "", false, false, false}, "\x1b[6~"},
      {"typed text", {K::other, "\xc3\xa9", false, false, false}, "\xc3\xa9"},
      {"nothing typed", {K::other, "", false, false, false}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyBytes(c.press), c.want);
  }
}
