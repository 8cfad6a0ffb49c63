// Keeps the window's tabs in step with the terminal host: opens terminal and Pi tabs in
// the window's workspace, drops a tab when its surface goes away (its child exited or it
// was terminated), shows the agent's reported state in the tab title, and terminates the
// surface when the user closes its tab.
//
//   WindowTabs tabs(window, host, workspaceId);
//   window.setWorkspaceCreation({[&] { tabs.openPi(); }, [&] { tabs.openTerminal(); }});
#pragma once

#include "app/terminal/terminal_host.hpp"

#include <QString>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace velinto::terminal::views {
class TerminalSurface;
}

namespace velinto::shell::views {

class MainWindow;

class WindowTabs {
 public:
  WindowTabs(MainWindow& window, terminal::TerminalHost& host, std::string workspaceId);
  ~WindowTabs();

  // Each shows a sentence in a message box when the launch fails; returns the surface id.
  std::optional<std::string> openTerminal(const std::optional<terminal::TerminalHost::Command>& command = std::nullopt);
  std::optional<std::string> openPi();
  // For the control endpoint's open tool: a Pi tab (else a terminal) in `folder`, brought to
  // the front only with `focus`. A failed launch fills `error` instead of showing a box.
  std::optional<std::string> openInFolder(bool pi, const std::filesystem::path& folder, bool focus, std::string& error);
  terminal::views::TerminalSurface* viewFor(const std::string& surfaceId) const;
  // The open tabs' surface ids in tab order, and the current one.
  std::vector<std::string> surfaceIds() const;
  std::optional<std::string> currentSurface() const;
  // Closes these tabs and terminates their surfaces.
  void closeSurfaces(const std::vector<std::string>& ids);
  const std::string& workspaceId() const { return workspaceId_; }

 private:
  void addView(const std::string& id, bool focus = true);
  void sync();
  QString titleFor(const terminal::OwnedSurface& s) const;

  MainWindow& window_;
  terminal::TerminalHost& host_;
  std::string workspaceId_;
  std::map<std::string, terminal::views::TerminalSurface*> views_;
  base::Subscription changed_, output_;
};

}  // namespace velinto::shell::views
