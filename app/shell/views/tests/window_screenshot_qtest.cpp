// A real X11 window under Xvfb: the window is shown, the virtual screen is grabbed and the
// PNG kept in the build folder; the tests check that text was drawn, not only that a file
// exists.
#include "app/qt/kit.hpp"
#include "app/qt/workspace_palette.hpp"
#include "app/qt/qt_main_executor.hpp"
#include "app/shell/views/main_window.hpp"
#include "app/shell/views/tests/window_fixture.hpp"
#include "app/terminal/views/terminal_surface.hpp"

#include <QApplication>
#include <QDir>
#include <QTest>

namespace kit = velinto::qt::kit;
using velinto::shell::views::testing::WindowFixture;

namespace {

QImage shoot(QWidget& window, const QString& name) {
  QImage shot = kit::grabWindow(&window);
  QDir().mkpath(VELINTO_SCREENSHOT_DIR);
  shot.save(QString(VELINTO_SCREENSHOT_DIR) + "/" + name);
  return shot;
}

}  // namespace

class WindowScreenshotTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase() { kit::applyAppStyle(*qApp); }

  void emptyWindowShowsItsHint() {
    WindowFixture f;
    auto& window = *f.window;
    window.move(0, 0);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(300);
    QImage shot = shoot(window, "velinto-empty-window.png");
    // The hint sits in the middle of the window: text there shows as ink.
    QRect middle(window.width() / 4, window.height() / 3, window.width() / 2, window.height() / 3);
    const QColor ground = velinto::qt::WorkspacePalette{.dark = true}.color(velinto::qt::Ink::main);
    QVERIFY2(kit::inkPixels(shot, middle, ground) > 200, "no text drawn in the window");
  }

  // A terminal tab running bash: the prompt and the output of a command, with CJK and an
  // emoji, are drawn on the grid.
  void terminalTabShowsTheBashPrompt() {
    qputenv("PS1", "velinto-demo$ ");
    WindowFixture f;
    auto& host = f.model->host();
    auto& window = *f.window;
    auto& tabs = *f.tabs;
    window.move(0, 0);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto id = tabs.openTerminal(velinto::terminal::TerminalHost::Command{"/bin/bash", {"--norc", "--noprofile", "-i"}});
    QVERIFY(id);
    QTRY_VERIFY(tabs.viewFor(*id) != nullptr);
    auto* view = tabs.viewFor(*id);
    QTRY_VERIFY_WITH_TIMEOUT(view->renderer()->text().find("velinto-demo$") != std::string::npos, 10000);
    host.send("echo 'Hello from Velinto: 你好, 🙂'; ls -d /usr /etc\r", *id);
    QTRY_VERIFY_WITH_TIMEOUT(view->renderer()->text().find("/etc") != std::string::npos &&
                                 view->renderer()->text().rfind("velinto-demo$") > view->renderer()->text().find("/etc"),
                             10000);
    QTest::qWait(300);
    QImage shot = shoot(window, "velinto-terminal.png");
    // The first grid row (the prompt) sits 10 px inside the terminal view.
    QPoint origin = view->mapTo(&window, QPoint(0, 0));
    QRect promptRow(origin.x() + 10, origin.y() + 10, 200, 16);
    QVERIFY2(kit::inkPixels(shot, promptRow, kit::color(kit::Role::terminalBackground)) > 40, "the prompt is not drawn");
    QVERIFY(window.windowTitle() == "Velinto");
  }
};

QTEST_MAIN(WindowScreenshotTest)
#include "window_screenshot_qtest.moc"
