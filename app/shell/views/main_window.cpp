#include "main_window.hpp"

#include "menu_bar.hpp"

#include <QApplication>
#include <QCloseEvent>

namespace velinto::shell::views {

MainWindow::MainWindow(std::function<void()> quit, QWidget* parent) : QMainWindow(parent), quit_(std::move(quit)) {
  setWindowTitle("Velinto");
  setMinimumSize(640, 420);
  resize(1240, 800);
  commands_ = NotificationCenter::shared().observe(names::kAppCommand, [this](const Notification& n) {
    if (n.command && onWorkspaceCommand) onWorkspaceCommand(*n.command);
  });
  rebuildMenus();
}

MainWindow::~MainWindow() = default;

void MainWindow::setWorkspaceCreation(WorkspaceCreationActions actions) {
  creation_ = std::move(actions);
  rebuildMenus();
}

void MainWindow::setSandboxed(bool sandboxed) {
  sandboxed_ = sandboxed;
  rebuildMenus();
}

void MainWindow::rebuildMenus() {
  MenuContext context;
  context.sandboxed = sandboxed_;
  context.workspaceCreation = (creation_.conversation || creation_.terminal) ? &creation_ : nullptr;
  context.closeKeyWindow = [] {
    if (QWidget* w = QApplication::activeWindow()) w->close();
  };
  context.quit = quit_;
  installMenuBar(this, context);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The window closing is a quit request: the quit sequence decides when the app ends.
  event->ignore();
  if (quit_) quit_();
}

}  // namespace velinto::shell::views
