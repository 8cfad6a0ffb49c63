// The workspace rail and its action sheet under Xvfb, over a workspace model with real bash
// tabs and workspaces mirrored from zuzi: rows select and show their hover controls by the
// hover rule, rename through the sheet (whole title selected, Return renames unless blank,
// Escape cancels) and close (Return does nothing; the bash tabs end), actions dropped when
// the profile changed in between, the app commands that open the sheet, the empty state and
// the Guide row. Screenshots of a rail with 50 workspaces and of the rename sheet.
#include "app/shell/app_command.hpp"
#include "app/workspace/views/marks.hpp"
#include "app/workspace/views/workspace_action_sheet.hpp"
#include "app/workspace/views/workspace_rail.hpp"
#include "chrome_fixture.hpp"

#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QAbstractButton>
#include <QPushButton>

namespace kit = velinto::qt::kit;
using namespace velinto::workspace;
using namespace velinto::workspace::views::testing;
using velinto::workspace::views::RailPane;
using velinto::workspace::views::WorkspaceActionSheet;
using velinto::workspace::views::WorkspaceRail;

namespace {

void enter(QWidget* w) {
  QEnterEvent e(QPointF(5, 5), QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)));
  QApplication::sendEvent(w, &e);
}
void leave(QWidget* w) {
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(w, &e);
}

struct RailWindow {
  QWidget window;
  WorkspaceRail* rail;
  velinto::settings::OrganizationProfile active;
  std::vector<RailPane> panes;
  std::vector<std::string> newConversations;
  std::set<base::Uuid> working;
  RailWindow(ChromeFixture& f, int height = 620, bool withDefaults = false) : active(f.profile) {
    window.setWindowTitle("Workspace rail");
    auto* row = new QHBoxLayout(&window);
    row->setContentsMargins(0, 0, 0, 0);
    rail = new WorkspaceRail(*f.model,
                             {.activeProfile = [this] { return active; },
                              .newConversation = [this](const Workspace& w) { newConversations.push_back(w.title); },
                              .setPane = [this](RailPane p) { panes.push_back(p); },
                              .workspaceWorking = [this](const Workspace& w) { return working.contains(w.id); },
                              .defaults = withDefaults ? f.defaults.get() : nullptr,
                              .tabActivity = [this](const base::Uuid& id, const std::optional<base::Uuid>&) {
                                return working.contains(id) ? ActivityState::working : ActivityState::idle;
                              }},
                             &window);
    rail->setFixedWidth(240);
    row->addWidget(rail);
    row->addStretch(1);
    window.resize(700, height);
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
  }
  WorkspaceActionSheet* sheet() { return static_cast<WorkspaceActionSheet*>(rail->actionSheet()); }
};

QWidget* child(QWidget* parent, const QString& name) {
  for (auto* w : parent->findChildren<QWidget*>())
    if (w->objectName() == name) return w;
  return nullptr;
}

}  // namespace

class WorkspaceRailTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase() { kit::applyAppStyle(*qApp); }

  void rowsSelectAndShowHoverControls() {
    ChromeFixture f;
    auto second = base::Uuid::v4();
    f.openBash();
    f.openBash(second);
    std::vector<Workspace> mirrored;
    f.mirror("zuzi", {"remote"}, &mirrored);
    f.model->setDiscoveredWorkspaces(mirrored);
    f.model->publishWorkspaces();
    RailWindow w(f);
    QVERIFY(w.rail->row(f.home) && w.rail->row(second));
    QTest::mouseClick(w.rail->row(second), Qt::LeftButton, {}, QPoint(20, 10));
    QCOMPARE(*f.model->selected(), second);
    QCOMPARE(w.panes.back(), RailPane::chat);

    const QString homeId = QString::fromStdString(f.home.str_upper());
    enter(w.rail->row(f.home));
    auto* plus = child(w.rail, "workspace.addSurface." + homeId);
    auto* actions = child(w.rail, "workspace.actions." + homeId);
    QVERIFY(plus && plus->isVisible() && actions && actions->isVisible());
    QTest::mouseClick(plus, Qt::LeftButton);
    QCOMPARE(w.newConversations.size(), size_t(1));
    // A mirrored workspace may not be managed: a plus but no actions menu.
    auto mirrorId = f.workspaceNamed("zuzi")->id;
    enter(w.rail->row(mirrorId));
    leave(w.rail->row(f.home));  // arrives late
    QVERIFY(!plus->isVisible());
    QVERIFY(child(w.rail, "workspace.addSurface." + QString::fromStdString(mirrorId.str_upper()))->isVisible());
    QVERIFY(!child(w.rail, "workspace.actions." + QString::fromStdString(mirrorId.str_upper()))->isVisible());

    QTest::mouseClick(w.rail->monitorRow(), Qt::LeftButton);
    QCOMPARE(w.panes.back(), RailPane::monitor);
    QCOMPARE(w.rail->guideRow()->toolTip(), QString("Guide (Ctrl+Shift+E)"));
    w.rail->setIncompleteSetupCount(2);
    QCOMPARE(w.rail->guideRow()->accessibleName(), QString("Guide, 2 setup items ready"));
  }

  void renameThroughTheSheet() {
    ChromeFixture f;
    f.openBash();
    f.openBash(base::Uuid::v4());
    RailWindow w(f);
    const std::string before = f.workspaceNamed(f.model->workspaces()[0].title)->title;
    QVERIFY(w.rail->pickAction(chrome::WorkspaceAction::rename, f.home));
    auto* sheet = w.sheet();
    QVERIFY(sheet);
    QVERIFY(QTest::qWaitForWindowExposed(sheet));
    QTRY_VERIFY(sheet->nameField()->hasFocus());
    QCOMPARE(sheet->nameField()->selectedText(), QString::fromStdString(before));

    // Blank: Rename is off and Return keeps the sheet open.
    QTest::keyClick(sheet->nameField(), Qt::Key_Delete);
    QTest::keyClicks(sheet->nameField(), "   ");
    QVERIFY(!sheet->confirmButton()->isEnabled());
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    QVERIFY(w.rail->actionSheet());
    QTest::keyClicks(sheet->nameField(), "Parser work  ");
    QVERIFY(sheet->confirmButton()->isEnabled());
    QTest::qWait(100);
    shoot(*sheet, "velinto-rename-sheet.png");
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    QTRY_VERIFY(!w.rail->actionSheet());
    QCOMPARE(f.model->workspaces()[0].title, std::string("Parser work"));

    // Escape cancels; the app command opens the sheet for the current workspace.
    f.model->select(f.model->workspaces()[0]);
    velinto::shell::AppCommand::of(velinto::shell::AppCommand::Kind::renameWorkspace).post();
    QVERIFY(w.sheet());
    QVERIFY(QTest::qWaitForWindowExposed(w.sheet()));
    QTest::keyClicks(w.sheet()->nameField(), "Other");
    QTest::keyClick(w.sheet()->nameField(), Qt::Key_Escape);
    QTRY_VERIFY(!w.rail->actionSheet());
    QCOMPARE(f.model->workspaces()[0].title, std::string("Parser work"));

    // Offered in one profile, confirmed in another: nothing happens. A profile change
    // closes an open sheet.
    QVERIFY(w.rail->pickAction(chrome::WorkspaceAction::rename, f.home));
    w.active.briselBind = "127.0.0.1:1";
    QTest::keyClicks(w.sheet()->nameField(), "Elsewhere");
    QTest::keyClick(w.sheet()->nameField(), Qt::Key_Return);
    QTRY_VERIFY(!w.rail->actionSheet());
    QCOMPARE(f.model->workspaces()[0].title, std::string("Parser work"));
    w.active = f.profile;
    QVERIFY(w.rail->pickAction(chrome::WorkspaceAction::rename, f.home));
    w.rail->profileChanged();
    QTRY_VERIFY(!w.rail->actionSheet());
  }

  void closeThroughTheSheetEndsTheTabs() {
    ChromeFixture f;
    auto a = f.openBash(), b = f.openBash();
    f.openBash(base::Uuid::v4());
    RailWindow w(f);
    QVERIFY(w.rail->pickAction(chrome::WorkspaceAction::close, f.home));
    auto* sheet = w.sheet();
    QVERIFY(QTest::qWaitForWindowExposed(sheet));
    QVERIFY(!sheet->nameField());
    QTest::keyClick(sheet, Qt::Key_Return);  // no default button: nothing happens
    QVERIFY(w.rail->actionSheet());
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    QTRY_VERIFY(!w.rail->actionSheet());
    QVERIFY(!f.model->host().surface(a.str_upper()) && !f.model->host().surface(b.str_upper()));
    QCOMPARE(f.model->workspaces().size(), size_t(1));
  }

  void tabsInTheSidebarListUnderTheSelectedWorkspace() {
    ChromeFixture f;
    auto other = base::Uuid::v4();
    auto a = f.openBash(), b = f.openBash();
    f.openBash(other);
    f.model->selectSessionSurface(f.home.str_upper(), a.str_upper());
    RailWindow w(f, 620, true);
    QVERIFY(!w.rail->tabRow(a));  // "top": no tab rows
    f.defaults->setString("velinto.tabs.placement", "sidebar");
    QVERIFY(w.rail->tabRow(a) && w.rail->tabRow(b));
    QVERIFY(w.rail->tabRow(a)->geometry().top() > w.rail->row(f.home)->geometry().top());
    QVERIFY(w.rail->tabRow(a)->geometry().top() < w.rail->row(other)->geometry().top());
    QTest::mouseClick(w.rail->tabRow(b), Qt::LeftButton, {}, QPoint(60, 10));
    QCOMPARE(*f.model->selectedSurface(), b);

    // Hover shows close; stop only while the tab works.
    auto buttons = [&](const base::Uuid& id) {
      std::pair<QAbstractButton*, QAbstractButton*> out{nullptr, nullptr};
      for (auto* button : w.rail->tabRow(id)->findChildren<QAbstractButton*>()) {
        if (button->toolTip() == "Stop session") out.first = button;
        if (button->toolTip() == "Close tab (Ctrl+W)") out.second = button;
      }
      return out;
    };
    QVERIFY(!buttons(a).second->isVisible());
    enter(w.rail->tabRow(a));
    QVERIFY(buttons(a).second->isVisible());
    QVERIFY(!buttons(a).first->isVisible());
    w.working = {a};
    w.rail->rebuild();
    enter(w.rail->tabRow(a));
    QVERIFY(buttons(a).first->isVisible());
    QTest::qWait(100);
    shoot(w.window, "velinto-rail-sidebar-tabs.png");
    QTest::mouseClick(buttons(a).second, Qt::LeftButton);
    QVERIFY(!f.model->host().surface(a.str_upper()));
    QVERIFY(f.model->undoOffer() && f.model->undoOffer()->id == a);
    QTRY_VERIFY(!w.rail->tabRow(a));

    // Selecting another workspace moves the rows under it.
    QTest::mouseClick(w.rail->row(other), Qt::LeftButton, {}, QPoint(20, 10));
    QVERIFY(!w.rail->tabRow(b));
  }

  void screenshotsOfARailWithFiftyWorkspacesAndOfTheEmptyState() {
    ChromeFixture f;
    f.openBash();
    {
      RailWindow lone(f);
      QVERIFY(lone.rail->emptyState()->isVisible());
      QTest::qWait(100);
      shoot(lone.window, "velinto-rail-empty.png");
    }
    std::vector<Workspace> mirrored;
    for (int i = 1; i <= 50; ++i)
      f.mirror(i == 3 ? std::string("\xE6\xB8\xAC\xE8\xA9\xA6 \xF0\x9F\x9A\x80 workspace") : "Project " + std::to_string(i),
               {"tab"}, &mirrored);
    f.model->setDiscoveredWorkspaces(mirrored);
    f.model->publishWorkspaces();
    RailWindow w(f, 760);
    w.working = {mirrored[1].id, mirrored[4].id};
    w.rail->setIncompleteSetupCount(1);
    w.rail->rebuild();
    QVERIFY(!w.rail->emptyState()->isVisible());
    QTest::qWait(300);
    QImage shot = shoot(w.window, "velinto-rail.png");
    const auto palette = views::chromePalette();
    QVERIFY2(pixelsNear(shot, areaOf(w.rail->row(mirrored[1].id), &w.window).adjusted(0, 0, -200, 0),
                        palette.color(velinto::qt::Ink::accent), 40) >= 6,
             "no working dot on a working workspace");
    QVERIFY2(kit::inkPixels(shot, areaOf(w.rail->row(mirrored[2].id), &w.window), palette.color(velinto::qt::Ink::raised)) > 100,
             "the CJK workspace title is not drawn");
  }
};

QTEST_MAIN(WorkspaceRailTest)
#include "workspace_rail_qtest.moc"
