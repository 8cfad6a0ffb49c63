#include "app/shell/views/main_window.hpp"
#include "app/shell/views/menu_bar.hpp"

#include <QAction>
#include <QLabel>
#include <QMenuBar>
#include <QTest>

using namespace velinto::shell;
using velinto::shell::views::MainWindow;

namespace {

QAction* findAction(QWidget* root, const QString& text) {
  for (QAction* a : root->findChildren<QAction*>())
    if (a->text() == text) return a;
  return nullptr;
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void keyNotationMapsToLinuxKeys() {
    QCOMPARE(views::keySequenceFor("Cmd+W"), QKeySequence(Qt::CTRL | Qt::Key_W));
    QCOMPARE(views::keySequenceFor("Shift+Cmd+T"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T));
    QCOMPARE(views::keySequenceFor("Ctrl+Cmd+W"), QKeySequence(Qt::META | Qt::CTRL | Qt::Key_W));
    QCOMPARE(views::keySequenceFor("Opt+Cmd+1"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_1));
    QCOMPARE(views::keySequenceFor("Ctrl+`"), QKeySequence(Qt::META | Qt::Key_QuoteLeft));
    QCOMPARE(views::keySequenceFor("Cmd+,"), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    QVERIFY(views::keySequenceFor("").isEmpty());
  }

  // The tab keys reach the workspace as commands: Cmd+W closes the tab, not the window;
  // Ctrl+3 selects the third tab, Ctrl+9 the last.
  void tabCommandsFromKeys() {
    int quits = 0;
    MainWindow window([&] { ++quits; });
    std::vector<AppCommand> commands;
    window.onWorkspaceCommand = [&](const AppCommand& c) { commands.push_back(c); };
    window.setContent(new QLabel("content"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();

    QTest::keyClick(&window, Qt::Key_3, Qt::MetaModifier);
    QTest::keyClick(&window, Qt::Key_9, Qt::MetaModifier);
    QTest::keyClick(&window, Qt::Key_BracketRight, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(&window, Qt::Key_W, Qt::ControlModifier);
    QCOMPARE(commands.size(), size_t(4));
    QCOMPARE(commands[0].kind, AppCommand::Kind::tab);
    QCOMPARE(commands[0].index, 2);
    QCOMPARE(commands[1].index, 8);
    QCOMPARE(commands[2].kind, AppCommand::Kind::nextTab);
    QCOMPARE(commands[3].kind, AppCommand::Kind::closeTab);
    QCOMPARE(quits, 0);
    QVERIFY(window.isVisible());
  }

  // Without creation actions the new-tab items are disabled; notifications stay enabled.
  void newTabItemsNeedTheWindowsActions() {
    MainWindow window({});
    QVERIFY(!findAction(&window, "New conversation…")->isEnabled());
    QVERIFY(!findAction(&window, "New terminal")->isEnabled());
    QVERIFY(findAction(&window, "Guide")->isEnabled());
    int terminals = 0;
    window.setWorkspaceCreation({[] {}, [&] { ++terminals; }});
    QAction* terminal = findAction(&window, "New terminal");
    QVERIFY(terminal->isEnabled());
    terminal->trigger();
    QCOMPARE(terminals, 1);
  }

  // Settings… posts its notification; closing the window asks for a quit instead.
  void notificationsAndQuit() {
    int quits = 0;
    MainWindow window([&] { ++quits; });
    int settings = 0;
    auto sub = NotificationCenter::shared().observe(names::kToggleSettings, [&](const Notification&) { ++settings; });
    findAction(&window, "Settings…")->trigger();
    QCOMPARE(settings, 1);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.close();
    QCOMPARE(quits, 1);
  }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_qtest.moc"
