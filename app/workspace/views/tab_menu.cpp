#include "app/workspace/views/tab_menu.hpp"

#include "app/shell/app_command.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

namespace velinto::workspace::views {

using chrome::TabMenuItem;
using shell::AppCommand;

std::unique_ptr<QMenu> makeTabMenu(WorkspaceModel& model, const chrome::TabMenuRequest& request,
                                   TabMenuActions actions, QWidget* parent) {
  auto content = chrome::buildTabMenu(model, request);
  auto menu = std::make_unique<QMenu>(parent);
  auto shared = std::make_shared<TabMenuActions>(std::move(actions));
  const auto tab = request.surface;
  const auto workspace = request.workspace;
  WorkspaceModel* m = &model;
  auto report = [shared](const std::string& text) {
    if (shared->report) shared->report(text);
  };

  for (const auto& entry : content.items) {
    if (entry.item == TabMenuItem::divider) {
      menu->addSeparator();
      continue;
    }
    const QString title = QString::fromStdString(entry.title);
    if (entry.item == TabMenuItem::moveToWorkspace) {
      QMenu* sub = menu->addMenu(title);
      for (const auto& destination : content.destinations) {
        // Workspace titles are shown as they are: a "&" is not a mnemonic here.
        QString name = QString::fromStdString(destination.title).replace("&", "&&");
        auto* action = sub->addAction(name);
        const auto to = destination.id;
        const auto profile = request.profile;
        QObject::connect(action, &QAction::triggered, action, [m, shared, tab, workspace, to, profile] {
          if (m->moveSurface(tab, workspace, to, profile) && shared->onSelect) shared->onSelect();
        });
      }
      continue;
    }
    QAction* action = menu->addAction(title);
    std::function<void()> run;
    switch (entry.item) {
      case TabMenuItem::showInFileManager:
        run = [shared, folder = *content.folder] {
          if (shared->reveal)
            shared->reveal(folder);
          else
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)));
        };
        break;
      case TabMenuItem::copyFolderPath:
        run = [folder = *content.folder] {
          QGuiApplication::clipboard()->setText(QString::fromStdString(folder));
        };
        break;
      case TabMenuItem::rename:
        run = [shared, tab] {
          if (shared->rename) shared->rename(tab);
        };
        break;
      case TabMenuItem::stopSession:
        run = [m, shared, tab, report] {
          m->stopSession(tab, shared->cancelNativeTurns, false, report);
        };
        break;
      case TabMenuItem::killChildProcesses:
        run = [m, tab, report] { m->killChildProcesses(tab, false, false, report); };
        break;
      case TabMenuItem::inspectInMonitor:
        run = [m, tab, workspace] {
          m->setSelected(workspace);
          m->setSelectedSurface(tab);
          AppCommand::of(AppCommand::Kind::showMonitor).post();
        };
        break;
      case TabMenuItem::close:
        run = [shared, tab] {
          if (shared->onClose) shared->onClose(tab);
        };
        break;
      case TabMenuItem::closeOtherTabs:
        run = [shared, others = content.otherTabs] {
          for (const auto& id : others)
            if (shared->onClose) shared->onClose(id);
        };
        break;
      case TabMenuItem::reopenClosedTab:
        run = [] { AppCommand::of(AppCommand::Kind::reopenTab).post(); };
        break;
      case TabMenuItem::moveToWorkspace:
      case TabMenuItem::divider:
        break;
    }
    QObject::connect(action, &QAction::triggered, action, std::move(run));
  }
  return menu;
}

void showTabMenu(WorkspaceModel& model, const chrome::TabMenuRequest& request, TabMenuActions actions,
                 const QPoint& globalPos, QWidget* parent) {
  auto menu = makeTabMenu(model, request, std::move(actions), parent);
  QMenu* shown = menu.release();
  shown->setAttribute(Qt::WA_DeleteOnClose);
  shown->popup(globalPos);
}

}  // namespace velinto::workspace::views
