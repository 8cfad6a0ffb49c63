// What the activity marks, lane counters and the local model row show, and the window's
// environment defaults.
#include <gtest/gtest.h>

#include "app/workspace/activity_indicators.hpp"
#include "app/workspace/window_environment.hpp"

namespace velinto::workspace {
namespace {
using State = ActivityState;
using Mark = TabActivityMark;
using namespace std::chrono_literals;

TEST(ActivityIndicators, TabMarks) {
  const struct {
    State state;
    bool reduceMotion;
    std::optional<std::string> help;
    Mark expected;
  } cases[] = {
      {State::working, false, std::nullopt, {Mark::Ring::spinning, Mark::Dot::none, "Working", "Working"}},
      {State::working, true, std::nullopt, {Mark::Ring::still, Mark::Dot::none, "Working", "Working"}},
      {State::waiting, false, std::nullopt, {Mark::Ring::none, Mark::Dot::accent, "Waiting for you", "Waiting for you"}},
      {State::error, true, std::nullopt, {Mark::Ring::none, Mark::Dot::error, "Needs attention", "Needs attention"}},
      {State::done, false, std::nullopt, {Mark::Ring::none, Mark::Dot::none, "Finished", "Finished"}},
      {State::idle, false, std::nullopt, {Mark::Ring::none, Mark::Dot::none, "", ""}},
      {State::idle, false, "Tab 3", {Mark::Ring::none, Mark::Dot::none, "Tab 3", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.state)) + (c.reduceMotion ? " reduced" : ""));
    EXPECT_EQ(tabActivityMark(c.state, c.reduceMotion, c.help), c.expected);
  }
}

TEST(ActivityIndicators, LaneCounters) {
  LaneCounts counts{3, 1, 0, 2};
  EXPECT_EQ(laneCountersTooltip(counts), "3 todo \u00B7 1 active \u00B7 0 test \u00B7 2 done");
  EXPECT_EQ(laneCountersAccessibilityLabel(counts), "3 todo, 1 active, 0 test, 2 done");
  auto items = laneCounterItems(counts);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[2].lane, Lane::test);
  EXPECT_EQ(items[2].text, "0");
  EXPECT_TRUE(items[2].dimmed);
  EXPECT_FALSE(items[0].dimmed);
  EXPECT_EQ(laneTint(Lane::active), (Rgb{0.95, 0.66, 0.30}));
  EXPECT_EQ(laneTint(Lane::done), (Rgb{0.42, 0.76, 0.53}));
}

TEST(ActivityIndicators, LaneLightingPasses) {
  EXPECT_TRUE(laneLighting(std::nullopt, false).empty());
  EXPECT_TRUE(laneLighting(LaneChange{{}, 4}, false).empty());

  auto twice = laneLighting(LaneChange{{Lane::test}, 5}, false);
  ASSERT_EQ(twice.size(), 4u);
  EXPECT_EQ(twice[0].lit, std::set<Lane>{Lane::test});
  EXPECT_EQ(twice[0].animation, 150ms);
  EXPECT_EQ(twice[0].hold, 260ms);
  EXPECT_TRUE(twice[1].lit.empty());
  EXPECT_EQ(twice[1].animation, 200ms);
  EXPECT_EQ(twice[1].hold, 220ms);
  EXPECT_EQ(twice[2].lit, std::set<Lane>{Lane::test});
  EXPECT_TRUE(twice.back().lit.empty());  // always ends with nothing lit

  auto once = laneLighting(LaneChange{{Lane::test}, 5}, true);
  ASSERT_EQ(once.size(), 2u);
  EXPECT_EQ(once[0].hold, 900ms);  // longer, once, under reduce motion
}

TEST(ActivityIndicators, LocalModelsRow) {
  EXPECT_FALSE(localModelsRow(false, false).visible());
  auto both = localModelsRow(true, true);
  EXPECT_EQ(both.services, (std::vector<std::string>{"routing", "chat"}));
  EXPECT_EQ(both.detail(), "routing \u00B7 chat");
  EXPECT_EQ(both.tooltip(), "Corvantis runs on this Mac: routing, chat");
  EXPECT_EQ(both.accessibilityLabel(), "Corvantis, routing, chat");
  EXPECT_EQ(localModelsRow(true, false).detail(), "chat");
}

struct Palette {
  bool dark = false;
  friend bool operator==(const Palette&, const Palette&) = default;
};

TEST(WindowEnvironment, DefaultsAndWhatCountsAsAChange) {
  EnvironmentValues<Palette> outside;
  EXPECT_FALSE(outside.palette.dark);
  EXPECT_EQ(outside.workspaceLayout.width, 1180);
  EXPECT_EQ(outside.workspaceLayout.maxConversationMeasure, 1040);
  EXPECT_FALSE(outside.workspaceLayout.railHidden);
  outside.openArtifact.call("artifact://nothing");  // does nothing

  auto next = outside;
  std::string opened;
  next.openArtifact.call = [&](const std::string& ref) { opened = ref; };
  EXPECT_EQ(next, outside);  // a new opener is no change
  next.openArtifact.call("a.png");
  EXPECT_EQ(opened, "a.png");
  for (int field = 0; field < 3; ++field) {
    auto changed = outside;
    if (field == 0) changed.workspaceLayout.width = 900;
    if (field == 1) changed.workspaceLayout.maxConversationMeasure = 800;
    if (field == 2) changed.workspaceLayout.railHidden = true;
    EXPECT_NE(changed, outside) << field;
  }
}

}  // namespace
}  // namespace velinto::workspace
