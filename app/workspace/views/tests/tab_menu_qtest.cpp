// The tab menu and the closed-tab toast on real bash tabs under Xvfb: Stop Session ends the
// command bash runs and Kill Child Processes a sleeper, each reporting its outcome (checked
// in /proc), moves, closes, copies and posts what it names, and the toast offers Undo for 5
// seconds, 96 points above the window's bottom. Screenshots of the open menu and the toast.
#include "app/shell/app_command.hpp"
#include "app/workspace/views/closed_tab_toast.hpp"
#include "app/workspace/views/tab_menu.hpp"
#include "chrome_fixture.hpp"

#include <QApplication>
#include <QClipboard>
#include <QPushButton>

#include <fstream>
#include <sstream>

namespace kit = velinto::qt::kit;
using namespace velinto::workspace;
using namespace velinto::workspace::views::testing;
using velinto::shell::AppCommand;

namespace {

// Pids of live (not zombie) processes named `name` whose parent is `parent`.
std::vector<int> childrenNamed(int parent, const std::string& name) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto pidText = entry.path().filename().string();
    if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z" && line.substr(open + 1, close - open - 1) == name)
      out.push_back(std::stoi(pidText));
  }
  return out;
}

int rootPid(WorkspaceModel& model, const base::Uuid& tab) {
  for (const auto& [id, workspace, pid] : model.host().ptyRootPids())
    if (id == tab.str_upper()) return pid;
  return 0;
}

QAction* actionTitled(QMenu& menu, const QString& title) {
  for (auto* a : menu.actions()) {
    if (a->text() == title) return a;
    if (a->menu())
      if (auto* inner = actionTitled(*a->menu(), title)) return inner;
  }
  return nullptr;
}

QStringList titles(QMenu& menu) {
  QStringList out;
  for (auto* a : menu.actions()) out << (a->isSeparator() ? QString("--") : a->text());
  return out;
}

}  // namespace

class TabMenuTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase() { kit::applyAppStyle(*qApp); }

  void stopAndKillEndRealProcessesAndReportTheirOutcome() {
    ChromeFixture f;
    auto tab = f.openBash();
    const int bash = rootPid(*f.model, tab);
    QVERIFY(bash > 0);
    f.model->host().send("sleep 300\r", tab.str_upper());
    QTRY_VERIFY_WITH_TIMEOUT(!childrenNamed(bash, "sleep").empty(), 5000);
    std::vector<std::string> reports;
    views::TabMenuActions actions{.report = [&](const std::string& s) { reports.push_back(s); }};
    chrome::TabMenuRequest request{.surface = tab, .workspace = f.home, .profile = f.profile,
                                   .state = ActivityState::working};
    auto menu = views::makeTabMenu(*f.model, request, actions);
    QAction* stop = actionTitled(*menu, "Stop Session");
    QVERIFY(stop);
    stop->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!reports.empty(), 10000);
    QCOMPARE(reports.back(), std::string("Sent stop signal to session"));
    QTRY_VERIFY_WITH_TIMEOUT(childrenNamed(bash, "sleep").empty(), 5000);
    QVERIFY(std::filesystem::exists("/proc/" + std::to_string(bash)));  // bash itself lives on

    // A sleeper in the background: bash and sleep are two processes, so the item shows.
    f.model->host().send("sleep 301 &\r", tab.str_upper());
    QTRY_VERIFY_WITH_TIMEOUT(!childrenNamed(bash, "sleep").empty(), 5000);
    // Sample until the tab's tree holds both.
    QVERIFY(QTest::qWaitFor(
        [&] {
          bool done = false;
          f.model->refreshTelemetry(std::nullopt, {}, [&] { done = true; });
          if (!QTest::qWaitFor([&] { return done; }, 5000)) return false;
          auto it = f.model->telemetry().surfaces.find(tab);
          return it != f.model->telemetry().surfaces.end() && it->second.processCount >= 2;
        },
        10000));
    request.state = ActivityState::idle;
    menu = views::makeTabMenu(*f.model, request, actions);
    QVERIFY(!actionTitled(*menu, "Stop Session"));
    QAction* kill = actionTitled(*menu, "Kill Child Processes");
    QVERIFY(kill);
    reports.clear();
    kill->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!reports.empty(), 10000);
    QCOMPARE(reports.back(), std::string("Stopped 1 process."));
    QTRY_VERIFY_WITH_TIMEOUT(childrenNamed(bash, "sleep").empty(), 5000);
    QVERIFY(std::filesystem::exists("/proc/" + std::to_string(bash)));
  }

  void itemsMoveCloseCopyAndPostTheirCommands() {
    ChromeFixture f;
    auto other = base::Uuid::v4();
    auto a = f.openBash(), b = f.openBash(), c = f.openBash();
    auto elsewhere = f.openBash(other);
    f.model->noteObservedSurfaceCwd(a, f.dir.path().string());
    std::vector<base::Uuid> closed;
    int selects = 0;
    std::vector<std::string> posted;
    auto sub = velinto::shell::NotificationCenter::shared().observe(
        velinto::shell::names::kAppCommand, [&](const velinto::shell::Notification& n) {
          posted.push_back(n.command->describe());
        });
    views::TabMenuActions actions{.onSelect = [&] { ++selects; },
                                  .onClose = [&](const base::Uuid& id) { closed.push_back(id); }};
    chrome::TabMenuRequest request{.surface = a, .workspace = f.home, .profile = f.profile};
    auto menu = views::makeTabMenu(*f.model, request, actions);
    QStringList want{"Show in File Manager", "Copy Folder Path", "--", "Move to Workspace", "--",
                     "Inspect in Monitor", "--", "Close Tab", "Close Other Tabs", "Reopen Closed Tab"};
    QCOMPARE(titles(*menu), want);

    actionTitled(*menu, "Copy Folder Path")->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromStdString(f.dir.path().string()));
    actionTitled(*menu, "Close Other Tabs")->trigger();
    QCOMPARE(closed, (std::vector<base::Uuid>{b, c}));
    actionTitled(*menu, "Close Tab")->trigger();
    QCOMPARE(closed.back(), a);
    actionTitled(*menu, "Inspect in Monitor")->trigger();
    actionTitled(*menu, "Reopen Closed Tab")->trigger();
    QCOMPARE(posted, (std::vector<std::string>{"showMonitor", "reopenTab"}));
    QCOMPARE(*f.model->selectedSurface(), a);

    // The workspace's title shows verbatim in the move submenu; moving selects it there.
    const auto* target = f.workspaceNamed(f.model->workspaces().back().title);
    QVERIFY(target && target->id == other);
    QAction* move = actionTitled(*menu, QString::fromStdString(target->title));
    QVERIFY(move);
    move->trigger();
    QCOMPARE(selects, 1);
    QCOMPARE(*f.model->selected(), other);
    QCOMPARE(*f.model->selectedSurface(), a);
    Q_UNUSED(elsewhere);
  }

  void theToastOffersUndoForFiveSecondsAndShowsTheMenu() {
    ChromeFixture f;
    auto a = f.openBash(), b = f.openBash();
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    QWidget window;
    window.setWindowTitle("Toast");
    window.resize(900, 520);
    auto* toast = new views::ClosedTabToast(*f.model, &window, [&] { return now; });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(!toast->isVisible());

    f.model->closeTab(b, {});
    QVERIFY(toast->isVisible());
    QCOMPARE(toast->geometry().bottom() + 1, window.height() - 96);
    QVERIFY(std::abs(toast->geometry().center().x() - window.width() / 2) <= 1);
    QTest::mouseClick(toast->undoButton(), Qt::LeftButton);
    QVERIFY(f.model->host().surface(b.str_upper()));
    QVERIFY(!toast->isVisible());

    // After 5 s the offer is gone.
    f.model->closeTab(a, {});
    QVERIFY(toast->isVisible());
    QTest::qWait(200);
    shoot(window, "velinto-closed-tab-toast.png");
    now += std::chrono::seconds(5);
    QTRY_VERIFY_WITH_TIMEOUT(!f.model->undoOffer().has_value(), 6000);
    QVERIFY(!toast->isVisible());

    // A status line (a stop's outcome) is cut in the middle and has no Undo; a new offer
    // takes its place.
    toast->showStatus(std::string(300, 'y'));
    QVERIFY(toast->isVisible() && !toast->undoButton()->isVisible());
    QVERIFY(toast->text().contains(QChar(0x2026)));
    QVERIFY(toast->width() < 14 + 220 + 14 + 20);
    f.model->reopenTab();
    f.model->closeTab(a, {});
    QVERIFY(toast->undoButton()->isVisible());

    // The menu open on a tab, as the user sees it.
    views::TabMenuActions actions;
    auto menu = views::makeTabMenu(*f.model, {.surface = b, .workspace = f.home, .profile = f.profile,
                                              .state = ActivityState::working},
                                   actions, &window);
    menu->popup(window.mapToGlobal(QPoint(60, 40)));
    QTest::qWait(300);
    QImage shot = shoot(window, "velinto-tab-menu.png");
    QVERIFY2(kit::inkPixels(shot, QRect(menu->geometry().topLeft(), menu->size()), kit::color(kit::Role::panelBackground)) > 300,
             "the menu's items are not drawn");
    menu->close();
  }
};

QTEST_MAIN(TabMenuTest)
#include "tab_menu_qtest.moc"
