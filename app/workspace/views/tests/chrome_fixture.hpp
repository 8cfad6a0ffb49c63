// A workspace model on the GUI thread for the chrome's widget tests: a personal profile in a
// temporary folder, real bash tabs the terminal host runs, and workspaces mirrored from
// zuzi for many tabs or odd titles. Screenshots go to VELINTO_SCREENSHOT_DIR.
#pragma once

#include "app/qt/kit.hpp"
#include "app/qt/qt_main_executor.hpp"
#include "app/workspace/workspace_model.hpp"
#include "base/tests/test_support.hpp"

#include <QDir>
#include <QImage>
#include <QTest>
#include <QWidget>

#include <cstdlib>

namespace velinto::workspace::views::testing {

inline QImage shoot(QWidget& window, const QString& name) {
  QImage shot = qt::kit::grabWindow(&window);
  QDir().mkpath(VELINTO_SCREENSHOT_DIR);
  shot.save(QString(VELINTO_SCREENSHOT_DIR) + "/" + name);
  return shot;
}

inline QRect areaOf(QWidget* child, QWidget* window) {
  return QRect(child->mapTo(window, QPoint(0, 0)), child->size());
}

// Pixels of `area` within `tolerance` of `colour` on each channel.
inline int pixelsNear(const QImage& image, const QRect& area, const QColor& colour, int tolerance = 28) {
  int n = 0;
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
          std::abs(c.blue() - colour.blue()) <= tolerance)
        ++n;
    }
  return n;
}

struct ChromeFixture {
  base::testing::ScopedTempDir dir{"workspace-chrome"};
  std::unique_ptr<base::Executor> main = qt::makeQtMainExecutor();
  std::unique_ptr<settings::DefaultsStore> defaults;
  std::unique_ptr<WorkspaceModel> model;
  settings::OrganizationProfile profile;
  std::vector<std::string> tabs;
  base::Uuid home = base::Uuid::v4();

  ChromeFixture() {
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    qputenv("PS1", "velinto-demo$ ");
    std::filesystem::create_directories(dir.path() / "agent");
    profile.id = base::Uuid::v4();
    profile.name = "Personal";
    profile.agentDir = (dir.path() / "agent").string();
    defaults = std::make_unique<settings::DefaultsStore>();
    terminal::TerminalHostServices host;
    host.loadSurfaces = [] { return std::optional<std::string>(); };
    host.saveSurfaces = [](const std::string&) {};
    model = std::make_unique<WorkspaceModel>(*main, *defaults, host);
    model->setVisibleProfile(profile);
  }
  ~ChromeFixture() {
    for (const auto& id : tabs)
      if (model->host().surface(id)) model->host().terminate(id);
  }
  // A real bash tab in workspace `workspace` (the home workspace by default); its id.
  base::Uuid openBash(std::optional<base::Uuid> workspace = std::nullopt) {
    auto id = model->host().launchTerminal(
        workspace.value_or(home).str_upper(), dir.path(), profile.agentDir, {}, {},
        terminal::TerminalHost::Command{"/bin/bash", {"--norc", "--noprofile", "-i"}});
    tabs.push_back(id);
    model->publishWorkspaces();
    return *base::Uuid::parse(id);
  }
  // A workspace mirrored from zuzi with tabs of the given titles; their ids.
  std::vector<base::Uuid> mirror(const std::string& title, const std::vector<std::string>& titles,
                                 std::vector<Workspace>* into) {
    Workspace w{base::Uuid::v4(), title, false, {Pane{}}};
    std::vector<base::Uuid> ids;
    for (const auto& t : titles) {
      ids.push_back(base::Uuid::v4());
      w.panes.front().surfaces.push_back(Surface{ids.back(), t, "terminal", false});
    }
    into->push_back(w);
    return ids;
  }
  const Workspace* workspaceNamed(const std::string& title) const {
    for (const auto& w : model->workspaces())
      if (w.title == title) return &w;
    return nullptr;
  }
};

}  // namespace velinto::workspace::views::testing
