// The controls row as data, from the edge cases its rules name: each control's presence,
// enabled state, opacity, help and entries; the ghost button and box looks.
#include <gtest/gtest.h>

#include "app/composer/controls_state.hpp"

namespace velinto::composer {
namespace {

std::string titles(const std::vector<SendEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : "|") + std::string(e.separatorBefore ? "--" : "") + e.title;
  return out;
}

const ControlsFacts kReady{.surfaceReady = true, .hasInput = true};

TEST(Controls, NoSelectedTab) {
  ControlsState s = controlsState({.surfaceReady = false, .hasInput = true});
  EXPECT_FALSE(s.attach.enabled);
  EXPECT_FALSE(s.voice.enabled);
  EXPECT_TRUE(s.model.enabled) << "the chooser stays usable";
  EXPECT_FALSE(s.send.enabled);
  EXPECT_EQ(s.send.opacity, 0.4);
  EXPECT_FALSE(s.sendOptions.present);
  EXPECT_TRUE(s.sendContextEntries.empty());
}

TEST(Controls, BusyWithAnEmptyFieldTheSendButtonStops) {
  ControlsState s = controlsState({.surfaceReady = true, .busy = true});
  EXPECT_TRUE(s.stopMode);
  EXPECT_TRUE(s.send.enabled);
  EXPECT_EQ(s.send.opacity, 1.0);
  EXPECT_EQ(s.send.help, "Stop generation (Esc)");
  EXPECT_EQ(s.send.accessibleName, "Stop generation");
  EXPECT_EQ(s.send.symbol, "stop.fill");
  EXPECT_TRUE(s.sendArmed);
  EXPECT_FALSE(s.stop.present) << "no separate stop button";
  EXPECT_FALSE(s.model.enabled);
  EXPECT_FALSE(s.voice.enabled);
}

TEST(Controls, BusyWithTextTheBusyGroupAndMenus) {
  ControlsFacts f = kReady;
  f.busy = true;
  ControlsState s = controlsState(f);
  EXPECT_TRUE(s.stop.present);
  EXPECT_EQ(s.stop.help, "Stop generation (Esc)");
  EXPECT_TRUE(s.sendOptions.present);
  EXPECT_EQ(titles(s.sendOptionsEntries), "Add to Todo|Interrupt now|Steer current turn|Queue follow-up|Side Ask");
  EXPECT_EQ(titles(s.sendContextEntries),
            "Send now|Add to Todo|--Interrupt now|Steer current turn|Queue follow-up|Side Ask");
  EXPECT_FALSE(s.stopMode);
  EXPECT_EQ(s.send.symbol, "arrow.up");

  f.sendingNow = true;
  s = controlsState(f);
  for (const auto& e : s.sendOptionsEntries) EXPECT_FALSE(e.enabled) << e.title;
  EXPECT_FALSE(s.send.enabled);
  EXPECT_EQ(s.send.opacity, 0.4);

  f.sendingNow = false;
  f.hasAttachments = true;
  s = controlsState(f);
  EXPECT_EQ(titles(s.sendOptionsEntries), "Add to Todo|Interrupt now|Steer current turn|Queue follow-up");
  EXPECT_EQ(titles(s.sendContextEntries), "Send now|Add to Todo|--Interrupt now|Steer current turn|Queue follow-up");

  f.instantGenerating = true;
  s = controlsState(f);
  EXPECT_FALSE(s.stop.present) << "an instant image runs instead: no busy group";
  EXPECT_FALSE(s.sendOptions.present);
}

TEST(Controls, IdleWithTextOnlySendNowAndTodo) {
  ControlsState s = controlsState(kReady);
  EXPECT_EQ(titles(s.sendContextEntries), "Send now|Add to Todo");
  EXPECT_EQ(s.send.help, "Send message (right-click for options)");
  EXPECT_TRUE(s.send.enabled);
  EXPECT_TRUE(s.sendArmed);
  s = controlsState({.surfaceReady = true});
  EXPECT_FALSE(s.send.enabled) << "nothing to send";
  EXPECT_FALSE(s.sendArmed);
  EXPECT_EQ(s.send.opacity, 1.0);
}

TEST(Controls, ModelNotReadyShowsTheSendWhenReadyPillThenWaits) {
  ControlsFacts f = kReady;
  f.modelReady = false;
  ControlsState s = controlsState(f);
  EXPECT_TRUE(s.sendWhenReadyPill);
  EXPECT_EQ(s.send.help, "Send when a model is ready");
  EXPECT_EQ(s.send.accessibleName, "Send when ready");
  EXPECT_TRUE(s.send.enabled);
  EXPECT_TRUE(s.sendContextEntries.empty());
  f.pendingSend = true;
  s = controlsState(f);
  EXPECT_FALSE(s.sendWhenReadyPill);
  EXPECT_FALSE(s.send.enabled);
  EXPECT_EQ(s.send.opacity, 0.4);
}

TEST(Controls, InstantImageModeAndVoice) {
  ControlsFacts f = kReady;
  f.busy = true;
  f.instantImageMode = true;
  ControlsState s = controlsState(f);
  EXPECT_FALSE(s.sendOptions.present);
  EXPECT_TRUE(s.sendContextEntries.empty());

  f = kReady;
  f.voiceActive = true;
  s = controlsState(f);
  EXPECT_FALSE(s.model.present);
  EXPECT_FALSE(s.voice.present);
  EXPECT_FALSE(s.send.enabled);
  EXPECT_EQ(s.send.opacity, 0.4);
  EXPECT_TRUE(s.sendContextEntries.empty());
}

TEST(Controls, ModelTitleWidthSteps) {
  EXPECT_EQ(controlsState({.layoutWidth = 1100}).modelTitleMaxWidth, 96);
  EXPECT_EQ(controlsState({.layoutWidth = 1101}).modelTitleMaxWidth, 168);
  EXPECT_EQ(controlsState({}).modelTitle, "Choose model");
  EXPECT_EQ(controlsState({.modelTitle = "Kestrum Max"}).modelTitle, "Kestrum Max");
}

TEST(Looks, GhostButtonsAndTheBox) {
  EXPECT_EQ(ghostLook(false, true, false).background, false) << "disabled: no hover background";
  EXPECT_EQ(ghostLook(false, true, false).titleInk, false);
  EXPECT_EQ(ghostLook(false, false, false).opacity, 0.42);
  EXPECT_TRUE(ghostLook(true, true, false).background);
  EXPECT_TRUE(ghostLook(true, false, true).background);
  EXPECT_FALSE(ghostLook(true, false, false).background);

  EXPECT_EQ(boxLook(true, false, false).border, BoxBorder::control);
  EXPECT_EQ(boxLook(true, true, true).border, BoxBorder::control);
  EXPECT_EQ(boxLook(false, true, false).borderOpacity, 0.32);
  EXPECT_EQ(boxLook(false, true, true).borderOpacity, 0.55);
  EXPECT_EQ(boxLook(false, false, true).border, BoxBorder::fieldLine);
  EXPECT_EQ(boxLook(false, false, true).shadowOpacity, 0.0);
  EXPECT_EQ(boxLook(false, true, true).shadowOpacity, 0.16);
}

}  // namespace
}  // namespace velinto::composer
