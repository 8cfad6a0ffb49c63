// The workspace window as a user sees it, in a real X11 window under Xvfb: built from a
// workspace model with real bash tabs in two workspaces; its columns follow the width
// rules, selecting a tab in the rail shows that tab's live terminal, the board and the
// overlays take the centre, and banners sit above it. Screenshots are kept and checked for
// drawn text.
#include "app/qt/kit.hpp"
#include "app/qt/workspace_palette.hpp"
#include "app/qt/qt_main_executor.hpp"
#include "app/terminal/views/terminal_surface.hpp"
#include "app/composer/views/composer_text_field.hpp"
#include "app/composer/views/composer_view.hpp"
#include "app/conversation/views/rows_view.hpp"
#include "app/conversation/views/transcript_area.hpp"
#include "app/window/views/conversation_pane.hpp"
#include "app/window/views/workspace_window.hpp"
#include "app/workspace/views/tab_strip.hpp"
#include "app/workspace/views/top_bar.hpp"
#include "app/workspace/views/workspace_rail.hpp"
#include "base/tests/test_support.hpp"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <fstream>

namespace kit = velinto::qt::kit;
using namespace velinto::window;
using velinto::window::views::WorkspaceWindow;
using velinto::workspace::WorkspaceModel;

namespace {

QImage shoot(QWidget& window, const QString& name) {
  QImage shot = kit::grabWindow(&window);
  QDir().mkpath(VELINTO_SCREENSHOT_DIR);
  shot.save(QString(VELINTO_SCREENSHOT_DIR) + "/" + name);
  return shot;
}

QRect areaOf(QWidget* child, QWidget* window) { return QRect(child->mapTo(window, QPoint(0, 0)), child->size()); }

// A model on the GUI thread with a personal profile whose agent folder is temporary.
struct Fixture {
  base::testing::ScopedTempDir dir{"workspace-window"};
  std::unique_ptr<base::Executor> main = velinto::qt::makeQtMainExecutor();
  std::unique_ptr<velinto::settings::DefaultsStore> defaults;
  std::unique_ptr<WorkspaceModel> model;
  std::unique_ptr<WindowState> state;
  velinto::settings::OrganizationProfile profile;
  std::vector<std::string> tabs;
  std::vector<base::Uuid> workspaces = {base::Uuid::v4(), base::Uuid::v4()};

  Fixture() {
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    qputenv("PS1", "velinto-demo$ ");
    std::filesystem::create_directories(dir.path() / "agent");
    profile.id = base::Uuid::v4();
    profile.name = "Personal";
    profile.agentDir = (dir.path() / "agent").string();
    defaults = std::make_unique<velinto::settings::DefaultsStore>();
    velinto::terminal::TerminalHostServices host;
    host.loadSurfaces = [] { return std::optional<std::string>(); };
    host.saveSurfaces = [](const std::string&) {};
    model = std::make_unique<WorkspaceModel>(*main, *defaults, host);
    model->setVisibleProfile(profile);
    state = std::make_unique<WindowState>(*defaults);
  }
  ~Fixture() {
    for (const auto& id : tabs)
      if (model->host().surface(id)) model->host().terminate(id);
  }
  std::string openBash(int workspace) {
    auto id = model->host().launchTerminal(workspaces[static_cast<size_t>(workspace)].str_upper(), dir.path(),
                                           profile.agentDir, {}, {},
                                           velinto::terminal::TerminalHost::Command{"/bin/bash", {"--norc", "--noprofile", "-i"}});
    tabs.push_back(id);
    model->publishWorkspaces();
    return id;
  }
};

// A Pi-format journal of one exchange: a prompt and a Markdown answer with a code block.
void writeConversation(const std::filesystem::path& file, const std::string& session) {
  std::ofstream out(file);
  out << R"({"type":"session","version":3,"id":")" << session
      << R"(","timestamp":"2026-12-17T06:24:27.930Z","cwd":"/work/parser"})" << "\n";
  const char* turns[][2] = {
      {"user", "Why does the parser reject `a,,b`? 为什么?"},
      {"assistant",
       "The tokenizer treats two commas in a row as an **empty field**, and the grammar has no rule for it.\\n\\n"
       "```cpp\\nif (token.empty()) return Field{};  // accept an empty field\\n```\\n\\n"
       "With that change `a,,b` reads as three fields. ✅"},
      {"user", "Add a test for it, please."},
      {"assistant", "Added `EmptyFieldBetweenCommas` to **parser_test.cpp**; the suite passes (42 tests)."},
  };
  std::string parent = "null";
  int i = 0;
  for (const auto& t : turns) {
    const std::string id = "e" + std::to_string(1000 + ++i);
    const bool user = std::string(t[0]) == "user";
    out << R"({"type":"message","id":")" << id << R"(","parentId":)" << parent
        << R"(,"timestamp":"2026-12-17T06:24:28.000Z","message":{"role":")" << t[0]
        << R"(","content":[{"type":"text","text":")" << t[1] << "\"}]"
        << (user ? "" : R"(,"provider":"anthropic","model":"claude-sonnet","stopReason":"stop")")
        << R"(,"timestamp":1797500000000}})" << "\n";
    parent = "\"" + id + "\"";
  }
}

}  // namespace

class WorkspaceWindowTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase() { kit::applyAppStyle(*qApp); }

  void columnsFollowTheWidthRules() {
    Fixture f;
    f.openBash(0);
    WorkspaceWindow w(*f.model, *f.state, {});
    w.resize(1200, 800);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.rail()->width(), 240);
    QCOMPARE(w.inspector()->width(), 288);
    QCOMPARE(w.centre()->width(), 1200 - 240 - 288);
    QVERIFY(!w.inspectorIsOverlay());
    // Narrow: no rail, no inspector unless asked for, and then over the centre.
    w.resize(700, 700);
    QTRY_COMPARE(w.rail()->isVisible(), false);
    QCOMPARE(w.inspector()->isVisible(), false);
    QCOMPARE(w.centre()->width(), 700);
    f.state->setInspectorOverride(true);
    QTRY_VERIFY(w.inspector()->isVisible());
    QVERIFY(w.inspectorIsOverlay());
    QCOMPARE(w.inspector()->width(), 360);
    QCOMPARE(w.inspector()->x(), 700 - 360);
    // Hiding the rail is a preference: it holds at any width.
    f.state->setInspectorOverride(std::nullopt);
    w.resize(1000, 700);
    f.state->setRailHidden(true);
    QTRY_COMPARE(w.rail()->isVisible(), false);
    QCOMPARE(w.inspector()->width(), 285);
    QCOMPARE(w.centre()->x(), 0);
  }

  void theRailSelectsTabsAndTheCentreFollowsThePane() {
    Fixture f;
    const auto first = f.openBash(0);
    const auto second = f.openBash(1);
    WorkspaceWindow w(*f.model, *f.state, {});
    w.resize(1200, 800);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(f.model->workspaces().size(), size_t(2));
    // Before a tab is chosen the conversation column shows.
    // The rail's row of the second workspace selects it and its tab.
    QTRY_VERIFY(w.workspaceRail()->row(f.workspaces[1]) != nullptr);
    QTest::mouseClick(w.workspaceRail()->row(f.workspaces[1]), Qt::LeftButton, {}, QPoint(40, 12));
    QTRY_VERIFY(w.terminalFor(second) != nullptr);
    QCOMPARE(f.model->selectedSurface()->str_upper(), second);
    QCOMPARE(w.currentLayer(), static_cast<QWidget*>(w.terminalFor(second)->parentWidget()));
    QVERIFY(w.showingTerminal());
    auto* view = w.terminalFor(second);
    QTRY_VERIFY_WITH_TIMEOUT(view->renderer()->text().find("velinto-demo$") != std::string::npos, 10000);
    f.model->host().send("echo second-tab\r", second);
    QTRY_VERIFY_WITH_TIMEOUT(view->renderer()->text().find("\nsecond-tab") != std::string::npos, 10000);
    QVERIFY(w.terminalFor(first) == nullptr);  // made only when shown

    f.state->setPane(CenterPane::board);
    QVERIFY(w.currentLayer() != view->parentWidget());
    f.state->setPane(CenterPane::settings);
    QVERIFY(!w.inspector()->isVisible());  // settings hide the inspector
    f.state->setPane(CenterPane::chat);
    QCOMPARE(w.currentLayer(), view->parentWidget());
    f.state->setUserWantsTerminal(false);
    QVERIFY(w.currentLayer() != view->parentWidget());

    // A tab whose child exits leaves the rail and its view goes.
    f.model->host().send("exit\r", second);
    QTRY_VERIFY_WITH_TIMEOUT(w.terminalFor(second) == nullptr, 10000);
    QTRY_COMPARE(f.model->workspaces().size(), size_t(1));
  }

  void screenshotsShowColumnsTerminalBannerAndOverlay() {
    Fixture f;
    f.openBash(0);
    const auto shown = f.openBash(0);
    f.openBash(1);
    WorkspaceWindow w(*f.model, *f.state, {});
    w.setWindowTitle("Velinto");
    w.resize(1240, 820);
    w.move(0, 0);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The tab strip of the first workspace picks the second tab.
    f.model->selectSessionSurface(f.workspaces[0].str_upper(), f.tabs[0]);
    const auto shownId = *base::Uuid::parse(shown);
    QTRY_VERIFY(w.topBar()->tabStrip()->tab(shownId) != nullptr);
    QTest::mouseClick(w.topBar()->tabStrip()->tab(shownId), Qt::LeftButton, {}, QPoint(30, 12));
    QTRY_VERIFY(w.terminalFor(shown) != nullptr);
    auto* view = w.terminalFor(shown);
    QTRY_VERIFY_WITH_TIMEOUT(view->renderer()->text().find("velinto-demo$") != std::string::npos, 10000);
    f.model->host().send("echo 'Hello from Velinto: 你好, 🙂'\r", shown);
    QTRY_VERIFY_WITH_TIMEOUT(view->renderer()->text().find("\nHello from Velinto") != std::string::npos, 10000);
    f.state->setSettingsProblem("The settings file could not be read: unexpected end of input at line 3.");
    w.setActiveProfile(f.profile);
    f.model->setZUziSyncNotice("Synced 2 workspaces (5 tabs) from zuzi.");
    f.state->setNotificationError("Notifications could not be posted: no notification service on the session bus.");
    QTest::qWait(400);
    QImage shot = shoot(w, "velinto-workspace-window.png");
    const velinto::qt::WorkspacePalette palette{.dark = true};
    QVERIFY2(kit::inkPixels(shot, areaOf(w.rail(), &w), palette.color(velinto::qt::Ink::main)) > 300,
             "the rail's workspaces are not drawn");
    QVERIFY2(kit::inkPixels(shot, areaOf(w.inspector(), &w), palette.color(velinto::qt::Ink::raised)) > 100,
             "the inspector is not drawn");
    QPoint origin = view->mapTo(&w, QPoint(0, 0));
    QVERIFY2(kit::inkPixels(shot, QRect(origin.x() + 10, origin.y() + 10, 300, 40), kit::color(kit::Role::terminalBackground)) > 60,
             "the terminal's rows are not drawn");
    QVERIFY2(origin.y() > areaOf(w.centre(), &w).y() + 20, "the banner does not sit above the terminal");

    // The notice's Dismiss clears it from the model.
    QPushButton* dismiss = nullptr;
    for (auto* b : w.centre()->findChildren<QPushButton*>())
      if (b->text() == "Dismiss" && b->parentWidget()->isVisible() &&
          b->parentWidget()->findChild<QLabel*>()->text().startsWith("Synced"))
        dismiss = b;
    QVERIFY(dismiss);
    f.state->setPane(CenterPane::settings);
    QTest::qWait(300);
    QImage overlay = shoot(w, "velinto-workspace-overlay.png");
    QRect centre = areaOf(w.centre(), &w);
    QVERIFY2(kit::inkPixels(overlay, centre, palette.color(velinto::qt::Ink::main)) > 300, "the overlay pane is empty");
    QTest::mouseClick(dismiss, Qt::LeftButton);
    QVERIFY(!f.model->zuziSyncNotice().has_value());
  }

  // A conversation tab: its journal's transcript in the centre column with the composer
  // under it; what is typed stays with its tab across a switch.
  void aConversationTabShowsItsTranscriptAndComposer() {
    Fixture f;
    const std::string session = "01a282ac-6d19-72ea-bba7-8a9a1a8cabd1";
    const auto sessions = f.dir.path() / "agent" / "sessions" / "--work-parser--";
    std::filesystem::create_directories(sessions);
    const auto file = sessions / ("2026-12-17T06-24-27-930Z_" + session + ".jsonl");
    writeConversation(file, session);
    const std::string workspace = f.workspaces[0].str_upper();
    const std::string chat = f.model->host().registerImportedNativeSession({file, session, "/work/parser"},
                                                                          "Fix the CSV parser", workspace,
                                                                          f.profile.agentDir, {}, {});
    const std::string shell = f.openBash(0);
    WorkspaceWindow w(*f.model, *f.state, {});
    w.setActiveProfile(f.profile);
    w.resize(1240, 820);
    w.move(0, 0);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(f.model->selectSessionSurface(workspace, chat));
    auto* pane = w.conversationPane();
    QVERIFY(pane);
    auto* rows = pane->transcript()->rows();
    QTRY_VERIFY_WITH_TIMEOUT(rows->rowCount() >= 4, 20000);
    QCOMPARE(pane->title()->text(), QStringLiteral("Fix the CSV parser"));
    QVERIFY(pane->composerField()->isEnabled());
    QVERIFY(w.currentLayer()->isAncestorOf(pane));

    // A draft typed here survives a visit to the terminal tab.
    pane->composerField()->setFocus();
    QTest::keyClicks(pane->composerField(), "Now handle quoted commas");
    QVERIFY(f.model->selectSessionSurface(workspace, shell));
    QTRY_COMPARE(pane->title()->text(), QString::fromStdString(f.model->displayTitle(*f.model->surface())));
    QVERIFY(pane->composerField()->toPlainText().isEmpty());
    QVERIFY(f.model->selectSessionSurface(workspace, chat));
    QTRY_COMPARE(pane->composerField()->toPlainText(), QStringLiteral("Now handle quoted commas"));
    QTRY_VERIFY_WITH_TIMEOUT(rows->rowCount() >= 4, 20000);
    QTest::qWait(500);
    QImage shot = shoot(w, "velinto-conversation-tab.png");
    const QRect transcript = areaOf(pane->transcript(), &w);
    const QColor ground = velinto::qt::WorkspacePalette{.dark = true}.color(velinto::qt::Ink::main);
    QVERIFY2(kit::inkPixels(shot, transcript, ground) > 2000, "the transcript's rows are not drawn");
    QVERIFY2(kit::inkPixels(shot, areaOf(pane->composerView(), &w), ground) > 100, "the composer is not drawn");
    // The work lanes of the control loop count the workspaces.
    QTRY_VERIFY_WITH_TIMEOUT(w.workLanes().byWorkspace().count(workspace) == 1, 10000);
  }
};

QTEST_MAIN(WorkspaceWindowTest)
#include "workspace_window_qtest.moc"
