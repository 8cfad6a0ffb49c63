// The search popover and the tab placement sheet under Xvfb: the popover opens focused over
// a snapshot of the turns, Return runs the first hit (a turn jump or a workspace selection),
// Escape closes, a click picks a row; the placement sheet stores a clicked card at once,
// ignores Escape and closes on Return, storing that the choice was made.
#include "app/workspace/chrome/chrome_rules.hpp"
#include "app/workspace/views/search_popover.hpp"
#include "app/workspace/views/tab_placement_sheet.hpp"
#include "chrome_fixture.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

namespace kit = velinto::qt::kit;
using namespace velinto::workspace;
using namespace velinto::workspace::views::testing;

class SearchAndPlacementTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase() { kit::applyAppStyle(*qApp); }

  void searchJumpsToTurnsAndSelectsWorkspaces() {
    ChromeFixture f;
    std::vector<Workspace> mirrored;
    f.mirror("Parser", {"a"}, &mirrored);
    f.mirror("Docs site", {"b", "c"}, &mirrored);
    f.model->setDiscoveredWorkspaces(mirrored);
    f.model->publishWorkspaces();
    std::vector<chrome::SearchTurn> turns = {{"t1", "Set up the build"}, {"t2", ""}, {"t3", "Fix the PARSER crash"}};
    std::vector<std::string> jumps;
    int conversationShown = 0;
    QWidget window;
    window.resize(900, 600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    views::SearchPopover popover(*f.model,
                                 {.turns = [&] { return turns; },
                                  .olderHistory = [] { return true; },
                                  .jumpToTurn = [&](const std::string& id) { jumps.push_back(id); },
                                  .showConversation = [&] { ++conversationShown; }},
                                 &window);
    popover.popup(window.mapToGlobal(QPoint(240, 40)));
    QVERIFY(QTest::qWaitForWindowExposed(&popover));
    QTRY_VERIFY(popover.field()->hasFocus());
    turns.push_back({"t4", "parser arrives later"});  // not in the snapshot
    QTest::keyClicks(popover.field(), "parser");
    QCOMPARE(popover.hits().size(), size_t(2));
    QCOMPARE(popover.hits()[0].id, std::string("turn-t3"));
    QCOMPARE(popover.hits()[1].title, std::string("Parser"));
    QTest::qWait(150);
    shoot(window, "velinto-search.png");
    QTest::keyClick(popover.field(), Qt::Key_Return);
    QCOMPARE(jumps, std::vector<std::string>{"t3"});
    QVERIFY(!popover.isVisible());

    // Reopened: a fresh query and snapshot; a click on the workspace row selects it.
    popover.popup(window.mapToGlobal(QPoint(240, 40)));
    QVERIFY(QTest::qWaitForWindowExposed(&popover));
    QVERIFY(popover.field()->text().isEmpty());
    QTest::keyClicks(popover.field(), "docs");
    QCOMPARE(popover.hits().size(), size_t(1));
    QTest::mouseClick(popover.hitRow(0), Qt::LeftButton, {}, QPoint(20, 20));
    QCOMPARE(f.model->workspace()->title, std::string("Docs site"));
    QCOMPARE(conversationShown, 2);

    // Nothing found: Return does nothing; Escape closes.
    popover.popup(window.mapToGlobal(QPoint(240, 40)));
    QVERIFY(QTest::qWaitForWindowExposed(&popover));
    QTest::keyClicks(popover.field(), "zebra");
    QVERIFY(popover.hits().empty());
    QTest::keyClick(popover.field(), Qt::Key_Return);
    QVERIFY(popover.isVisible());
    QTest::keyClick(popover.field(), Qt::Key_Escape);
    QVERIFY(!popover.isVisible());
  }

  void placementSheetAsksOnce() {
    ChromeFixture f;
    QWidget window;
    window.resize(900, 600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(!chrome::placementChosen(*f.defaults));
    auto* sheet = new views::TabPlacementSheet(*f.defaults, &window);
    QPointer<views::TabPlacementSheet> alive(sheet);
    sheet->open();
    QVERIFY(QTest::qWaitForWindowExposed(sheet));
    QTest::mouseClick(sheet->picker()->card(chrome::TabPlacement::sidebar), Qt::LeftButton, {}, QPoint(40, 40));
    QCOMPARE(f.defaults->string(chrome::kTabPlacementKey), std::optional<std::string>("sidebar"));
    QTest::qWait(150);
    shoot(*sheet, "velinto-placement-sheet.png");
    QTest::keyClick(sheet, Qt::Key_Escape);
    QVERIFY(alive && sheet->isVisible());
    QVERIFY(!chrome::placementChosen(*f.defaults));
    QTest::keyClick(sheet, Qt::Key_Return);
    QTRY_VERIFY(!alive || !sheet->isVisible());
    QVERIFY(chrome::placementChosen(*f.defaults));
  }
};

QTEST_MAIN(SearchAndPlacementTest)
#include "search_and_placement_qtest.moc"
