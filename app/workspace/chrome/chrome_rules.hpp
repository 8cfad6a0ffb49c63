// The rules the window's chrome (top bar, tab strip, rail) shares, apart from drawing: when
// a window counts as compact, where tabs live, how hover follows the pointer, and the help
// texts of activity states and of a tab's or workspace's process telemetry.
//
//   if (chrome::isCompact(width)) tabHeight = 44;
//   bool inRail = chrome::tabsInRail(defaults, width, railHidden);
//   label->setToolTip(chrome::telemetryHelpText(title, telemetry.surfaces.at(id), telemetry.deviceGpuPercent));
#pragma once

#include "app/command/telemetry.hpp"
#include "app/settings/defaults_store.hpp"
#include "app/workspace/workspace_model.hpp"
#include "base/uuid.hpp"

#include <optional>
#include <string>

namespace velinto::workspace::chrome {

// Windows at most this wide (inclusive) are compact: no rail, taller tabs.
inline constexpr double kCompactWidth = 760;
bool isCompact(double width);

// The user's choice of where tabs live: "top" (the default) or "sidebar".
inline constexpr const char* kTabPlacementKey = "velinto.tabs.placement";
inline constexpr const char* kTabPlacementChosenKey = "velinto.tabs.placementChosen";
// True only for the stored text "sidebar"; any other text or none means the top strip.
bool prefersSidebarTabs(const settings::DefaultsStore& defaults);
// Tabs are listed in the rail when the user prefers it and the rail shows (wide window,
// rail not hidden); otherwise the strip holds them.
bool tabsInRail(const settings::DefaultsStore& defaults, double width, bool railHidden);

// The hovered item of a list. Entering sets it; leaving clears it only while it still
// holds the item left, so a late leave of the previous item never undoes the enter of
// the next.
class HoverTracker {
 public:
  void enter(const base::Uuid& id) { hovered_ = id; }
  void leave(const base::Uuid& id) {
    if (hovered_ == id) hovered_.reset();
  }
  const std::optional<base::Uuid>& hovered() const { return hovered_; }
  bool is(const base::Uuid& id) const { return hovered_ == id; }

 private:
  std::optional<base::Uuid> hovered_;
};

// "Working", "Waiting for you", "Needs attention", "Finished", and "" for idle.
std::string activityHelpText(ActivityState state);

// A tab's or workspace's help text with its process figures:
// "<title> · CPU 12% · GPU active (40%) · RAM 1.2 GiB (300 MiB RSS) · 7 processes".
// Without telemetry it is the title alone.
struct TelemetryFigures {
  double cpuPercent = 0;
  std::int64_t memoryBytes = 0;
  std::int64_t residentBytes = 0;
  int processCount = 0;
  bool hasMetalClient = false;
  bool holdsGpuLock = false;
  bool hasGpuProcess = false;
};
TelemetryFigures figuresOf(const command::zuzi::SurfaceTelemetry& t);
TelemetryFigures figuresOf(const command::zuzi::WorkspaceTelemetry& t);
std::string telemetryHelpText(const std::string& title, const std::optional<TelemetryFigures>& figures,
                              const std::optional<double>& deviceGpuPercent);

}  // namespace velinto::workspace::chrome
