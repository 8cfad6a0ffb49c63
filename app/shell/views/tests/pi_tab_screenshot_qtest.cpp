// The window with a tab running the real Pi agent (against the scripted model endpoint),
// under Xvfb: a prompt typed into the tab is answered, and the grab shows the agent's
// interface drawn by the app's own terminal.
#include "app/qt/kit.hpp"
#include "app/qt/qt_main_executor.hpp"
#include "app/shell/views/main_window.hpp"
#include "app/shell/views/tests/window_fixture.hpp"
#include "app/terminal/tests/pi_wrapper.hpp"
#include "app/terminal/views/terminal_surface.hpp"

#include <QApplication>
#include <QDir>
#include <QTest>

namespace kit = velinto::qt::kit;

class PiTabScreenshotTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase() { kit::applyAppStyle(*qApp); }

  void piTabShowsTheAnswer() {
    auto endpoint = testbed::peers::ScriptedEndpoint::start();
    QVERIFY2(endpoint, testbed::peers::install_hint().c_str());
    testbed::peers::ScratchDir scratch("pi-screenshot");
    auto setup = testbed::peers::pi(scratch.path(), (*endpoint)->port());
    QVERIFY2(setup, setup ? "" : setup.error().message.c_str());
    const auto wrapper = velinto::terminal::testing::writePiWrapper(*setup, scratch.path() / "run-pi");

    velinto::terminal::TerminalHostServices services;
    services.locatePi = [&] { return wrapper; };
    velinto::shell::views::testing::WindowFixture f(services);
    auto& host = f.model->host();
    auto& window = *f.window;
    auto& tabs = *f.tabs;
    window.move(0, 0);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto id = tabs.openPi();
    QVERIFY(id);
    QTRY_VERIFY(tabs.viewFor(*id) != nullptr);
    auto* view = tabs.viewFor(*id);
    auto text = [&] { return view->renderer()->text(); };
    QTRY_VERIFY_WITH_TIMEOUT(text().find("fake-model") != std::string::npos, 60000);
    host.send("say hi", *id);
    QTest::qWait(500);
    host.send("\r", *id);
    QTRY_VERIFY_WITH_TIMEOUT(text().find("Hi from the fake model.") != std::string::npos &&
                                 text().find("Working") == std::string::npos,
                             60000);
    QTest::qWait(300);
    QImage shot = kit::grabWindow(&window);
    QDir().mkpath(VELINTO_SCREENSHOT_DIR);
    shot.save(QString(VELINTO_SCREENSHOT_DIR) + "/velinto-pi-tab.png");

    // The answer's row on the grid (16 px rows, 10 px margins) holds ink.
    const auto& term = view->renderer()->term();
    int answerRow = -1;
    for (int row = 0; row < term.rows(); ++row)
      if (term.rowText(row).find("Hi from the fake model.") != std::string::npos) answerRow = row;
    QVERIFY(answerRow >= 0);
    QPoint origin = view->mapTo(&window, QPoint(0, 0));
    QRect answer(origin.x() + 10, origin.y() + 10 + answerRow * 16, 180, 16);
    QVERIFY2(kit::inkPixels(shot, answer, kit::color(kit::Role::terminalBackground)) > 40, "the answer is not drawn");
    host.terminate(*id);
  }
};

QTEST_MAIN(PiTabScreenshotTest)
#include "pi_tab_screenshot_qtest.moc"
