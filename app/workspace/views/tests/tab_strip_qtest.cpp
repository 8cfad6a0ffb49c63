// The tab strip as a user meets it, in a real X11 window under Xvfb over a workspace model
// with real bash tabs and tabs mirrored from zuzi: clicks select and close, the close
// button shows and takes clicks by the hover rule, sizes follow the compact edge, the
// sidebar placement leaves only the plus button, an overflowing row keeps the selected tab
// centred and the plus button in view, long titles stop short of the close button, and
// the marks draw in their states' colours. Screenshots are kept and looked at.
#include "app/workspace/views/marks.hpp"
#include "app/workspace/views/tab_strip.hpp"
#include "chrome_fixture.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace kit = velinto::qt::kit;
using namespace velinto::workspace;
using namespace velinto::workspace::views::testing;
using velinto::workspace::views::TabStrip;

namespace {

void enter(QWidget* w) {
  QEnterEvent e(QPointF(5, 5), QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)));
  QApplication::sendEvent(w, &e);
}
void leave(QWidget* w) {
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(w, &e);
}

struct StripWindow {
  QWidget window;
  TabStrip* strip;
  std::vector<base::Uuid> closed;
  int selects = 0, plus = 0, toggles = 0;
  StripWindow(ChromeFixture& f, int width) {
    window.setWindowTitle("Tab strip");
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    strip = new TabStrip(*f.model, *f.defaults,
                         {.newConversation = [this] { ++plus; },
                          .toggleTerminal = [this] { ++toggles; },
                          .onSelect = [this] { ++selects; },
                          .onClose = [this](const base::Uuid& id) { closed.push_back(id); }},
                         &window);
    layout->addWidget(strip);
    layout->addStretch(1);
    window.resize(width, 120);
    strip->setInputs({.width = static_cast<double>(width)});
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
  }
};

}  // namespace

class TabStripTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase() { kit::applyAppStyle(*qApp); }

  void clicksSelectAndCloseByTheHoverRule() {
    ChromeFixture f;
    auto a = f.openBash(), b = f.openBash(), c = f.openBash();
    f.model->selectSessionSurface(f.home.str_upper(), a.str_upper());
    StripWindow w(f, 900);
    QCOMPARE(w.strip->state().tabs.size(), size_t(3));

    QTest::mouseClick(w.strip->tab(b), Qt::LeftButton, {}, QPoint(30, 20));
    QCOMPARE(*f.model->selectedSurface(), b);
    QCOMPARE(w.selects, 1);

    // The selected tab's close button always shows and closes.
    auto* closeB = static_cast<views::GlyphButton*>(w.strip->closeButton(b));
    QCOMPARE(closeB->glyphOpacity(), 0.7);
    QCOMPARE(closeB->toolTip(), QString("Close tab (Ctrl+W)"));
    QTest::mouseClick(closeB, Qt::LeftButton);
    QCOMPARE(w.closed, std::vector<base::Uuid>{b});

    // An unhovered tab's close button is invisible and a click there selects the tab.
    auto* closeC = static_cast<views::GlyphButton*>(w.strip->closeButton(c));
    QCOMPARE(closeC->glyphOpacity(), 0.0);
    QTest::mouseClick(w.strip->tab(c), Qt::LeftButton, {}, closeC->geometry().center());
    QCOMPARE(*f.model->selectedSurface(), c);
    QCOMPARE(w.closed.size(), size_t(1));

    // Hovered, a tab shows its close button at 0.55; a late leave of the previous tab
    // does not hide the next one's.
    enter(w.strip->tab(a));
    enter(w.strip->tab(b));
    leave(w.strip->tab(a));
    QCOMPARE(static_cast<views::GlyphButton*>(w.strip->closeButton(b))->glyphOpacity(), 0.55);
    QCOMPARE(static_cast<views::GlyphButton*>(w.strip->closeButton(a))->glyphOpacity(), 0.0);
    QTest::mouseClick(w.strip->closeButton(b), Qt::LeftButton);
    QCOMPARE(w.closed.back(), b);

    QTest::mouseClick(w.strip->plusButton(), Qt::LeftButton);
    QCOMPARE(w.plus, 1);
    QCOMPARE(w.strip->plusButton()->objectName(), QString("new-conversation"));
    // The selected bash tab has a live terminal: the toggle shows and answers.
    QVERIFY(w.strip->terminalToggle()->isVisible());
    QCOMPARE(w.strip->terminalToggle()->toolTip(), QString("Show this session's terminal"));
    QTest::mouseClick(w.strip->terminalToggle(), Qt::LeftButton);
    QCOMPARE(w.toggles, 1);
  }

  void sizesAndFormFollowWidthAndPlacement() {
    ChromeFixture f;
    auto a = f.openBash();
    StripWindow w(f, 900);
    w.strip->setInputs({.width = 760});
    QCOMPARE(w.strip->tab(a)->height(), 44);
    w.strip->setInputs({.width = 761});
    QCOMPARE(w.strip->tab(a)->height(), 40);

    f.defaults->setString("velinto.tabs.placement", "sidebar");
    QVERIFY(!w.strip->scrollArea()->isVisible());
    QVERIFY(w.strip->plusButton()->isVisible());
    w.strip->setInputs({.width = 761, .railHidden = true});
    QVERIFY(w.strip->scrollArea()->isVisible());
    w.strip->setInputs({.width = 760});
    QVERIFY(w.strip->scrollArea()->isVisible());
    f.defaults->setString("velinto.tabs.placement", "left");
    w.strip->setInputs({.width = 1200});
    QVERIFY(w.strip->scrollArea()->isVisible());
  }

  void anOverflowingRowKeepsTheSelectedTabCentredAndThePlusInView() {
    ChromeFixture f;
    std::vector<Workspace> mirrored;
    std::vector<std::string> titles;
    for (int i = 1; i <= 20; ++i) titles.push_back("Session " + std::to_string(i));
    titles[3] = std::string(200, 'x');
    auto ids = f.mirror("Busy", titles, &mirrored);
    f.model->setDiscoveredWorkspaces(mirrored);
    f.model->publishWorkspaces();
    f.model->select(*f.workspaceNamed("Busy"));
    StripWindow w(f, 700);
    QTest::qWait(50);
    auto* plus = w.strip->plusButton();
    QVERIFY2(plus->geometry().right() <= w.strip->width(), "the plus button left the strip");
    QCOMPARE(w.strip->scrollArea()->horizontalScrollBar()->value(), 0);

    f.model->setSelectedSurface(ids[16]);
    QTest::qWait(50);
    auto* tab = w.strip->tab(ids[16]);
    const int centre = tab->mapTo(w.strip->scrollArea()->viewport(), tab->rect().center()).x();
    QVERIFY2(std::abs(centre - w.strip->scrollArea()->viewport()->width() / 2) <= 2, "the selected tab is not centred");

    // A 200-character title is cut at 180 points, short of its close button.
    auto* longTab = w.strip->tab(ids[3]);
    auto* close = w.strip->closeButton(ids[3]);
    QVERIFY(longTab->width() < 19 + 13 + 6 + 181 + 4 + 16 + 7 + 1);
    QVERIFY(close->geometry().left() >= longTab->width() - 7 - 16);
    QCOMPARE(close->toolTip(), QString("Hide tab (Ctrl+W). It keeps running in zuzi"));
  }

  void screenshotsShowMarksInTheirStatesColours() {
    ChromeFixture f;
    std::vector<Workspace> mirrored;
    auto ids = f.mirror("Marks",
                        {"Refactor the parser", "Waiting for review", "Build failed", "Done: tests green",
                         "\xE6\xB8\xAC\xE8\xA9\xA6\xE3\x81\xAE\xE3\x82\xBF\xE3\x83\x96 \xF0\x9F\x9A\x80 rocket", "Idle shell"},
                        &mirrored);
    f.model->setDiscoveredWorkspaces(mirrored);
    f.model->publishWorkspaces();
    f.model->select(*f.workspaceNamed("Marks"));
    f.model->setSelectedSurface(ids[0]);
    StripWindow w(f, 1180);
    const std::map<base::Uuid, ActivityState> states = {{ids[0], ActivityState::working},
                                                        {ids[1], ActivityState::waiting},
                                                        {ids[2], ActivityState::error},
                                                        {ids[3], ActivityState::done}};
    w.strip->setActivity([&](const base::Uuid& id, const std::optional<base::Uuid>&) {
      auto it = states.find(id);
      return it == states.end() ? ActivityState::idle : it->second;
    });
    QTest::qWait(300);
    QImage shot = shoot(w.window, "velinto-tab-strip.png");
    const auto palette = views::chromePalette();
    auto markArea = [&](const base::Uuid& id) {
      auto* tab = w.strip->tab(id);
      return QRect(tab->mapTo(&w.window, QPoint(13, (tab->height() - 19) / 2)), QSize(20, 20));
    };
    QVERIFY2(pixelsNear(shot, markArea(ids[2]), palette.color(velinto::qt::Ink::error)) >= 6, "no error dot on the failed tab");
    QVERIFY2(pixelsNear(shot, markArea(ids[1]), palette.color(velinto::qt::Ink::accent)) >= 6, "no accent dot on the waiting tab");
    QCOMPARE(pixelsNear(shot, markArea(ids[3]), palette.color(velinto::qt::Ink::error)), 0);
    QVERIFY2(pixelsNear(shot, markArea(ids[0]), palette.color(velinto::qt::Ink::accent)) >= 6, "no ring on the working tab");
    const QRect cjk = areaOf(w.strip->tab(ids[4]), &w.window);
    QVERIFY2(kit::inkPixels(shot, cjk, palette.color(velinto::qt::Ink::raised)) > 150, "the CJK title is not drawn");
  }
};

QTEST_MAIN(TabStripTest)
#include "tab_strip_qtest.moc"
