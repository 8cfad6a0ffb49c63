// The rail's rules over a real workspace model: its width by window width, the rows' hover
// controls and help texts, each row's context menu, rename and close offered and carried out
// only for the profile they were offered in, the action sheet's confirm rule, the empty
// state and the Guide row's texts.
#include "app/workspace/chrome/rail_state.hpp"
#include "app/workspace/tests/model_fixture.hpp"

#include <gtest/gtest.h>

namespace velinto::workspace::chrome {
namespace {

using testing::ModelFixture;
using testing::mirrored;
using testing::U;

TEST(RailState, WidthByWindowWidth) {
  const struct {
    double width;
    bool hidden;
    std::optional<double> want;
  } kCases[] = {{760, false, std::nullopt}, {761, false, 210},  {1100, false, 210}, {1101, false, 220.2},
                {1200, false, 240},         {1600, false, 280}, {1200, true, std::nullopt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.width);
    auto got = railWidth(c.width, c.hidden);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-9);
    }
  }
}

struct RailFixture : ModelFixture {
  WorkspaceModel& m;
  RailFixture() : m(build()) {}
  WorkspaceModel& build() {
    records = {tab(U("01"), U("A0"), "one"), tab(U("02"), U("A0"), "two"), tab(U("03"), U("B0"), "three")};
    auto& model = make();
    model.setDiscoveredWorkspaces({mirrored(U("C0"), "zuzi", {U("11")})});
    model.publishWorkspaces();
    return model;
  }
  const WorkspaceRowState& row(const std::vector<WorkspaceRowState>& rows, const base::Uuid& id) {
    for (const auto& r : rows)
      if (r.workspace.id == id) return r;
    throw std::runtime_error("no row");
  }
};

TEST(RailState, RowsShowHoverControlsOnlyWhereTheyApply) {
  RailFixture f;
  f.m.select(f.m.workspaces()[0]);
  auto rows = buildWorkspaceRows(f.m, {.profile = f.profile, .hovered = U("A0"), .showMeters = true},
                                 [](const Workspace& w) { return w.id == U("B0"); });
  ASSERT_EQ(rows.size(), 3u);
  const auto& a = f.row(rows, U("A0"));
  EXPECT_TRUE(a.selected && a.hovered && a.manageable && a.showPlus && a.showActions);
  EXPECT_FALSE(a.pulsing);  // selected, but the conversation is idle and no tab works
  EXPECT_EQ(a.help, a.workspace.title);  // no telemetry yet
  EXPECT_EQ(a.plusHelp, "New conversation in " + a.workspace.title);
  const auto& b = f.row(rows, U("B0"));
  EXPECT_TRUE(b.pulsing);
  EXPECT_FALSE(b.showPlus || b.showActions);
  const auto& zuzi = f.row(rows, U("C0"));
  EXPECT_FALSE(zuzi.manageable);

  auto hoveredMirror = buildWorkspaceRows(f.m, {.profile = f.profile, .hovered = U("C0"), .conversationBusy = true}, {});
  EXPECT_TRUE(f.row(hoveredMirror, U("C0")).showPlus);
  EXPECT_FALSE(f.row(hoveredMirror, U("C0")).showActions);  // not manageable: no actions menu
  EXPECT_TRUE(f.row(hoveredMirror, U("A0")).pulsing);       // the selected row while the conversation runs
}

TEST(RailState, ContextMenuEndsWithOpenMonitorUnlessManageable) {
  RailFixture f;
  auto rows = buildWorkspaceRows(f.m, {.profile = f.profile}, {});
  auto titles = [](const std::vector<WorkspaceMenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) out.push_back(e.item == WorkspaceMenuItem::divider ? "--" : e.title);
    return out;
  };
  EXPECT_EQ(titles(workspaceContextMenu(f.m, f.row(rows, U("C0")), false)),
            (std::vector<std::string>{"New conversation\u2026", "New Workspace", "New Supervisor", "--", "Open Monitor"}));
  EXPECT_EQ(titles(workspaceContextMenu(f.m, f.row(rows, U("A0")), true)),
            (std::vector<std::string>{"New conversation\u2026", "New Workspace", "New Supervisor", "--",
                                      "Stop Active Sessions", "Open Monitor", "--", "Rename Workspace\u2026",
                                      "Close Workspace\u2026"}));
  EXPECT_EQ(reapableIdleCount(f.m, U("A0")), 0);
}

TEST(RailState, RenameAndCloseRunOnlyForTheProfileTheyWereOfferedIn) {
  RailFixture f;
  const Workspace a = f.m.workspaces()[0];
  auto switched = f.profile;
  switched.briselBind = "127.0.0.1:9999";  // one field differs
  EXPECT_FALSE(pickWorkspaceAction(f.m, WorkspaceAction::rename, a, f.profile, switched));
  EXPECT_FALSE(pickWorkspaceAction(f.m, WorkspaceAction::rename, f.m.workspaces()[2], f.profile, f.profile));  // mirror
  auto target = pickWorkspaceAction(f.m, WorkspaceAction::rename, a, f.profile, f.profile);
  ASSERT_TRUE(target);

  confirmWorkspaceAction(f.m, *target, switched, "Elsewhere", {});
  EXPECT_EQ(f.m.workspaces()[0].title, a.title);
  confirmWorkspaceAction(f.m, *target, f.profile, "  Parser work  ", {});
  EXPECT_EQ(f.m.workspaces()[0].title, "Parser work");
  confirmWorkspaceAction(f.m, *target, f.profile, "   ", {});
  EXPECT_EQ(f.m.workspaces()[0].title, "Parser work");

  auto close = pickWorkspaceAction(f.m, WorkspaceAction::close, a, f.profile, f.profile);
  ASSERT_TRUE(close);
  EXPECT_EQ(actionSheetTitle(*close), "Close " + a.title + "?");  // the title as offered
  std::vector<base::Uuid> stopped;
  confirmWorkspaceAction(f.m, *close, f.profile, a.title, [&](const base::Uuid& id) { stopped.push_back(id); });
  EXPECT_EQ(stopped, (std::vector<base::Uuid>{U("01"), U("02")}));
  EXPECT_FALSE(f.m.host().surface(U("01").str_upper()));
}

TEST(RailState, SheetConfirmRule) {
  const struct {
    WorkspaceAction action;
    const char* name;
    bool want;
  } kCases[] = {{WorkspaceAction::rename, "", false},      {WorkspaceAction::rename, "  \t\n ", false},
                {WorkspaceAction::rename, "  a  ", true},  {WorkspaceAction::rename, "\xE6\xB8\xAC", true},
                {WorkspaceAction::close, "", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canConfirm(c.action, c.name), c.want);
  }
  EXPECT_EQ(actionSheetConfirmTitle(WorkspaceAction::rename), "Rename");
  EXPECT_EQ(actionSheetConfirmTitle(WorkspaceAction::close), "Close Workspace");
}

TEST(RailState, EmptyStateAndLoadingDot) {
  ModelFixture one;
  one.records = {one.tab(U("01"), U("A0"))};
  auto& m = one.make();
  EXPECT_TRUE(showsEmptyState(m, {}));
  EXPECT_FALSE(showsEmptyState(m, {.conversationBusy = true}));
  EXPECT_FALSE(showsEmptyState(m, {.conversationHasEntries = true}));
  EXPECT_FALSE(showsEmptyState(m, {.zuziSynced = true}));
  EXPECT_FALSE(showsLoadingDot(m));
  RailFixture many;
  EXPECT_FALSE(showsEmptyState(many.m, {}));
}

TEST(RailState, GuideTexts) {
  EXPECT_EQ(guideHelpText(0), "Guide (Ctrl+Shift+E)");
  EXPECT_EQ(guideAccessibleName(0), "Guide");
  EXPECT_EQ(guideHelpText(1), "Guide \u00B7 1 setup item ready (Ctrl+Shift+E)");
  EXPECT_EQ(guideAccessibleName(1), "Guide, 1 setup items ready");
  EXPECT_EQ(guideHelpText(2), "Guide \u00B7 2 setup items ready (Ctrl+Shift+E)");
}

}  // namespace
}  // namespace velinto::workspace::chrome

#include "app/workspace/chrome/top_bar_state.hpp"

namespace velinto::workspace::chrome {
namespace {

TEST(TopBarState, LayoutByWidth) {
  const struct {
    double width;
    bool railHidden;
    double height, leading;
    bool toggle, wordmark;
    double spacing, inset;
  } kCases[] = {
      {760, false, 44, 104, false, false, 0, 6},  {761, true, 40, 136, true, false, 2, 12},
      {1100, false, 40, 210, true, true, 2, 12},  {1101, false, 40, 220.2, true, true, 2, 12},
      {1400, false, 40, 280, true, true, 2, 12},  {2000, false, 40, 280, true, true, 2, 12},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.width);
    auto bar = topBarLayout(c.width, c.railHidden);
    EXPECT_EQ(bar.height, c.height);
    EXPECT_NEAR(bar.leadingWidth, c.leading, 1e-9);
    EXPECT_EQ(bar.sidebarToggle, c.toggle);
    EXPECT_EQ(bar.wordmark, c.wordmark);
    EXPECT_EQ(bar.leadingHairline, c.wordmark);
    EXPECT_EQ(bar.trailingSpacing, c.spacing);
    EXPECT_EQ(bar.trailingInset, c.inset);
  }
  EXPECT_EQ(sidebarToggleHelp(true), "Show sidebar (Ctrl+B)");
  EXPECT_EQ(wordmark(), "V E L I N T O");
}

}  // namespace
}  // namespace velinto::workspace::chrome
