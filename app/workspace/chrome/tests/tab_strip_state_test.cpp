// The tab strip's entries from a real workspace model (native tabs the terminal host owns,
// tabs mirrored from zuzi): sizes at the compact edge, the strip's form by placement,
// close texts of owned and mirrored tabs, the mark rules in their order, the busy
// conversation, and the terminal toggle of a tab with a live bash.
#include "app/workspace/chrome/tab_strip_state.hpp"
#include "app/workspace/tests/model_fixture.hpp"

#include <gtest/gtest.h>

namespace velinto::workspace::chrome {
namespace {

using testing::ModelFixture;
using testing::mirrored;
using testing::U;

struct StripFixture : ModelFixture {
  WorkspaceModel& m;
  StripFixture() : m(build()) {}
  WorkspaceModel& build() {
    records = {tab(U("01"), U("A0"), "First"), tab(U("02"), U("A0"), "Second")};
    auto& model = make();
    model.setDiscoveredWorkspaces({mirrored(U("C0"), "zuzi", {U("11"), U("12")})});
    model.publishWorkspaces();
    return model;
  }
  const Workspace& workspaceNamed(const std::string& title) {
    for (const auto& w : m.workspaces())
      if (w.title == title) return w;
    throw std::runtime_error("no workspace " + title);
  }
};

TEST(TabStripState, SizesAndFormFollowWidthRailAndPlacement) {
  StripFixture f;
  const struct {
    const char* name;
    double width;
    bool railHidden, sidebar;
    double height, label, row;
    bool plusOnly;
  } kCases[] = {
      {"760 is compact", 760, false, false, 44, 10, 4, false},
      {"761 is not", 761, false, false, 40, 13, 0, false},
      {"sidebar on a wide window", 1200, false, true, 40, 13, 0, true},
      {"sidebar with the rail hidden", 1200, true, true, 40, 13, 0, false},
      {"sidebar on a compact window", 760, false, true, 44, 10, 4, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = buildTabStrip(f.m, {.width = c.width, .railHidden = c.railHidden, .placementSidebar = c.sidebar}, {});
    EXPECT_EQ(s.tabHeight, c.height);
    EXPECT_EQ(s.labelLeadingPadding, c.label);
    EXPECT_EQ(s.rowLeadingPadding, c.row);
    EXPECT_EQ(s.plusOnly, c.plusOnly);
    EXPECT_EQ(s.tabs.empty(), c.plusOnly);
  }
}

TEST(TabStripState, TabsOfTheCurrentWorkspaceInOrderWithTheirCloseTexts) {
  StripFixture f;
  f.m.select(f.workspaceNamed("zuzi"));
  auto mirroredStrip = buildTabStrip(f.m, {}, {});
  ASSERT_EQ(mirroredStrip.tabs.size(), 2u);
  EXPECT_EQ(mirroredStrip.tabs[0].id, U("11"));
  EXPECT_FALSE(mirroredStrip.tabs[0].owned);
  EXPECT_EQ(mirroredStrip.tabs[0].closeHelp, "Hide tab (Ctrl+W). It keeps running in zuzi");
  EXPECT_TRUE(mirroredStrip.tabs[0].selected);
  EXPECT_FALSE(mirroredStrip.tabs[1].selected);

  f.m.selectSessionSurface(U("A0").str_upper(), U("02").str_upper());
  auto owned = buildTabStrip(f.m, {}, {});
  ASSERT_EQ(owned.tabs.size(), 2u);
  EXPECT_EQ(owned.tabs[0].title, "First");
  EXPECT_EQ(owned.tabs[1].title, "Second");
  EXPECT_TRUE(owned.tabs[1].selected);
  EXPECT_EQ(owned.tabs[1].closeHelp, "Close tab (Ctrl+W)");
  EXPECT_EQ(owned.tabs[1].closeAccessibleName, "Close Second");
  EXPECT_EQ(owned.tabs[1].help, "Second");  // no telemetry yet: the title alone
  EXPECT_FALSE(owned.tabs[1].meter);

  f.m.setSelected(std::nullopt);
  f.m.setSelectedSurface(std::nullopt);
  EXPECT_TRUE(buildTabStrip(f.m, {}, {}).tabs.empty());
}

TEST(TabStripState, MarksFollowTheirRulesInOrder) {
  StripFixture f;
  std::map<base::Uuid, std::string> kinds = {{U("01"), "claude"}, {U("11"), "codex"}};
  BoundAgents agents([&](const base::Uuid& id) -> std::optional<std::string> {
    auto it = kinds.find(id);
    return it == kinds.end() ? std::nullopt : std::optional(it->second);
  });
  std::vector<std::optional<std::string>> probedDirs;
  PiSurfaceProbe probe([&](const base::Uuid& id, const std::optional<std::string>& dir) {
    probedDirs.push_back(dir);
    return id == U("12");
  });
  TabStripLookups lookups{.boundAgents = &agents, .piProbe = &probe};
  TabStripInputs in{.profileAgentDir = "/profile/agent"};

  f.m.selectSessionSurface(U("A0").str_upper(), U("01").str_upper());
  auto native = buildTabStrip(f.m, in, lookups);
  EXPECT_EQ(native.tabs[0].mark, (TabMark{TabMarkKind::agent, "claude", true, 13}));    // bound agent first
  EXPECT_EQ(native.tabs[1].mark, (TabMark{TabMarkKind::velinto, "velinto", false, 13}));  // native: untinted

  f.m.select(f.workspaceNamed("zuzi"));
  auto zuzi = buildTabStrip(f.m, in, lookups);
  EXPECT_EQ(zuzi.tabs[0].mark.kind, TabMarkKind::agent);
  EXPECT_EQ(zuzi.tabs[1].mark, (TabMark{TabMarkKind::pi, "pi", true, 12.5}));
  // A mirrored tab has no host record: the profile's folder is asked.
  ASSERT_FALSE(probedDirs.empty());
  EXPECT_EQ(probedDirs.back(), std::optional<std::string>("/profile/agent"));

  auto browser = mirrored(U("D0"), "web", {U("21")});
  browser.panes[0].surfaces[0].type = "browser";
  f.m.setDiscoveredWorkspaces({browser});
  f.m.publishWorkspaces();
  f.m.select(f.workspaceNamed("web"));
  EXPECT_EQ(buildTabStrip(f.m, in, lookups).tabs[0].mark.kind, TabMarkKind::globe);
  kinds.clear();
  probe = PiSurfaceProbe([](const base::Uuid&, const std::optional<std::string>&) { return false; });
  f.m.setDiscoveredWorkspaces({mirrored(U("E0"), "plain", {U("31")})});
  f.m.publishWorkspaces();
  f.m.select(f.workspaceNamed("plain"));
  EXPECT_EQ(buildTabStrip(f.m, in, lookups).tabs[0].mark.kind, TabMarkKind::terminal);
}

TEST(TabStripState, BusyConversationMarksOnlyTheSelectedTabWorking) {
  StripFixture f;
  f.m.selectSessionSurface(U("A0").str_upper(), U("01").str_upper());
  TabStripLookups lookups{.activity = [](const base::Uuid& id, const std::optional<base::Uuid>& w) {
    EXPECT_EQ(w, U("A0"));
    return id == U("02") ? ActivityState::error : ActivityState::done;
  }};
  auto s = buildTabStrip(f.m, {.conversationBusy = true}, lookups);
  EXPECT_EQ(s.tabs[0].state, ActivityState::working);
  EXPECT_EQ(s.tabs[1].state, ActivityState::error);
  EXPECT_EQ(buildTabStrip(f.m, {.conversationBusy = false}, lookups).tabs[0].state, ActivityState::done);
}

TEST(TabStripState, TerminalToggleOnlyForATabWithALiveChild) {
  StripFixture f;
  f.m.selectSessionSurface(U("A0").str_upper(), U("01").str_upper());
  EXPECT_FALSE(buildTabStrip(f.m, {}, {}).terminalToggle);  // restored record, nothing running
  auto id = f.m.host().launchTerminal(U("A0").str_upper(), f.dir.path(), f.profile.agentDir, {}, {},
                                      terminal::TerminalHost::Command{"/bin/sh", {"-c", "sleep 30"}});
  f.m.publishWorkspaces();
  f.m.setSelectedSurface(*base::Uuid::parse(id));
  auto shown = buildTabStrip(f.m, {.showingTerminal = true}, {});
  EXPECT_TRUE(shown.terminalToggle);
  EXPECT_EQ(shown.toggleHelp, "Hide the terminal");
  auto hidden = buildTabStrip(f.m, {.showingTerminal = false}, {});
  EXPECT_EQ(hidden.toggleHelp, "Show this session's terminal");
  EXPECT_EQ(hidden.toggleAccessibleName, "Show the terminal");
  f.m.host().terminate(id);
}

}  // namespace
}  // namespace velinto::workspace::chrome

namespace velinto::workspace::chrome {
namespace {

TEST(SidebarTabs, RowsOfAWorkspaceWithTheRailsMarkRules) {
  StripFixture f;
  auto web = mirrored(U("D0"), "web", {U("21"), U("22"), U("23")});
  web.panes[0].surfaces[0].type = "browser";
  web.panes[0].surfaces[1].type = "Browser";  // not exactly "browser"
  f.m.setDiscoveredWorkspaces({web});
  f.m.publishWorkspaces();
  f.m.select(*std::find_if(f.m.workspaces().begin(), f.m.workspaces().end(),
                           [](const Workspace& w) { return w.title == "web"; }));
  std::vector<std::optional<base::Uuid>> holders;
  TabStripLookups lookups{.activity = [&](const base::Uuid& id, const std::optional<base::Uuid>& w) {
    holders.push_back(w);
    return id == U("23") ? ActivityState::working : ActivityState::waiting;
  }};
  auto rows = buildSidebarTabs(f.m, *f.m.workspace(), {.conversationBusy = true}, lookups);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].mark.kind, TabMarkKind::globe);
  EXPECT_EQ(rows[1].mark.kind, TabMarkKind::terminal);
  EXPECT_TRUE(rows[0].selected);
  EXPECT_EQ(rows[0].state, ActivityState::working);  // selected while the conversation is busy
  EXPECT_EQ(rows[1].state, ActivityState::waiting);
  EXPECT_EQ(holders.front(), U("D0"));
  EXPECT_FALSE(rows[1].showsStop(true));   // waiting: no stop
  EXPECT_TRUE(rows[2].showsStop(true));
  EXPECT_FALSE(rows[2].showsStop(false));
  EXPECT_TRUE(rows[0].showsClose(false));  // selected
  EXPECT_FALSE(rows[1].showsClose(false));

  // A tab the model no longer lists is asked about with no workspace.
  auto gone = *f.m.workspace();
  gone.panes[0].surfaces.push_back(Surface{U("99"), "gone", "terminal", false});
  holders.clear();
  buildSidebarTabs(f.m, gone, {}, lookups);
  EXPECT_EQ(holders.back(), std::nullopt);
  auto native = buildSidebarTabs(f.m, f.m.workspaces()[0], {}, lookups);
  EXPECT_EQ(native[0].mark, (TabMark{TabMarkKind::velinto, "velinto", false, 11.5}));
}

}  // namespace
}  // namespace velinto::workspace::chrome
