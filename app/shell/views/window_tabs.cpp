#include "window_tabs.hpp"

#include "app/terminal/views/terminal_surface.hpp"
#include "main_window.hpp"

#include <QMessageBox>

namespace velinto::shell::views {

WindowTabs::WindowTabs(MainWindow& window, workspace::WorkspaceModel& model, window::WindowState& state,
                       settings::OrganizationProfile profile)
    : window_(window), model_(model), profile_(std::move(profile)), firstWorkspace_(base::Uuid::v4().str_upper()) {
  content_ = new window::views::WorkspaceWindow(
      model_, state,
      {.newConversation = [this] { openPi(); },
       .newTerminal = [this] { openTerminal(); },
       .closeTab = [this](const base::Uuid& id) { closeSurfaces({id.str_upper()}); }});
  content_->setActiveProfile(profile_);
  window_.setContent(content_);
  window_.onWorkspaceCommand = [this](const AppCommand& c) { handle(c); };
}

WindowTabs::~WindowTabs() { window_.onWorkspaceCommand = nullptr; }

std::string WindowTabs::workspaceId() const {
  const auto& selected = model_.selected();
  return selected ? selected->str_upper() : firstWorkspace_;
}

std::optional<std::string> WindowTabs::launch(bool pi, const std::optional<std::filesystem::path>& folder,
                                              const std::string& workspaceId, bool focus,
                                              const std::optional<terminal::TerminalHost::Command>& command,
                                              std::string& error) {
  try {
    auto& host = model_.host();
    auto id = pi ? host.launchPi(workspaceId, folder, profile_.agentDir, profile_.briselBind, std::nullopt)
                 : host.launchTerminal(workspaceId, folder, profile_.agentDir, profile_.briselBind, std::nullopt, command);
    model_.publishWorkspaces();
    if (focus || !model_.selectedSurface()) model_.selectSessionSurface(workspaceId, id);
    return id;
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

std::optional<std::string> WindowTabs::openTerminal(const std::optional<terminal::TerminalHost::Command>& command) {
  std::string error;
  auto id = launch(false, std::nullopt, workspaceId(), true, command, error);
  if (!id) QMessageBox::warning(&window_, "Velinto", QString::fromStdString(error));
  return id;
}

std::optional<std::string> WindowTabs::openPi() {
  std::string error;
  auto id = launch(true, std::nullopt, workspaceId(), true, std::nullopt, error);
  if (!id) QMessageBox::warning(&window_, "Velinto", QString::fromStdString(error));
  return id;
}

std::optional<std::string> WindowTabs::openInFolder(bool pi, const std::filesystem::path& folder,
                                                    const std::string& workspaceId, bool focus, std::string& error) {
  return launch(pi, folder, workspaceId, focus, std::nullopt, error);
}

terminal::views::TerminalSurface* WindowTabs::viewFor(const std::string& surfaceId) const {
  return content_->terminalFor(surfaceId);
}

void WindowTabs::closeSurfaces(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (model_.host().surface(id)) model_.host().terminate(id);  // the model then drops the tab
}

void WindowTabs::handle(const AppCommand& command) {
  using K = AppCommand::Kind;
  switch (command.kind) {
    case K::closeTab:
      if (const auto& id = model_.selectedSurface()) closeSurfaces({id->str_upper()});
      break;
    case K::nextTab:
      model_.selectTab(1, std::nullopt);
      break;
    case K::previousTab:
      model_.selectTab(-1, std::nullopt);
      break;
    case K::tab:
      // The ninth item is "Last Tab".
      if (const auto* w = model_.workspace()) {
        const int count = static_cast<int>(w->surfaces().size());
        if (count) model_.selectTab(std::nullopt, command.index >= 8 ? count - 1 : std::min(command.index, count - 1));
      }
      break;
    default:
      break;  // the other workspace commands are not built yet
  }
}

}  // namespace velinto::shell::views
