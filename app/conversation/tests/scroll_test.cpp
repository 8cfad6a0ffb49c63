// Transcript scroll following: the rules for staying pinned to the newest row, leaving on a
// user's scroll and coming back near the bottom.
#include <gtest/gtest.h>

#include "app/conversation/transcript_scroll.hpp"

namespace velinto::conversation {
namespace {

struct Clocked {
  double now = 100;
  TranscriptScroll scroll{[this] { return now; }};
  // Past the programmatic grace period of the construction-time reset.
  Clocked() { now += 1; }
};

TEST(TranscriptScroll, FollowingWhileIdle) {
  const struct {
    const char* name;
    TranscriptMetrics before, after;
    bool recentProgrammatic;
    bool wantFollowing;
    bool wantRequest;
  } cases[] = {
      {"content grew with the gap", {0, 1000, 500}, {40, 1040, 500}, false, true, true},
      {"gap grew with sizes unchanged", {0, 1000, 500}, {40, 1000, 500}, false, false, false},
      {"gap of 2 never corrects", {0, 1000, 500}, {2, 1040, 500}, false, true, false},
      {"creep from 20 to 29 corrects", {20, 1000, 500}, {29, 1000, 500}, false, true, true},
      {"creep from 20 to 28 stays", {20, 1000, 500}, {28, 1000, 500}, false, true, false},
      {"view shrank", {0, 1000, 500}, {40, 1000, 460}, false, true, true},
      {"own scroll just asked", {0, 1000, 500}, {40, 1000, 500}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clocked t;
    if (c.recentProgrammatic) {
      t.scroll.requestScrollToBottom();
      t.now += 0.2;
    }
    const long requests = t.scroll.requests();
    t.scroll.observe(c.before, c.after);
    EXPECT_EQ(t.scroll.following(), c.wantFollowing);
    EXPECT_EQ(t.scroll.requests() > requests, c.wantRequest);
  }
}

TEST(TranscriptScroll, AGestureLeavesAndComesBack) {
  Clocked t;
  auto& s = t.scroll;
  s.observe({0, 1000, 500}, {5, 1000, 500});
  s.scrollPhaseChanged(ScrollPhase::idle, ScrollPhase::interacting);
  EXPECT_EQ(s.interactionRevision(), 1);
  EXPECT_EQ(s.gestureStartGap(), 5);
  s.observe({5, 1000, 500}, {17.5, 1000, 500});  // 5 + 12 < 17.5
  EXPECT_FALSE(s.following());
  s.observe({17.5, 1000, 500}, {20, 1000, 500});
  s.observe({20, 1000, 500}, {20, 1000, 500});
  EXPECT_FALSE(s.following());  // 20 is still more than 5 + 12 away
  s.observe({20, 1000, 500}, {10, 1000, 500});
  EXPECT_TRUE(s.following());
  s.scrollPhaseChanged(ScrollPhase::interacting, ScrollPhase::idle);
  EXPECT_FALSE(s.userScrolling());
  EXPECT_FALSE(s.gestureStartGap());
}

TEST(TranscriptScroll, IdleAndNotFollowing) {
  {
    Clocked t;
    t.scroll.following.set(false);
    t.scroll.observe({30, 1000, 500}, {20, 1000, 500});
    EXPECT_TRUE(t.scroll.following());
  }
  {
    Clocked t;
    t.scroll.following.set(false);
    t.scroll.observe({30, 1000, 500}, {20, 1001, 500});  // content grew by 1 point
    EXPECT_FALSE(t.scroll.following());
  }
  {
    // Decelerating after a gesture that left: still the user's scroll.
    Clocked t;
    t.scroll.following.set(false);
    t.scroll.scrollPhaseChanged(ScrollPhase::interacting, ScrollPhase::decelerating);
    EXPECT_TRUE(t.scroll.userScrolling());
  }
}

TEST(TranscriptScroll, IdentifyAndJump) {
  Clocked t;
  auto& s = t.scroll;
  s.identify("surface-a");
  const long after = s.requests();
  s.following.set(false);
  s.identify("surface-a");
  EXPECT_EQ(s.requests(), after);
  EXPECT_FALSE(s.following());
  s.jump();
  EXPECT_EQ(s.requests(), after + 1);
  EXPECT_TRUE(s.following());
  s.identify("surface-b");
  EXPECT_EQ(s.requests(), after + 2);
}

}  // namespace
}  // namespace velinto::conversation
