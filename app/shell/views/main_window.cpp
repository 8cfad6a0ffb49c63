#include "main_window.hpp"

#include "app/qt/kit.hpp"
#include "menu_bar.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

namespace velinto::shell::views {

namespace kit = velinto::qt::kit;

MainWindow::MainWindow(std::function<void()> quit, QWidget* parent) : QMainWindow(parent), quit_(std::move(quit)) {
  setWindowTitle("Velinto");
  setMinimumSize(760, 480);
  resize(1180, 760);

  stack_ = new QStackedWidget(this);
  tabs_ = new QTabWidget(stack_);
  tabs_->setTabsClosable(true);
  tabs_->setMovable(true);
  tabs_->setDocumentMode(true);
  connect(tabs_, &QTabWidget::tabCloseRequested, this, [this](int i) { closeTab(i); });

  empty_ = new QWidget(stack_);
  auto* layout = new QVBoxLayout(empty_);
  auto* title = new QLabel("No tabs open", empty_);
  title->setFont(kit::uiFont(16));
  auto* hint = new QLabel("Open a terminal or a conversation from the File menu.", empty_);
  QPalette p = hint->palette();
  p.setColor(QPalette::WindowText, kit::color(kit::Role::secondaryText));
  hint->setPalette(p);
  layout->addStretch();
  layout->addWidget(title, 0, Qt::AlignHCenter);
  layout->addWidget(hint, 0, Qt::AlignHCenter);
  layout->addStretch();

  stack_->addWidget(empty_);
  stack_->addWidget(tabs_);
  setCentralWidget(stack_);

  commands_ = NotificationCenter::shared().observe(names::kAppCommand, [this](const Notification& n) {
    if (n.command) handle(*n.command);
  });
  rebuildMenus();
  updateEmptyState();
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

int MainWindow::addTab(QWidget* content, const QString& title) {
  int index = tabs_->addTab(content, title);
  tabs_->setCurrentIndex(index);
  updateEmptyState();
  content->setFocus();
  return index;
}

void MainWindow::setTabTitle(QWidget* content, const QString& title) {
  int index = tabs_->indexOf(content);
  if (index >= 0) tabs_->setTabText(index, title);
}

void MainWindow::closeTab(int index) {
  QWidget* content = tabs_->widget(index);
  if (!content) return;
  if (onTabClosing) onTabClosing(content);
  tabs_->removeTab(index);
  content->deleteLater();
  updateEmptyState();
}

void MainWindow::updateEmptyState() { stack_->setCurrentWidget(tabs_->count() ? static_cast<QWidget*>(tabs_) : empty_); }

void MainWindow::handle(const AppCommand& command) {
  const int count = tabs_->count();
  using K = AppCommand::Kind;
  switch (command.kind) {
    case K::closeTab:
      closeTab(tabs_->currentIndex());
      break;
    case K::nextTab:
      if (count) tabs_->setCurrentIndex((tabs_->currentIndex() + 1) % count);
      break;
    case K::previousTab:
      if (count) tabs_->setCurrentIndex((tabs_->currentIndex() + count - 1) % count);
      break;
    case K::tab:
      // The ninth item is "Last Tab".
      if (count) tabs_->setCurrentIndex(command.index >= 8 ? count - 1 : std::min(command.index, count - 1));
      break;
    default:
      break;  // workspace commands belong to the workspace window
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The window closing is a quit request: the quit sequence decides when the app ends.
  event->ignore();
  if (quit_) quit_();
}

}  // namespace velinto::shell::views
