// The composer's derived values from tables of cases: placeholder rules in their order,
// input content, slash suggestions, the field's height bounds, the key map, the grip and
// the layout's padding steps.
#include <gtest/gtest.h>

#include "app/composer/composer_rules.hpp"

namespace velinto::composer {
namespace {

TEST(Placeholder, RulesApplyInOrder) {
  ExternalAgentFacts claude{.kind = "claude"};
  auto external = [&](auto change) {
    ExternalAgentFacts x = claude;
    change(x);
    return PlaceholderFacts{.external = x};
  };
  struct Case {
    const char* name;
    PlaceholderFacts facts;
    const char* expected;
  };
  const Case cases[] = {
      {"hydrating", external([](auto& x) { x.hydrating = x.connecting = true; }), "Loading Claude Code…"},
      {"connecting beats busy", external([](auto& x) { x.connecting = x.busy = true; }), "Connecting to Claude Code…"},
      {"busy beats plan mode", external([](auto& x) { x.busy = true; x.currentModeId = "plan"; }),
       "Steer Claude Code mid-turn…"},
      {"in zuzi, not connected", external([](auto& x) { x.activeInZUzi = true; x.currentModeId = "plan"; }),
       "Message Claude Code (connects here)…"},
      {"plan mode any case", external([](auto& x) { x.connected = x.activeInZUzi = true; x.currentModeId = "PLAN"; }),
       "Describe what to plan…"},
      {"external otherwise", PlaceholderFacts{.external = ExternalAgentFacts{.kind = "grok"}}, "Message Grok Build…"},
      {"image mode beats model setup", {.draftHasImageMode = true, .nativeReady = true, .nativeModelReady = false},
       "Describe an image…"},
      {"model being set up", {.nativeReady = true, .nativeModelReady = false, .currentModelName = "Qwen"},
       "Choose a model to start…"},
      {"native with a model", {.nativeReady = true, .currentModelName = "Kestrum Max"}, "Message Kestrum Max…"},
      {"native without a model", {.nativeReady = true}, "Write a message…"},
      {"titled tab", {.surfaceTitle = "Fix the build"}, "Message Fix the build…"},
      {"corvantis model, untitled tab", {.currentModelProvider = "corvantis", .surfaceTitle = "Tavrel"},
       "Message Corvantis…"},
      {"new conversation falls through to its title", {.currentModelProvider = "openai", .surfaceTitle = "New conversation"},
       "Message New conversation…"},
      {"nothing selected", {}, "Message Tavrel…"},
  };
  for (const auto& c : cases) EXPECT_EQ(placeholder(c.facts), c.expected) << c.name;
}

TEST(InputContent, WhiteSpaceIsNothingAnAttachmentIsSomething) {
  EXPECT_FALSE(hasInputContent("", 0));
  EXPECT_FALSE(hasInputContent(" \n\t\r\n ", 0));
  EXPECT_TRUE(hasInputContent("", 1));
  EXPECT_TRUE(hasInputContent(" x ", 0));
}

TEST(SlashSuggestions, BareCommandNamesOnly) {
  std::vector<SlashCommand> pi;
  for (const char* n : {"review", "Release", "rebase", "refactor", "rename", "rerun", "retry", "clear"})
    pi.push_back({n, std::string("about ") + n, "extension", std::nullopt});
  auto names = [](const std::vector<SlashCommand>& cs) {
    std::string out;
    for (const auto& c : cs) out += (out.empty() ? "" : ",") + c.name;
    return out;
  };
  EXPECT_EQ(names(matchingCommands("/", false, true, pi)), "compact,fast-compact,ask");
  EXPECT_EQ(names(matchingCommands("  /co", false, true, pi)), "compact");
  EXPECT_EQ(names(matchingCommands("/compact now", false, true, pi)), "");
  EXPECT_EQ(names(matchingCommands("/compact \n", false, true, pi)), "compact") << "trailing blanks are trimmed";
  EXPECT_EQ(names(matchingCommands("/", true, false, pi)), "review,Release,rebase,refactor,rename,rerun");
  EXPECT_EQ(names(matchingCommands("/RE", true, false, pi)), "review,Release,rebase,refactor,rename,rerun");
  EXPECT_EQ(names(matchingCommands("/rel", true, true, pi)), "Release");
  EXPECT_EQ(names(matchingCommands("/", false, false, pi)), "") << "neither connected nor native";
  EXPECT_EQ(names(matchingCommands("hello /co", false, true, pi)), "");
  EXPECT_EQ(matchingCommands("/", false, true, pi)[2].description, "Ask a side question without interrupting");
}

TEST(FieldHeight, BoundsFromTheLineHeight) {
  EXPECT_EQ(fieldMaximumHeight(18, std::nullopt), 108);
  EXPECT_EQ(fieldMaximumHeight(12, std::nullopt), 85);
  EXPECT_EQ(fieldMaximumHeight(18, 10.0), 18) << "a maximum below one line is one line";
  EXPECT_EQ(fieldMinimumHeight(18, 1), 18);
  EXPECT_EQ(fieldMinimumHeight(10, 1), 17);
  EXPECT_EQ(fieldMinimumHeight(18, 2), 36);
  EXPECT_EQ(fieldHeight(18, 1, std::nullopt, 18), 18);
  EXPECT_EQ(fieldHeight(18, 1, std::nullopt, 54), 54);
  EXPECT_EQ(fieldHeight(18, 1, std::nullopt, 5000), 108) << "taller text scrolls";
  EXPECT_EQ(fieldHeight(18, 10, 60.0, 18), 60) << "the maximum wins over the minimum";
}

TEST(Keys, ReturnAndArrowsByModifierAndSendKey) {
  struct Case {
    const char* name;
    KeyPress key;
    KeyAction action;
  };
  const auto nl = KeyCommand::newline;
  const Case cases[] = {
      {"Return sends", {.command = nl}, KeyAction::submit},
      {"Shift+Return breaks the line", {.command = nl, .shift = true}, KeyAction::newline},
      {"Alt+Return breaks the line", {.command = nl, .alt = true}, KeyAction::newline},
      {"Ctrl+Return still sends", {.command = nl, .ctrl = true}, KeyAction::submit},
      {"Meta+Return still sends", {.command = nl, .meta = true}, KeyAction::submit},
      {"Ctrl+Return key: Return breaks", {.command = nl, .sendWithCtrlReturn = true}, KeyAction::newline},
      {"Ctrl+Return key: Shift+Return breaks", {.command = nl, .shift = true, .sendWithCtrlReturn = true},
       KeyAction::newline},
      {"Ctrl+Return key: Ctrl+Return sends", {.command = nl, .ctrl = true, .sendWithCtrlReturn = true},
       KeyAction::submit},
      {"a composition keeps Return", {.command = nl, .composing = true}, KeyAction::none},
      {"Up recalls", {.command = KeyCommand::up}, KeyAction::olderPrompt},
      {"Down recalls", {.command = KeyCommand::down}, KeyAction::newerPrompt},
      {"Shift+Up selects", {.command = KeyCommand::up, .shift = true}, KeyAction::none},
      {"Ctrl+Down moves", {.command = KeyCommand::down, .ctrl = true}, KeyAction::none},
      {"Alt+Up moves", {.command = KeyCommand::up, .alt = true}, KeyAction::none},
      {"Meta+Up moves", {.command = KeyCommand::up, .meta = true}, KeyAction::none},
      {"a composition keeps the arrows", {.command = KeyCommand::up, .composing = true}, KeyAction::none},
      {"other keys", {.command = KeyCommand::other}, KeyAction::none},
  };
  for (const auto& c : cases) EXPECT_EQ(keyAction(c.key), c.action) << c.name;
}

TEST(Grip, DraggingUpGrowsWithinLimits) {
  EXPECT_EQ(gripHeight(0, -30, std::nullopt), 140) << "automatic starts from 110";
  EXPECT_EQ(gripHeight(0, 200, std::nullopt), 40);
  EXPECT_EQ(gripHeight(200, -500, 600.0), 300) << "half the window";
  EXPECT_EQ(gripHeight(200, -500, std::nullopt), 450);
  EXPECT_EQ(gripHeight(100, 0, 60.0), 30) << "a limit below 40 wins";
}

TEST(Layout, PaddingStepsFontAndKeys) {
  EXPECT_EQ(composerPadding(760).horizontal, 14);
  EXPECT_EQ(composerPadding(760).bottom, 14);
  EXPECT_EQ(composerPadding(761).horizontal, 16);
  EXPECT_EQ(composerPadding(761).bottom, 16);
  EXPECT_EQ(composerPadding(1100).horizontal, 16);
  EXPECT_EQ(composerPadding(1101).horizontal, 20);
  EXPECT_EQ(composerPadding(1101).bottom, 16);
  EXPECT_TRUE(compactWidth(1100));
  EXPECT_FALSE(compactWidth(1101));
  EXPECT_EQ(fieldFontSize(20), 18);
  EXPECT_EQ(fieldFontSize(9), 12);
  EXPECT_EQ(fieldFontSize(14), 14);
  EXPECT_EQ(draftKey("W/S", std::nullopt), "W/S/-");
  EXPECT_EQ(draftKey("W/S", std::string("")), "W/S/-");
  EXPECT_EQ(draftKey("-/-", std::string("s1")), "-/-/s1");
  EXPECT_EQ(harnessDisplayName("codex"), "Codex");
}

}  // namespace
}  // namespace velinto::composer
