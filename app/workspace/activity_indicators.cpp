#include "app/workspace/activity_indicators.hpp"

#include "app/workspace/chrome/chrome_rules.hpp"

namespace velinto::workspace {

using State = ActivityState;
using namespace std::chrono_literals;

namespace {

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

std::vector<std::string> laneTexts(const LaneCounts& counts) {
  std::vector<std::string> out;
  for (auto lane : kLanes) out.push_back(std::to_string(laneCount(counts, lane)) + " " + laneName(lane));
  return out;
}

}  // namespace

TabActivityMark tabActivityMark(State state, bool reduceMotion, const std::optional<std::string>& help) {
  TabActivityMark mark;
  if (state == State::working) mark.ring = reduceMotion ? TabActivityMark::Ring::still : TabActivityMark::Ring::spinning;
  if (state == State::waiting) mark.dot = TabActivityMark::Dot::accent;
  if (state == State::error) mark.dot = TabActivityMark::Dot::error;
  mark.tooltip = help ? *help : chrome::activityHelpText(state);
  mark.accessibilityValue = chrome::activityHelpText(state);
  return mark;
}

long long laneCount(const LaneCounts& counts, Lane lane) {
  switch (lane) {
    case Lane::todo: return counts.todo;
    case Lane::active: return counts.active;
    case Lane::test: return counts.test;
    case Lane::done: return counts.done;
  }
  return 0;
}

std::string laneName(Lane lane) {
  switch (lane) {
    case Lane::todo: return "todo";
    case Lane::active: return "active";
    case Lane::test: return "test";
    case Lane::done: return "done";
  }
  return "";
}

Rgb laneTint(Lane lane) {
  switch (lane) {
    case Lane::todo: return {0.49, 0.66, 0.93};
    case Lane::active: return {0.95, 0.66, 0.30};
    case Lane::test: return {0.72, 0.56, 0.94};
    case Lane::done: return {0.42, 0.76, 0.53};
  }
  return {0, 0, 0};
}

std::vector<LaneCounterItem> laneCounterItems(const LaneCounts& counts) {
  std::vector<LaneCounterItem> items;
  for (auto lane : kLanes) items.push_back({lane, std::to_string(laneCount(counts, lane)), laneCount(counts, lane) < 1});
  return items;
}

std::string laneCountersTooltip(const LaneCounts& counts) { return joined(laneTexts(counts), " \u00B7 "); }
std::string laneCountersAccessibilityLabel(const LaneCounts& counts) { return joined(laneTexts(counts), ", "); }

std::vector<LightingStep> laneLighting(const std::optional<LaneChange>& change, bool reduceMotion) {
  std::vector<LightingStep> steps;
  if (!change || change->lanes.empty()) return steps;
  const int passes = reduceMotion ? 1 : 2;
  for (int pass = 0; pass < passes; ++pass) {
    steps.push_back({change->lanes, 150ms, reduceMotion ? 900ms : 260ms});
    steps.push_back({{}, 200ms, 220ms});
  }
  return steps;
}

std::string LocalModelsRow::detail() const { return joined(services, " \u00B7 "); }
std::string LocalModelsRow::tooltip() const { return "Corvantis runs on this Mac: " + joined(services, ", "); }
std::string LocalModelsRow::accessibilityLabel() const { return "Corvantis, " + joined(services, ", "); }

LocalModelsRow localModelsRow(bool chatUp, bool routingUp) {
  LocalModelsRow row;
  if (routingUp) row.services.push_back("routing");
  if (chatUp) row.services.push_back("chat");
  return row;
}

}  // namespace velinto::workspace
