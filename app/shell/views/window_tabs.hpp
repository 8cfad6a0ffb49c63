// The window's tabs through the workspace model: puts the workspace window into the main
// window, opens terminal and Pi tabs (in the selected workspace, or the window's first one)
// and selects them, closes tabs by terminating their surfaces, and answers the menus' tab
// commands (close, next, previous, select by number).
//
//   WindowTabs tabs(window, model, state, profile);
//   window.setWorkspaceCreation({[&] { tabs.openPi(); }, [&] { tabs.openTerminal(); }});
#pragma once

#include "app/shell/app_command.hpp"
#include "app/terminal/terminal_host.hpp"
#include "app/window/views/workspace_window.hpp"
#include "app/window/window_state.hpp"
#include "app/workspace/workspace_model.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velinto::terminal::views {
class TerminalSurface;
}

namespace velinto::shell::views {

class MainWindow;

class WindowTabs {
 public:
  WindowTabs(MainWindow& window, workspace::WorkspaceModel& model, window::WindowState& state,
             settings::OrganizationProfile profile);
  ~WindowTabs();

  // Each shows a sentence in a message box when the launch fails; returns the surface id.
  std::optional<std::string> openTerminal(const std::optional<terminal::TerminalHost::Command>& command = std::nullopt);
  std::optional<std::string> openPi();
  // For the control endpoint's open tool: a Pi tab (else a terminal) in `folder` of the
  // workspace `workspaceId` (upper-case UUID text), selected only with `focus`. A failed
  // launch fills `error` instead of showing a box.
  std::optional<std::string> openInFolder(bool pi, const std::filesystem::path& folder, const std::string& workspaceId,
                                          bool focus, std::string& error);
  // The tab's terminal view once it has been shown.
  terminal::views::TerminalSurface* viewFor(const std::string& surfaceId) const;
  // Closes these tabs and terminates their surfaces.
  void closeSurfaces(const std::vector<std::string>& ids);
  // The selected workspace, else the one new tabs open in (upper-case UUID text).
  std::string workspaceId() const;
  window::views::WorkspaceWindow& content() { return *content_; }

 private:
  std::optional<std::string> launch(bool pi, const std::optional<std::filesystem::path>& folder,
                                    const std::string& workspaceId, bool focus,
                                    const std::optional<terminal::TerminalHost::Command>& command, std::string& error);
  void handle(const AppCommand& command);

  MainWindow& window_;
  workspace::WorkspaceModel& model_;
  settings::OrganizationProfile profile_;
  std::string firstWorkspace_;
  window::views::WorkspaceWindow* content_;
};

}  // namespace velinto::shell::views
