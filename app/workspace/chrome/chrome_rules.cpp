#include "app/workspace/chrome/chrome_rules.hpp"

#include <cstdio>

namespace velinto::workspace::chrome {

bool isCompact(double width) { return width <= kCompactWidth; }

bool prefersSidebarTabs(const settings::DefaultsStore& defaults) {
  return defaults.string(kTabPlacementKey) == std::optional<std::string>("sidebar");
}

bool tabsInRail(const settings::DefaultsStore& defaults, double width, bool railHidden) {
  return prefersSidebarTabs(defaults) && !isCompact(width) && !railHidden;
}

std::string activityHelpText(ActivityState state) {
  switch (state) {
    case ActivityState::working: return "Working";
    case ActivityState::waiting: return "Waiting for you";
    case ActivityState::error: return "Needs attention";
    case ActivityState::done: return "Finished";
    case ActivityState::idle: break;
  }
  return "";
}

TelemetryFigures figuresOf(const command::zuzi::SurfaceTelemetry& t) {
  return {t.cpuPercent, t.memoryBytes, t.residentBytes, t.processCount, t.hasMetalClient, t.holdsGpuLock,
          t.hasGpuProcess};
}

TelemetryFigures figuresOf(const command::zuzi::WorkspaceTelemetry& t) {
  return {t.cpuPercent, t.memoryBytes, t.residentBytes, t.processCount, t.hasMetalClient, t.holdsGpuLock,
          t.hasGpuProcess};
}

namespace {
std::string percent(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}
}  // namespace

std::string telemetryHelpText(const std::string& title, const std::optional<TelemetryFigures>& figures,
                              const std::optional<double>& deviceGpuPercent) {
  if (!figures) return title;
  const char* kSep = " \u00B7 ";
  std::string gpu;
  if (figures->holdsGpuLock)
    gpu = "GPU lock held";
  else if (figures->hasGpuProcess || figures->hasMetalClient)
    gpu = "GPU active";
  else
    gpu = "GPU idle";
  if (gpu != "GPU idle" && deviceGpuPercent) gpu += percent(" (%.0f%%)", *deviceGpuPercent);
  return title + kSep + percent("CPU %.0f%%", figures->cpuPercent) + kSep + gpu + kSep + "RAM " +
         command::zuzi::formatBytes(figures->memoryBytes) + " (" + command::zuzi::formatBytes(figures->residentBytes) +
         " RSS)" + kSep + std::to_string(figures->processCount) + " processes";
}

}  // namespace velinto::workspace::chrome
