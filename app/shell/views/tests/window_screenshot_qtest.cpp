// A real X11 window under Xvfb: the window is shown, the virtual screen is grabbed and the
// PNG kept in the build folder; the test checks that text was drawn, not only that a
// file exists.
#include "app/qt/kit.hpp"
#include "app/shell/views/main_window.hpp"

#include <QApplication>
#include <QDir>
#include <QTest>

namespace kit = velinto::qt::kit;

class WindowScreenshotTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase() { kit::applyAppStyle(*qApp); }

  void emptyWindowShowsItsHint() {
    velinto::shell::views::MainWindow window({});
    window.move(0, 0);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(300);
    QImage shot = kit::grabWindow(&window);
    QDir().mkpath(VELINTO_SCREENSHOT_DIR);
    QVERIFY(shot.save(QString(VELINTO_SCREENSHOT_DIR) + "/velinto-empty-window.png"));
    // The hint sits in the middle of the window: text there shows as ink.
    QRect middle(window.width() / 4, window.height() / 3, window.width() / 2, window.height() / 3);
    QVERIFY2(kit::inkPixels(shot, middle, kit::color(kit::Role::windowBackground)) > 200, "no text drawn in the window");
  }
};

QTEST_MAIN(WindowScreenshotTest)
#include "window_screenshot_qtest.moc"
