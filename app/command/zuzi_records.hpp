// The records in which the app describes a workspace, its panes and its surfaces
// (terminal tabs), and the live reader that asks a running zuzi terminal app for its
// tree through the command-line tool inside its bundle.
//
//   auto workspaces = zuzi::liveWorkspaces(false);  // empty when zuzi is not running
//   for (const auto& w : workspaces) for (const auto& s : w.surfaces()) show(s.title);
//
// zuzi is a macOS application: here no running application is ever zuzi unless a source
// of running applications is installed (the tests install one that points at a fake).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/command/command_failure.hpp"
#include "base/uuid.hpp"

namespace velinto::command::zuzi {

struct Surface {
  base::Uuid id;
  std::string title;
  std::string type;
  bool selected = false;
  friend bool operator==(const Surface&, const Surface&) = default;
};

struct Pane {
  std::vector<Surface> surfaces;
};

struct Workspace {
  base::Uuid id;
  std::string title;
  bool selected = false;
  std::vector<Pane> panes;
  // Every surface of every pane, pane by pane.
  std::vector<Surface> surfaces() const;
};

// Decodes the tool's `tree` document ({"windows":[{"workspaces":[...]}]}); every key is
// required and typed. Throws CommandFailure naming what is wrong.
std::vector<Workspace> decodeLiveTree(const std::string& json);

class NeedsAutomationConsent : public std::runtime_error {
 public:
  NeedsAutomationConsent() : std::runtime_error("Choose Sync from zuzi to allow access to its sessions.") {}
};
class AutomationDenied : public std::runtime_error {
 public:
  AutomationDenied()
      : std::runtime_error("Allow Velinto to control zuzi in System Settings > Privacy and Security > Automation.") {}
};

struct RunningApplication {
  std::string bundleIdentifier;
  std::optional<std::filesystem::path> bundleURL;
  bool terminated = false;
};
// The desktop's running applications; none by default.
void setRunningApplicationsSource(std::function<std::vector<RunningApplication>()> source);

bool isRunning();
bool isInstalled();

// The workspaces of every window of a running zuzi, those without surfaces dropped; an
// empty list when zuzi is not running. Errors of the tool run come back unchanged.
std::vector<Workspace> liveWorkspaces(bool askForAutomation);

}  // namespace velinto::command::zuzi
