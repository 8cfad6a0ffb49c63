// The app's one window: title "Velinto", the menu bar of app/shell/menus.hpp, and the
// workspace's tabs. It answers the tab commands (close, next, previous, select) posted by
// the menus; closing the window asks the app to quit.
#pragma once

#include "app/shell/menus.hpp"

#include <QMainWindow>

#include <functional>
#include <vector>

class QTabWidget;
class QStackedWidget;

namespace velinto::shell::views {

class MainWindow : public QMainWindow {
 public:
  // `quit` runs the app's quit sequence (the delegate's requestQuit).
  explicit MainWindow(std::function<void()> quit, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The actions the window offers to "New conversation…" and "New terminal".
  void setWorkspaceCreation(WorkspaceCreationActions actions);
  void setSandboxed(bool sandboxed);

  // Adds a tab and shows it; the window owns the widget.
  int addTab(QWidget* content, const QString& title);
  void setTabTitle(QWidget* content, const QString& title);
  QTabWidget* tabs() const { return tabs_; }
  // Shows the hint when no tab is open (after tabs were removed from outside).
  void refreshEmptyState() { updateEmptyState(); }
  // Called when a tab is closed by the Close Tab command or its close button, before
  // the widget is deleted.
  std::function<void(QWidget*)> onTabClosing;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void rebuildMenus();
  void handle(const AppCommand& command);
  void closeTab(int index);
  void updateEmptyState();

  std::function<void()> quit_;
  WorkspaceCreationActions creation_;
  bool sandboxed_ = false;
  QStackedWidget* stack_;
  QTabWidget* tabs_;
  QWidget* empty_;
  base::Subscription commands_;
};

}  // namespace velinto::shell::views
