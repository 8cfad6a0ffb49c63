// The top bar under Xvfb over a real workspace model: its leading section lines up with the
// rail at each width edge, Ctrl+K and the "search" app command open the search (a second
// Ctrl+K closes it), other commands do not, settings and refresh answer (refresh also while
// busy); and with a real bash in the terminal pane holding the keyboard, Ctrl+K belongs to
// bash (readline's kill to end of line) while Ctrl+Shift+K searches.
#include "app/shell/app_command.hpp"
#include "app/terminal/views/terminal_surface.hpp"
#include "app/workspace/views/marks.hpp"
#include "app/workspace/views/terminal_pane.hpp"
#include "app/workspace/views/top_bar.hpp"
#include "chrome_fixture.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QFrame>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace kit = velinto::qt::kit;
using namespace velinto::workspace;
using namespace velinto::workspace::views::testing;
using velinto::shell::AppCommand;

namespace {

std::string ringText(WorkspaceModel& model, const base::Uuid& tab) {
  auto ring = model.host().ring(tab.str_upper());
  if (!ring) return {};
  auto snap = ring->snapshot();
  return std::string(snap.bytes.begin(), snap.bytes.end());
}

struct BarWindow {
  QWidget window;
  views::TopBar* bar;
  int reloads = 0, settings = 0, rails = 0;
  BarWindow(ChromeFixture& f) {
    window.setWindowTitle("Top bar");
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    bar = new views::TopBar(*f.model, *f.defaults,
                            {.toggleRail = [this] { ++rails; },
                             .reload = [this] { ++reloads; },
                             .toggleSettings = [this] { ++settings; }},
                            &window);
    column->addWidget(bar);
    column->addStretch(1);
    window.resize(1200, 500);
  }
};

}  // namespace

class TopBarTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase() { kit::applyAppStyle(*qApp); }

  void layoutFollowsTheWindowWidth() {
    ChromeFixture f;
    f.openBash();
    BarWindow w(f);
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    const struct {
      double width;
      bool railHidden;
      int height, leading;
      bool toggle;
    } kCases[] = {{760, false, 44, 104, false}, {761, true, 40, 136, true}, {1100, false, 40, 210, true},
                  {1101, false, 40, 220, true}, {1400, false, 40, 280, true}};
    for (const auto& c : kCases) {
      w.bar->setLayoutInputs(c.width, c.railHidden);
      QTest::qWait(20);
      QCOMPARE(w.bar->height(), c.height);
      QCOMPARE(w.bar->leadingSection()->width(), c.leading);
      QCOMPARE(w.bar->sidebarToggle()->isVisible(), c.toggle);
    }
    w.bar->setLayoutInputs(761, true);
    QCOMPARE(w.bar->sidebarToggle()->toolTip(), QString("Show sidebar (Ctrl+B)"));
    QTest::mouseClick(w.bar->sidebarToggle(), Qt::LeftButton);
    QCOMPARE(w.rails, 1);
    w.bar->setLayoutInputs(1200, false);
    w.bar->setStates(true, false, false);
    QTest::mouseClick(w.bar->refreshButton(), Qt::LeftButton);
    QCOMPARE(w.reloads, 1);  // also while busy
    QTest::mouseClick(w.bar->settingsButton(), Qt::LeftButton);
    QCOMPARE(w.settings, 1);
    QCOMPARE(w.bar->searchButton()->toolTip(), QString("Search this workspace (Ctrl+K)"));
    QTest::qWait(100);
    shoot(w.window, "velinto-top-bar.png");
  }

  void accountControlSignedOutAndIn() {
    ChromeFixture f;
    f.openBash();
    int signIns = 0, refreshes = 0;
    std::vector<int> checkouts;
    std::vector<std::string> posted;
    auto sub = velinto::shell::NotificationCenter::shared().observe(
        velinto::shell::names::kOpenBugReport, [&](const velinto::shell::Notification& n) { posted.push_back(n.name); });
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    auto* bar = new views::TopBar(*f.model, *f.defaults,
                                  {.account = {.openSignIn = [&] { ++signIns; },
                                               .refresh = [&] { ++refreshes; },
                                               .startCheckout = [&](int cents) { checkouts.push_back(cents); }}},
                                  &window);
    column->addWidget(bar);
    column->addStretch(1);
    window.resize(1200, 520);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* account = bar->accountControl();
    account->setInputs({.profileName = "Personal"});
    QCOMPARE(account->button()->accessibleName(), QString("Personal. Sign in or join a team"));
    QTest::mouseClick(account->button(), Qt::LeftButton);
    QCOMPARE(signIns, 1);
    QVERIFY(!account->popover());
    QTest::qWait(50);
    shoot(window, "velinto-account-signed-out.png");

    account->setInputs({.ecosystemReady = true,
                        .profileName = "Personal",
                        .profileCloudOrgId = "acme-1",
                        .gateway = chrome::GatewayAccount{.name = "Ada Lovelace", .email = "ada@acme.test",
                                                          .role = "admin", .spendUSD = 12.5, .maxBudgetUSD = 50},
                        .cloud = chrome::CloudAccount{.email = "ada@acme.test", .walletScope = "org:acme-1",
                                                      .orgName = "Acme", .balanceCredits = 420,
                                                      .purchasesEnabled = true},
                        .cloudError = "Cloud checkout did not return a verified Stripe URL."});
    QTest::mouseClick(account->button(), Qt::LeftButton);
    QCOMPARE(refreshes, 1);
    QVERIFY(account->popover());
    QVERIFY(QTest::qWaitForWindowExposed(account->popover()));
    QTest::qWait(100);
    shoot(window, "velinto-account-popover.png");
    auto* buy = account->popover()->findChild<QPushButton*>("checkout-2500");
    QVERIFY(buy);
    QTest::mouseClick(buy, Qt::LeftButton);
    QCOMPARE(checkouts, std::vector<int>{2500});
    QPushButton* report = nullptr;
    for (auto* b : account->popover()->findChildren<QPushButton*>())
      if (b->text() == "Report") report = b;
    QTest::mouseClick(report, Qt::LeftButton);
    QCOMPARE(posted.size(), size_t(1));
    QTRY_VERIFY(!account->popover());
  }

  void glyphInBothAppearances() {
    QImage image(360, 150, QImage::Format_ARGB32);
    image.fill(QColor(30, 31, 36));
    QPainter p(&image);
    p.fillRect(QRect(180, 0, 180, 150), Qt::white);
    views::paintVelintoGlyph(p, QRectF(5, 4, 170, 142), true);
    views::paintVelintoGlyph(p, QRectF(185, 4, 170, 142), false);
    p.end();
    QDir().mkpath(VELINTO_SCREENSHOT_DIR);
    image.save(QString(VELINTO_SCREENSHOT_DIR) + "/velinto-glyph.png");
    // The bolt's body, the middle bar in its dark and light inks.
    const QColor bolt = QColor::fromRgbF(0.949f, 0.624f, 0.094f);
    QVERIFY(pixelsNear(image, QRect(40, 70, 6, 6), bolt, 6) == 36);
    QVERIFY(pixelsNear(image, QRect(150, 72, 6, 6), QColor::fromRgbF(0.945f, 0.925f, 0.867f), 6) == 36);
    QVERIFY(pixelsNear(image, QRect(330, 72, 6, 6), QColor::fromRgbF(0.078f, 0.082f, 0.09f), 6) == 36);
  }

  void searchKeysAndCommands() {
    ChromeFixture f;
    f.openBash();
    BarWindow w(f);
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    w.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w.window));
    QTest::keyClick(&w.window, Qt::Key_K, Qt::ControlModifier);
    QTRY_VERIFY(w.bar->searchPopover()->isVisible());
    QTRY_VERIFY(w.bar->searchPopover()->field()->hasFocus());
    QTest::keyClick(w.bar->searchPopover()->field(), Qt::Key_K, Qt::ControlModifier);
    QTRY_VERIFY(!w.bar->searchPopover()->isVisible());
    AppCommand::of(AppCommand::Kind::reload).post();
    AppCommand::tab(1).post();
    QVERIFY(!w.bar->searchPopover()->isVisible());
    AppCommand::of(AppCommand::Kind::search).post();
    QVERIFY(w.bar->searchPopover()->isVisible());
    QTest::keyClick(w.bar->searchPopover()->field(), Qt::Key_Escape);
    QVERIFY(!w.bar->searchPopover()->isVisible());
  }

  void aTerminalKeepsCtrlKAndCtrlShiftKSearches() {
    ChromeFixture f;
    auto tab = f.openBash();
    BarWindow w(f);
    auto* pane = new views::TerminalPane(f.model->host(), tab.str_upper(), &w.window);
    static_cast<QVBoxLayout*>(w.window.layout())->insertWidget(1, pane, 1);
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QVERIFY(pane->terminal());
    w.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w.window));
    pane->terminal()->setFocus();
    QTRY_VERIFY(pane->terminal()->hasFocus());
    QTRY_VERIFY_WITH_TIMEOUT(ringText(*f.model, tab).find("velinto-demo$") != std::string::npos, 5000);
    QTest::keyClicks(pane->terminal(), "echo A$((1+1))B world");
    for (int i = 0; i < 6; ++i) QTest::keyClick(pane->terminal(), Qt::Key_Left);
    QTest::keyClick(pane->terminal(), Qt::Key_K, Qt::ControlModifier);
    QVERIFY(!w.bar->searchPopover()->isVisible());
    QTest::keyClick(pane->terminal(), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(ringText(*f.model, tab).find("A2B") != std::string::npos, 5000);
    QVERIFY2(ringText(*f.model, tab).find("A2B world") == std::string::npos, "Ctrl+K did not reach bash");
    QTest::keyClick(pane->terminal(), Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_VERIFY(w.bar->searchPopover()->isVisible());
    w.bar->searchPopover()->close();

    // A tab the host does not own has no terminal: the pane says so.
    pane->setSurface(base::Uuid::v4().str_upper());
    QVERIFY(!pane->terminal());
    QCOMPARE(pane->message()->text(), QString("This surface has no owned terminal."));
    pane->setSurface(tab.str_upper());
    QVERIFY(pane->terminal());
  }
};

QTEST_MAIN(TopBarTest)
#include "top_bar_qtest.moc"
