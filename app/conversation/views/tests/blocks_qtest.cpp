// The reason block, the thinking recap row and the activity indicators, offscreen.
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app/conversation/views/indicators.hpp"
#include "app/conversation/views/transcript_blocks.hpp"

using namespace velinto::conversation::views;
using velinto::qt::Ink;

namespace {

const velinto::qt::WorkspacePalette kPalette{.dark = true};

int inkOf(QWidget& w) {
  QImage image(w.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) n += qAlpha(image.pixel(x, y)) > 40;
  return n;
}

}  // namespace

class BlocksTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void reasonBlockInksAndAction() {
    int opened = 0;
    ReasonBlock failed(kPalette, "The agent stopped: the model was overloaded.", true, std::string("Open terminal"),
                       [&] { ++opened; });
    QVERIFY(failed.text()->styleSheet().contains(kPalette.color(Ink::error).name()));
    QVERIFY(failed.text()->textInteractionFlags() & Qt::TextSelectableByMouse);
    QTest::mouseClick(failed.button(), Qt::LeftButton);
    QCOMPARE(opened, 1);
    ReasonBlock plain(kPalette, "Waiting in the terminal.", false, std::nullopt, {});
    QVERIFY(!plain.button());
    QVERIFY(plain.text()->styleSheet().contains(kPalette.color(Ink::icon).name()));
    plain.resize(400, 100);
    QCOMPARE(plain.sizeHint().height(), plain.text()->sizeHint().height());  // no space below the text
  }

  void thinkingRecapRow() {
    ThinkingRecapRow empty(kPalette, " \n\t ", 1200, 176);
    QCOMPARE(empty.sizeHint().height(), 0);

    ThinkingRecapRow recap(kPalette, "**Plan**\n\nRead the build files.", 61'000, 176);
    QCOMPARE(recap.headerText(), QStringLiteral("Thought for 1m 1s"));
    ThinkingRecapRow withHeadline(kPalette, "x", 500, 176, [](const std::string&) { return std::optional<std::string>("Plan"); });
    QCOMPARE(withHeadline.headerText(), QString::fromUtf8("Thought for <1s \u00b7 Plan"));

    std::string longText;
    for (int i = 0; i < 200; ++i) longText += "A line of thinking number " + std::to_string(i) + ".\n\n";
    ThinkingRecapRow big(kPalette, longText, 5000, 176);
    big.resize(500, 300);
    big.show();
    QVERIFY(!big.isExpanded());
    QTest::mouseClick(&big, Qt::LeftButton, {}, QPoint(30, 10));
    QVERIFY(big.isExpanded());
    QTRY_VERIFY(big.textArea()->isVisible());
    QTest::qWait(250);  // the parse lands
    QVERIFY(big.textArea()->height() <= 176);
    QVERIFY(big.textArea()->verticalScrollBar()->maximum() > 0);  // the rest scrolls
    QTest::keyClick(&big, Qt::Key_Space);
    QVERIFY(!big.isExpanded());
  }

  void indicatorsPaintOnlyWhenVisible() {
    QWidget window;
    window.resize(200, 60);
    auto* shown = new SpinnerArc(kPalette.color(Ink::accent), 1.6, 0.25, 1.1, &window);
    shown->setGeometry(10, 10, 16, 16);
    auto* hidden = new SpinnerArc(kPalette.color(Ink::accent), 1.6, 0.25, 1.1, &window);
    hidden->setGeometry(40, 10, 16, 16);
    hidden->hide();
    auto* emblem = new CorvantisSpinner(kPalette.color(Ink::accent), kPalette.color(Ink::warning),
                                        kPalette.color(Ink::positive), &window);
    emblem->setGeometry(70, 10, 16, 16);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const int before = shown->paints();
    QTest::qWait(200);
    QVERIFY2(shown->paints() - before >= 3, "the shared clock repaints what is visible");
    QVERIFY(emblem->paints() >= 3);
    QCOMPARE(hidden->paints(), 0);
    window.hide();
    QTRY_VERIFY(!IndicatorClock::running());  // nothing visible: the clock sleeps
  }

  void ringFractionsAndPulseShapes() {
    SpinnerArc none(QColor(Qt::white), 2, 0, 1.1);
    none.resize(16, 16);
    QCOMPARE(inkOf(none), 0);
    SpinnerArc full(QColor(Qt::white), 2, 1, 1.1);
    full.resize(16, 16);
    QVERIFY(inkOf(full) > 40);
    PulseDot circle(QColor(Qt::white), 8, std::nullopt, {0.3, 1}, {1, 1}, 0.8);
    QCOMPARE(circle.size(), QSize(8, 8));
    PulseDot bar(QColor(Qt::white), 8, 3.0, {1, 1}, {1, 1}, 0.8);
    bar.resize(40, 10);
    QCOMPARE(bar.size(), QSize(40, 10));  // a rounded shape fills what it is given
    QVERIFY(inkOf(bar) > 300);
    QVERIFY(full.testAttribute(Qt::WA_TransparentForMouseEvents));
  }
};

QTEST_MAIN(BlocksTest)
#include "blocks_qtest.moc"
