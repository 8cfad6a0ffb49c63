// The app's one window: title "Velinto", the menu bar of app/shell/menus.hpp, and its
// content (the workspace window). Tab and workspace commands posted by the menus go to
// whoever handles them (onWorkspaceCommand); closing the window asks the app to quit.
#pragma once

#include "app/shell/menus.hpp"

#include <QMainWindow>

#include <functional>

namespace velinto::shell::views {

class MainWindow : public QMainWindow {
 public:
  // `quit` runs the app's quit sequence (the delegate's requestQuit).
  explicit MainWindow(std::function<void()> quit, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The actions the window offers to "New conversation…" and "New terminal".
  void setWorkspaceCreation(WorkspaceCreationActions actions);
  void setSandboxed(bool sandboxed);
  // The window's content; the window owns it.
  void setContent(QWidget* content) { setCentralWidget(content); }

  // The tab and workspace commands of the menus (close tab, next, previous, select...).
  std::function<void(const AppCommand&)> onWorkspaceCommand;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void rebuildMenus();

  std::function<void()> quit_;
  WorkspaceCreationActions creation_;
  bool sandboxed_ = false;
  base::Subscription commands_;
};

}  // namespace velinto::shell::views
