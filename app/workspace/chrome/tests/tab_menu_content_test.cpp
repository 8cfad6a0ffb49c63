// The tab menu's items from a real workspace model: left out (never disabled) by the tab's
// folder, move destinations, session identity, activity state and real process count, the
// close title of owned and mirrored tabs, and the other tabs taken when the menu is built.
#include "app/workspace/chrome/tab_menu_content.hpp"
#include "app/workspace/tests/model_fixture.hpp"

#include <gtest/gtest.h>

namespace velinto::workspace::chrome {
namespace {

using testing::ModelFixture;
using testing::mirrored;
using testing::U;

std::vector<std::string> titles(const TabMenuContent& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu.items) out.push_back(e.item == TabMenuItem::divider ? "--" : e.title);
  return out;
}

TEST(TabMenuContent, TheSmallestMenuIsMonitorCloseAndReopen) {
  ModelFixture f;
  auto& m = f.make();
  m.setDiscoveredWorkspaces({mirrored(U("C0"), "zuzi", {U("11")})});
  m.publishWorkspaces();
  auto menu = buildTabMenu(m, {.surface = U("11"), .workspace = U("C0"), .profile = f.profile});
  EXPECT_EQ(titles(menu), (std::vector<std::string>{"Inspect in Monitor", "--", "Hide Tab", "Reopen Closed Tab"}));
  EXPECT_FALSE(menu.folder);
}

TEST(TabMenuContent, ItemsShowFromTheTabsState) {
  ModelFixture f;
  auto withCwd = f.tab(U("01"), U("A0"), "Parser");
  withCwd.cwd = "/src/parser";
  f.records = {withCwd, f.tab(U("02"), U("A0")), f.tab(U("03"), U("A0")), f.tab(U("04"), U("B0"))};
  auto& m = f.make();
  auto menu = buildTabMenu(m, {.surface = U("01"),
                               .workspace = U("A0"),
                               .profile = f.profile,
                               .state = ActivityState::waiting,
                               .hasSessionIdentity = true});
  EXPECT_EQ(titles(menu), (std::vector<std::string>{"Show in File Manager", "Copy Folder Path", "--",
                                                    "Move to Workspace", "--", "Rename\u2026", "--", "Stop Session",
                                                    "Inspect in Monitor", "--", "Close Tab", "Close Other Tabs",
                                                    "Reopen Closed Tab"}));
  EXPECT_EQ(menu.folder, std::optional<std::string>("/src/parser"));
  ASSERT_EQ(menu.destinations.size(), 1u);
  EXPECT_EQ(menu.destinations[0].id, U("B0"));
  EXPECT_EQ(menu.otherTabs, (std::vector<base::Uuid>{U("02"), U("03")}));

  // Another profile than the one shown: nowhere to move.
  auto other = f.profile;
  other.name = "Team";
  EXPECT_TRUE(buildTabMenu(m, {.surface = U("01"), .workspace = U("A0"), .profile = other}).destinations.empty());

  const struct {
    ActivityState state;
    bool stop;
  } kStates[] = {{ActivityState::working, true},
                 {ActivityState::waiting, true},
                 {ActivityState::error, false},
                 {ActivityState::done, false},
                 {ActivityState::idle, false}};
  for (const auto& c : kStates) {
    SCOPED_TRACE(static_cast<int>(c.state));
    auto items = titles(buildTabMenu(m, {.surface = U("04"), .workspace = U("B0"), .profile = f.profile, .state = c.state}));
    EXPECT_EQ(std::count(items.begin(), items.end(), "Stop Session"), c.stop ? 1 : 0);
    EXPECT_EQ(std::count(items.begin(), items.end(), "Close Other Tabs"), 0);  // B0 has one tab
  }
}

TEST(TabMenuContent, KillChildProcessesNeedsTwoRealProcesses) {
  ModelFixture f;
  auto& m = f.make();
  auto single = m.host().launchTerminal(U("A0").str_upper(), f.dir.path(), f.profile.agentDir, {}, {},
                                        terminal::TerminalHost::Command{"/bin/sleep", {"60"}});
  auto family = m.host().launchTerminal(U("A0").str_upper(), f.dir.path(), f.profile.agentDir, {}, {},
                                        terminal::TerminalHost::Command{"/bin/sh", {"-c", "sleep 60 & sleep 60; wait"}});
  m.publishWorkspaces();
  auto ask = [&](const std::string& tab) {
    auto items = titles(buildTabMenu(m, {.surface = *base::Uuid::parse(tab), .workspace = U("A0"), .profile = f.profile}));
    return std::count(items.begin(), items.end(), "Kill Child Processes") == 1;
  };
  EXPECT_FALSE(ask(family));  // no telemetry yet
  ASSERT_TRUE(f.runUntil([&] {
    bool done = false;
    m.refreshTelemetry(std::nullopt, {}, [&] { done = true; });
    f.runUntil([&] { return done; });
    auto it = m.telemetry().surfaces.find(*base::Uuid::parse(family));
    return it != m.telemetry().surfaces.end() && it->second.processCount >= 3;
  }));
  EXPECT_TRUE(ask(family));
  EXPECT_FALSE(ask(single));  // one process
  m.host().terminate(single);
  m.host().terminate(family);
}

}  // namespace
}  // namespace velinto::workspace::chrome
