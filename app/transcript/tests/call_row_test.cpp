#include "app/transcript/call_row.hpp"

#include <gtest/gtest.h>

#include "app/transcript/action_formatting.hpp"

using velinto::conversation::ToolCall;
using velinto::conversation::ToolEntry;
using velinto::conversation::ToolPhase;
using namespace velinto::transcript;

namespace {

ToolEntry entry(std::string name, ToolPhase phase, bool isError = false, std::optional<std::int64_t> durationMs = {},
                std::optional<std::int64_t> startedAtMs = {}) {
  ToolEntry e;
  e.id = "call_1";
  e.call.name = std::move(name);
  e.call.arguments = R"({"command":"make test"})";
  e.call.phase = phase;
  e.call.isError = isError;
  e.call.durationMs = durationMs;
  e.call.startedAtMs = startedAtMs;
  return e;
}

TEST(CallRowText, TitlesSuffixesAndAccessibility) {
  auto ok = CallRowText::of(entry("bash", ToolPhase::succeeded, false, 1500), false, false);
  EXPECT_EQ(ok.title, "Run");
  EXPECT_EQ(ok.digest, "make test");
  EXPECT_EQ(ok.accessibilityIdentifier, "turn.tool." + shortKey("call_1"));
  EXPECT_EQ(ok.accessibilityLabel, "Run call, make test, Tool time 1.5 seconds");

  auto unnamed = CallRowText::of(entry("", ToolPhase::unknown), false, false);
  EXPECT_FALSE(unnamed.style);
  EXPECT_EQ(unnamed.accessibilityLabel, "tool call, make test, Tool time Not reported");
  EXPECT_EQ(CallRowText::of(entry("skill_manage", ToolPhase::unknown), false, false).title, "skill_manage");

  // Interrupted with the error flag: interrupted wins, in warning only when emphasised.
  auto cut = CallRowText::of(entry("bash", ToolPhase::interrupted, true), false, true);
  EXPECT_EQ(cut.statusSuffix, ", Interrupted");
  EXPECT_EQ(cut.digestInk, RowInk::warning);
  EXPECT_EQ(CallRowText::of(entry("bash", ToolPhase::interrupted, true), true, false).digestInk, RowInk::detail);

  auto running = CallRowText::of(entry("bash", ToolPhase::running, true), true, false);
  EXPECT_EQ(running.statusSuffix, ", Failed");
  EXPECT_EQ(running.digestInk, RowInk::error);
  EXPECT_EQ(CallRowText::of(entry("bash", ToolPhase::requested), false, false).statusSuffix, ", Running");
}

TEST(StatusTrailing, LiveLabelsAndOverrides) {
  const auto running = entry("bash", ToolPhase::running, true, 4000);
  auto live = StatusTrailing::of(running.call, {}, true, false, false);
  EXPECT_EQ(live.live, StatusTrailing::Live::running);
  EXPECT_FALSE(live.time);
  EXPECT_FALSE(live.errorLabel);
  auto timed = StatusTrailing::of(entry("bash", ToolPhase::running, false, {}, 1000).call, {}, true, false, false);
  EXPECT_EQ(timed.live, StatusTrailing::Live::elapsed);
  EXPECT_EQ(timed.startedAtMs, 1000);

  // Outside a live roll-up a running call shows only its labels and time.
  auto notLive = StatusTrailing::of(running.call, {}, false, false, false);
  EXPECT_EQ(notLive.live, StatusTrailing::Live::none);
  EXPECT_EQ(notLive.errorLabel, "Failed");
  EXPECT_EQ(notLive.time, "4s");

  auto cut = StatusTrailing::of(entry("bash", ToolPhase::interrupted, true).call, {}, false, true, true);
  EXPECT_EQ(cut.interruptionLabel, "Interrupted");
  EXPECT_TRUE(cut.interruptionEmphasized);
  EXPECT_FALSE(cut.errorLabel);
  EXPECT_FALSE(cut.time);

  const auto fine = entry("bash", ToolPhase::succeeded, false, 800).call;
  auto hidden = StatusTrailing::of(entry("bash", ToolPhase::failed).call, {.errorCount = 0}, false, true, false);
  EXPECT_FALSE(hidden.errorLabel);
  auto three = StatusTrailing::of(fine, {.errorCount = 3, .interruptedCount = 2, .durationMs = 61000}, false, false, false);
  EXPECT_EQ(three.errorLabel, "3 errs");
  EXPECT_EQ(three.interruptionLabel, "2 interrupted");
  EXPECT_EQ(three.time, "1m 1s");
  EXPECT_EQ(StatusTrailing::of(fine, {.errorCount = 3}, false, true, false).errorLabel, "3 errors");
  EXPECT_FALSE(StatusTrailing::of(fine, {.errorCount = -2, .interruptedCount = -1}, false, true, true).errorLabel);
}

TEST(ExpandedKeys, ToggleTwiceRestoresAndAnnouncesEachChange) {
  ExpandedKeys keys;
  int changes = 0;
  auto sub = keys.onChanged([&] { ++changes; });
  keys.toggle("call_1");
  EXPECT_TRUE(keys.contains("call_1"));
  keys.toggle("call_1");
  EXPECT_TRUE(keys.keys().empty());
  keys.set("x", false);
  EXPECT_EQ(changes, 2);
}

}  // namespace
