// What the small activity indicators of the tab strip, the sidebar and the rail show, apart
// from how they are drawn: a tab's activity mark, a workspace's work-lane counters with
// their lighting after a change, and the local model services row.
//
//   auto mark = tabActivityMark(ActivityState::working, reduceMotion, std::nullopt);
//   if (mark.ring == Ring::spinning) startArc();
//   for (const auto& pass : laneLighting(change, reduceMotion)) play(pass);
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/control/work_lanes.hpp"
#include "app/workspace/workspace_model.hpp"

namespace velinto::workspace {

struct TabActivityMark {
  enum class Ring { none, spinning, still };  // only while working; still under reduce motion
  enum class Dot { none, accent, error };     // waiting and error
  Ring ring = Ring::none;
  Dot dot = Dot::none;
  std::string tooltip;             // the caller's help, else the state's help text
  std::string accessibilityValue;  // the state's help text (chrome::activityHelpText)
  friend bool operator==(const TabActivityMark&, const TabActivityMark&) = default;
};
TabActivityMark tabActivityMark(ActivityState state, bool reduceMotion,
                                const std::optional<std::string>& help);

using Lane = control::WorkLanes::Lane;
using LaneCounts = control::WorkLanes::Counts;
using LaneChange = control::WorkLanes::Change;
inline constexpr Lane kLanes[] = {Lane::todo, Lane::active, Lane::test, Lane::done};

std::string laneName(Lane lane);  // "todo", "active", "test", "done"
long long laneCount(const LaneCounts& counts, Lane lane);
struct Rgb {
  double red, green, blue;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
// Each lane's colour (sRGB, opaque).
Rgb laneTint(Lane lane);

struct LaneCounterItem {
  Lane lane;
  std::string text;  // the count in decimal
  bool dimmed;       // below 1: the placeholder colour at 0.4
};
std::vector<LaneCounterItem> laneCounterItems(const LaneCounts& counts);
// "3 todo · 1 active · 0 test · 2 done" and "3 todo, 1 active, 0 test, 2 done".
std::string laneCountersTooltip(const LaneCounts& counts);
std::string laneCountersAccessibilityLabel(const LaneCounts& counts);

// One step of the lighting after a change: light `lit`, animated over `animation`, then
// wait `hold`. A view plays the steps in order; a superseded run plays its remaining steps
// without waiting, so it always ends with nothing lit.
struct LightingStep {
  std::set<Lane> lit;
  std::chrono::milliseconds animation;  // ease-out when lighting, ease-in when clearing
  std::chrono::milliseconds hold;
};
std::vector<LightingStep> laneLighting(const std::optional<LaneChange>& change, bool reduceMotion);

// The local model services row of the rail: hidden while neither service answers.
struct LocalModelsRow {
  std::vector<std::string> services;  // "routing" then "chat", those that answer
  bool visible() const { return !services.empty(); }
  std::string detail() const;         // "routing · chat"
  std::string tooltip() const;        // "Corvantis runs on this Mac: routing, chat"
  std::string accessibilityLabel() const;  // "Corvantis, routing, chat"
};
LocalModelsRow localModelsRow(bool chatUp, bool routingUp);

}  // namespace velinto::workspace
