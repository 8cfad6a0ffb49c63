// The shared chrome rules: the compact width edge, where tabs live, the hover rule against
// late leave events, the help texts of states and of process figures, and the two
// remembered lookups of tab marks on a stepped clock.
#include "app/workspace/chrome/agent_lookups.hpp"
#include "app/workspace/chrome/chrome_rules.hpp"
#include "base/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velinto::workspace::chrome {
namespace {

TEST(ChromeRules, CompactIsInclusiveAt760) {
  EXPECT_TRUE(isCompact(0));
  EXPECT_TRUE(isCompact(760));
  EXPECT_FALSE(isCompact(760.5));
  EXPECT_FALSE(isCompact(761));
}

TEST(ChromeRules, TabsLiveInTheRailOnlyWhenChosenAndTheRailShows) {
  base::testing::ScopedTempDir dir{"chrome-rules"};
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  settings::DefaultsStore defaults;
  const struct {
    const char* name;
    std::optional<const char*> stored;
    double width;
    bool railHidden;
    bool want;
  } kCases[] = {
      {"unset", std::nullopt, 1200, false, false},
      {"top", "top", 1200, false, false},
      {"other text", "Sidebar", 1200, false, false},
      {"sidebar wide", "sidebar", 1200, false, true},
      {"sidebar at 761", "sidebar", 761, false, true},
      {"sidebar compact", "sidebar", 760, false, false},
      {"sidebar rail hidden", "sidebar", 1200, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.stored)
      defaults.setString(kTabPlacementKey, *c.stored);
    else
      defaults.remove(kTabPlacementKey);
    EXPECT_EQ(tabsInRail(defaults, c.width, c.railHidden), c.want);
  }
}

TEST(HoverTracker, LateLeaveOfThePreviousItemKeepsTheNext) {
  const auto a = base::Uuid::v4(), b = base::Uuid::v4();
  HoverTracker hover;
  hover.enter(a);
  hover.enter(b);  // straight from a to b
  hover.leave(a);  // a's leave arrives late
  EXPECT_TRUE(hover.is(b));
  hover.leave(b);
  EXPECT_FALSE(hover.hovered());
}

TEST(ChromeRules, ActivityHelpTexts) {
  EXPECT_EQ(activityHelpText(ActivityState::working), "Working");
  EXPECT_EQ(activityHelpText(ActivityState::waiting), "Waiting for you");
  EXPECT_EQ(activityHelpText(ActivityState::error), "Needs attention");
  EXPECT_EQ(activityHelpText(ActivityState::done), "Finished");
  EXPECT_EQ(activityHelpText(ActivityState::idle), "");
}

TEST(ChromeRules, TelemetryHelpText) {
  constexpr std::int64_t MiB = 1024 * 1024;
  TelemetryFigures busy{12.4, 1536 * MiB, 300 * MiB, 7, false, false, false};
  auto with = [](TelemetryFigures f, bool metal, bool lock, bool gpu) {
    f.hasMetalClient = metal;
    f.holdsGpuLock = lock;
    f.hasGpuProcess = gpu;
    return f;
  };
  const struct {
    const char* name;
    std::optional<TelemetryFigures> figures;
    std::optional<double> device;
    const char* want;
  } kCases[] = {
      {"no telemetry", std::nullopt, 40, "Build"},
      {"idle GPU never shows the load", busy, 40,
       "Build · CPU 12% · GPU idle · RAM 1.5 GiB (300 MiB RSS) · 7 processes"},
      {"metal client with known load", with(busy, true, false, false), 40.6,
       "Build · CPU 12% · GPU active (41%) · RAM 1.5 GiB (300 MiB RSS) · 7 processes"},
      {"metal client, load unknown", with(busy, true, false, false), std::nullopt,
       "Build · CPU 12% · GPU active · RAM 1.5 GiB (300 MiB RSS) · 7 processes"},
      {"lock wins over activity", with(busy, true, true, true), 3,
       "Build · CPU 12% · GPU lock held (3%) · RAM 1.5 GiB (300 MiB RSS) · 7 processes"},
      {"gpu process", with(busy, false, false, true), std::nullopt,
       "Build · CPU 12% · GPU active · RAM 1.5 GiB (300 MiB RSS) · 7 processes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(telemetryHelpText("Build", c.figures, c.device), c.want);
  }
}

struct SteppedClock {
  std::chrono::steady_clock::time_point now{};
  Clock clock() {
    return [this] { return now; };
  }
};

TEST(AgentLookups, BoundAgentsAreRememberedByRevisionForFiveSeconds) {
  SteppedClock t;
  int reads = 0;
  std::optional<std::string> kind = "codex";
  const auto tab = base::Uuid::v4();
  BoundAgents agents(
      [&](const base::Uuid&) {
        ++reads;
        return kind;
      },
      t.clock());
  EXPECT_EQ(agents.map(1, {tab}).at(tab), "codex");
  kind = "claude";
  t.now += std::chrono::milliseconds(4900);
  EXPECT_EQ(agents.map(1, {tab}).at(tab), "codex");  // remembered
  EXPECT_EQ(reads, 1);
  t.now += std::chrono::milliseconds(100);  // 5 s old
  EXPECT_EQ(agents.map(1, {tab}).at(tab), "claude");
  kind = "gemini";                          // no mark of its own
  EXPECT_EQ(agents.map(2, {tab}).at(tab), "velinto");  // new revision reads again
  kind.reset();
  EXPECT_TRUE(agents.map(3, {tab}).empty());
  EXPECT_EQ(reads, 4);
}

TEST(AgentLookups, PiProbeRemembersEachTabForFourSeconds) {
  SteppedClock t;
  int probes = 0;
  bool exists = false;
  PiSurfaceProbe probe(
      [&](const base::Uuid&, const std::optional<std::string>&) {
        ++probes;
        return exists;
      },
      t.clock());
  const auto a = base::Uuid::v4(), b = base::Uuid::v4();
  EXPECT_FALSE(probe.hasSession(a, "/agent"));
  exists = true;
  t.now += std::chrono::milliseconds(3999);
  EXPECT_FALSE(probe.hasSession(a, "/agent"));  // remembered
  EXPECT_TRUE(probe.hasSession(b, "/agent"));   // another tab asks afresh
  t.now += std::chrono::milliseconds(1);
  EXPECT_TRUE(probe.hasSession(a, "/agent"));
  EXPECT_EQ(probes, 3);
}

}  // namespace
}  // namespace velinto::workspace::chrome
