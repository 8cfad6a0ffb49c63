// A main window with its workspace window on a workspace model whose settings and agent
// folder are temporary, for the window's Qt tests.
#pragma once

#include "app/qt/qt_main_executor.hpp"
#include "app/shell/views/main_window.hpp"
#include "app/shell/views/window_tabs.hpp"
#include "base/tests/test_support.hpp"

#include <cstdlib>
#include <memory>

namespace velinto::shell::views::testing {

struct WindowFixture {
  base::testing::ScopedTempDir dir{"shell-window"};
  std::unique_ptr<base::Executor> main = velinto::qt::makeQtMainExecutor();
  std::unique_ptr<settings::DefaultsStore> defaults;
  std::unique_ptr<workspace::WorkspaceModel> model;
  std::unique_ptr<window::WindowState> state;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<WindowTabs> tabs;

  explicit WindowFixture(terminal::TerminalHostServices services = {}) {
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    settings::OrganizationProfile profile;
    profile.id = base::Uuid::v4();
    profile.name = "Personal";
    profile.agentDir = (dir.path() / "agent").string();
    std::filesystem::create_directories(*profile.agentDir);
    services.loadSurfaces = [] { return std::optional<std::string>(); };
    services.saveSurfaces = [](const std::string&) {};
    defaults = std::make_unique<settings::DefaultsStore>();
    model = std::make_unique<workspace::WorkspaceModel>(*main, *defaults, services);
    model->setVisibleProfile(profile);
    state = std::make_unique<window::WindowState>(*defaults);
    window = std::make_unique<MainWindow>([] {});
    tabs = std::make_unique<WindowTabs>(*window, *model, *state, profile);
  }
  ~WindowFixture() {
    for (const auto& tab : model->host().surfaces()) model->host().terminate(tab.id);
    tabs.reset();
    window.reset();
  }
};

}  // namespace velinto::shell::views::testing
