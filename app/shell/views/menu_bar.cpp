#include "menu_bar.hpp"

#include <QMainWindow>
#include <QMenuBar>

#include <memory>

namespace velinto::shell::views {
namespace {

void addItems(QMenu* menu, const std::vector<MenuItem>& items, const std::shared_ptr<MenuContext>& context) {
  for (const auto& item : items) {
    if (item.isSeparator()) {
      menu->addSeparator();
      continue;
    }
    if (!item.submenu.empty()) {
      addItems(menu->addMenu(QString::fromStdString(item.label)), item.submenu, context);
      continue;
    }
    QAction* action = menu->addAction(QString::fromStdString(item.label));
    action->setShortcut(keySequenceFor(item.keys));
    action->setShortcutContext(Qt::ApplicationShortcut);
    action->setEnabled(item.enabled);
    QObject::connect(action, &QAction::triggered, action, [a = item.action, context] { perform(a, *context); });
  }
}

}  // namespace

QKeySequence keySequenceFor(const std::string& keys) {
  if (keys.empty()) return {};
  QStringList parts = QString::fromStdString(keys).split('+');
  QString key = parts.takeLast();
  if (key.isEmpty()) key = "+";
  QStringList qt;
  // Qt's portable order: Meta, Ctrl, Alt, Shift.
  if (parts.contains("Ctrl")) qt << "Meta";
  if (parts.contains("Cmd")) qt << "Ctrl";
  if (parts.contains("Opt")) qt << "Alt";
  if (parts.contains("Shift")) qt << "Shift";
  qt << key;
  return QKeySequence::fromString(qt.join('+'), QKeySequence::PortableText);
}

void installMenuBar(QMainWindow* window, const MenuContext& context) {
  auto shared = std::make_shared<MenuContext>(context);
  auto* bar = new QMenuBar(window);
  for (const auto& menu : buildMenuBar(context)) addItems(bar->addMenu(QString::fromStdString(menu.title)), menu.items, shared);
  window->setMenuBar(bar);  // deletes the previous bar and its actions
}

}  // namespace velinto::shell::views
