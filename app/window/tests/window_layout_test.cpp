// The window's layout rules and its preferences, without Qt.
#include "app/window/window_layout.hpp"
#include "app/window/window_state.hpp"
#include "base/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace velinto::window;

TEST(WindowLayout, ColumnWidthsFollowTheWindowWidth) {
  const struct {
    double width;
    bool railHidden, inspectorWanted;
    std::optional<double> rail, inspector, overlay;
  } kCases[] = {
      {760, false, true, std::nullopt, std::nullopt, 360},  // 0.9 x 760 = 684, capped at 360
      {500, false, true, std::nullopt, std::nullopt, 360},
      {300, false, true, std::nullopt, std::nullopt, 270},
      {760, false, false, std::nullopt, std::nullopt, std::nullopt},
      {761, false, true, 210, 285, std::nullopt},
      {1100, false, true, 210, 285, std::nullopt},
      {1101, false, true, 220.2, 264.24, std::nullopt},
      {1200, false, true, 240, 288, std::nullopt},
      {1400, false, true, 280, 336, std::nullopt},
      {1500, false, true, 280, 360, std::nullopt},
      {2400, false, false, 280, std::nullopt, std::nullopt},
      {1200, true, true, std::nullopt, 288, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.width);
    auto got = workspaceColumns({c.width, 900, c.railHidden}, c.inspectorWanted);
    ASSERT_EQ(got.rail.has_value(), c.rail.has_value());
    if (c.rail) {
      EXPECT_NEAR(*got.rail, *c.rail, 1e-9);
    }
    ASSERT_EQ(got.inspector.has_value(), c.inspector.has_value());
    if (c.inspector) {
      EXPECT_NEAR(*got.inspector, *c.inspector, 1e-9);
    }
    ASSERT_EQ(got.overlayInspector.has_value(), c.overlay.has_value());
    if (c.overlay) {
      EXPECT_NEAR(*got.overlayInspector, *c.overlay, 1e-9);
    }
  }
}

TEST(WindowLayout, InspectorVisibilityMeasureAndLayers) {
  const struct {
    double width;
    std::optional<bool> override;
    bool terminal;
    CenterPane pane;
    bool shown;
  } kInspector[] = {
      {760, std::nullopt, false, CenterPane::chat, false}, {761, std::nullopt, false, CenterPane::chat, true},
      {700, true, false, CenterPane::chat, true},          {700, true, true, CenterPane::chat, false},
      {1200, true, true, CenterPane::chat, true},          {1200, std::nullopt, false, CenterPane::settings, false},
      {1200, true, false, CenterPane::guide, false},       {1200, false, false, CenterPane::board, false},
  };
  for (const auto& c : kInspector) EXPECT_EQ(inspectorVisible(c.width, c.override, c.terminal, c.pane), c.shown) << c.width;

  EXPECT_EQ(conversationMeasure(300), 720);
  EXPECT_EQ(conversationMeasure(5000), 1400);
  EXPECT_EQ(conversationMeasure(900), 900);

  // Chat shows the terminal when it is wanted, else the conversation (never on a browser
  // tab); the board and the overlays lie above both.
  auto chat = centreLayers(CenterPane::chat, false, false);
  EXPECT_TRUE(chat.conversationVisible);
  EXPECT_FALSE(chat.terminalPresent);
  auto terminal = centreLayers(CenterPane::chat, true, false);
  EXPECT_FALSE(terminal.conversationVisible);
  EXPECT_TRUE(terminal.terminalPresent);
  auto browser = centreLayers(CenterPane::chat, false, true);
  EXPECT_FALSE(browser.conversationVisible);
  EXPECT_FALSE(browser.terminalPresent);
  auto board = centreLayers(CenterPane::board, true, false);
  EXPECT_TRUE(board.boardVisible);
  EXPECT_FALSE(board.terminalPresent);  // the board hides the terminal layer entirely
  auto settings = centreLayers(CenterPane::settings, false, false);
  EXPECT_EQ(settings.overlay, CenterPane::settings);
  EXPECT_FALSE(settings.conversationVisible);
}

TEST(WindowState, PreferencesDefaultPersistAndReadThrough) {
  base::testing::ScopedTempDir dir("window-state");
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  velinto::settings::DefaultsStore defaults;
  WindowState state(defaults);
  EXPECT_EQ(state.appearance(), "system");
  EXPECT_FALSE(state.tabPlacementChosen());
  EXPECT_FALSE(state.railHidden());
  EXPECT_EQ(state.nativeRoutingMode(), NativeRoutingMode::localAndHosted);
  EXPECT_FALSE(state.smartRoutingEnabled());
  EXPECT_EQ(state.storedZUziSyncMode(), "");
  EXPECT_FALSE(state.permissionsPrompted());
  EXPECT_EQ(state.pane(), CenterPane::chat);
  EXPECT_EQ(state.panel(), InspectorTab::activity);
  EXPECT_EQ(state.boardMode(), BoardMode::tasks);

  int changes = 0;
  auto sub = state.onChanged([&] { ++changes; });
  state.setRailHidden(true);
  state.setNativeRoutingMode(NativeRoutingMode::localOnly);
  state.setPane(CenterPane::board);
  state.setPane(CenterPane::board);  // equal: silent
  EXPECT_EQ(changes, 3);

  // A second store reads what the first wrote (the next launch).
  velinto::settings::DefaultsStore again;
  WindowState next(again);
  EXPECT_TRUE(next.railHidden());
  EXPECT_EQ(next.nativeRoutingMode(), NativeRoutingMode::localOnly);
  EXPECT_EQ(next.pane(), CenterPane::chat);  // window fields start afresh
  EXPECT_FALSE(next.zuziPromptDismissedThisLaunch());

  again.setString(keys::kNativeRoutingMode, "everything");
  EXPECT_EQ(next.nativeRoutingMode(), NativeRoutingMode::localAndHosted);
  EXPECT_EQ(rawValue(NativeRoutingMode::localOnly), "local-only");
}
