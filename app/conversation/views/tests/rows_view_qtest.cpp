// The transcript area on Qt's offscreen platform: a real ConversationModel (its projection
// set directly, or restored from a real journal) drawn through the virtualised rows list.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>
#include <filesystem>
#include <fstream>

#include "app/conversation/main_timers.hpp"
#include "app/conversation/views/tests/view_fixtures.hpp"
#include "app/conversation/views/transcript_area.hpp"
#include "app/qt/qt_main_executor.hpp"
#include "base/tests/test_support.hpp"

using namespace velinto::conversation;
using namespace velinto::conversation::views;
using namespace velinto::conversation::views::testing;
namespace fs = std::filesystem;

namespace {

const velinto::qt::WorkspacePalette kPalette{.dark = true};

std::shared_ptr<ConversationProjection> projectionOf(column::Items items) {
  auto p = std::make_shared<ConversationProjection>(ConversationProjection::Identity{"W", "S", 3}, std::nullopt);
  p->phase.kind = ConversationProjection::Phase::Kind::live;
  p->preparedLiveTranscript = std::move(items);
  return p;
}

void wheel(QWidget* target, int dy) {
  const QPointF at(target->width() / 2.0, target->height() / 2.0);
  QWheelEvent event(at, target->mapToGlobal(at), QPoint(0, dy), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(target, &event);
}

using MainExecutor = ::base::Executor;

}  // namespace

class RowsViewTest : public QObject {
  Q_OBJECT

  std::unique_ptr<MainExecutor> main_;
  std::unique_ptr<MainTimers> timers_;
  std::unique_ptr<ConversationModel> model_;
  std::unique_ptr<TranscriptScroll> scroll_;
  std::unique_ptr<TranscriptArea> area_;
  std::vector<ConversationItem> rows_;

  void show(std::vector<ConversationItem> rows) {
    rows_ = std::move(rows);
    model_->projection.set(projectionOf(itemsOf(rows_)));
    area_->publishNow();
    QApplication::processEvents();
  }
  void setLast(const std::string& text) {
    auto p = projectionOf(itemsOf(rows_));
    p->preparedLiveTranscript.mergedLast = replyItem(rows_.back().id, text);
    p->preparedLiveTranscript.streamingProseId = rows_.back().id;
    model_->projection.set(p);
    area_->publishNow();
  }
  ConversationRowsView* view() { return area_->rows(); }
  bool newestShown() {
    auto ids = view()->shownRowIds();
    return !ids.empty() && ids.back() == rows_.back().id &&
           view()->rowWidget(ids.back())->geometry().bottom() <= view()->viewport()->height();
  }

 private Q_SLOTS:
  void init() {
    main_ = velinto::qt::makeQtMainExecutor();
    timers_ = makeMainTimers(*main_);
    model_ = std::make_unique<ConversationModel>(*main_, *timers_);
    scroll_ = std::make_unique<TranscriptScroll>();
    area_ = std::make_unique<TranscriptArea>(kPalette, *model_, *scroll_, std::make_shared<RowSlots>());
    area_->resize(900, 700);
    area_->show();
    area_->setIdentity("conversation-1");
    QApplication::processEvents();
  }
  void cleanup() {
    area_.reset();
    scroll_.reset();
    model_.reset();
    timers_.reset();
    main_.reset();
  }

  void followingKeepsTheNewestRowInViewWithFewWidgets() {
    model_->visibleLimit.set(10'000);
    show(mixedRows(10'000));
    QVERIFY(newestShown());
    QVERIFY(!area_->jumpButton()->isVisible());
    QCOMPARE(view()->rowCount(), std::size_t(10'000));
    // Only rows near the viewport were built and measured.
    QVERIFY2(view()->builtRows() < 60, qPrintable(QString::number(view()->builtRows())));
    QVERIFY2(view()->measuredRows() < 120, qPrintable(QString::number(view()->measuredRows())));
  }

  void aStreamingReplyLaysOutOnlyTheRowsNearTheViewport() {
    model_->visibleLimit.set(10'000);
    show(mixedRows(10'000));
    std::string text = "Streaming";
    long worst = 0;
    for (int i = 0; i < 50; ++i) {
      text += " more words of the reply, delta " + std::to_string(i) + ".";
      const long before = view()->measuredRows();
      setLast(text);
      worst = std::max(worst, view()->measuredRows() - before);
      QVERIFY(newestShown());
    }
    QVERIFY2(worst <= 8, qPrintable(QString::number(worst)));
  }

  void scrollingUpLetsGoAndNewRowsDoNotMoveTheReader() {
    model_->visibleLimit.set(200);
    show(mixedRows(200));
    for (int i = 0; i < 6; ++i) wheel(view()->viewport(), 120);
    QApplication::processEvents();
    QVERIFY(!scroll_->following());
    QVERIFY(area_->jumpButton()->isVisible());
    const auto ids = view()->shownRowIds();
    QVERIFY(!ids.empty());
    const std::string first = ids.front();
    const int y = view()->rowWidget(first)->y();

    auto more = rows_;
    for (int i = 200; i < 230; ++i) more.push_back(mixedItem(i));
    show(more);
    QCOMPARE(view()->shownRowIds().front(), first);
    QCOMPARE(view()->rowWidget(first)->y(), y);
    QVERIFY(!newestShown());

    QTest::keyClick(view(), Qt::Key_End);
    QApplication::processEvents();
    QVERIFY(scroll_->following());
    QVERIFY(!area_->jumpButton()->isVisible());
    QVERIFY(newestShown());
  }

  void olderHistoryArrivingAboveKeepsTheFirstVisibleRowInPlace() {
    std::vector<ConversationItem> recent;
    for (int i = 1000; i < 1200; ++i) recent.push_back(mixedItem(i));
    model_->visibleLimit.set(200);
    show(recent);
    for (int i = 0; i < 4; ++i) wheel(view()->viewport(), 120);
    QApplication::processEvents();
    QTRY_VERIFY(!scroll_->userScrolling());
    const std::string first = view()->shownRowIds().front();
    const int y = view()->rowWidget(first)->y();

    std::vector<ConversationItem> all;
    for (int i = 900; i < 1000; ++i) all.push_back(mixedItem(i));
    all.insert(all.end(), recent.begin(), recent.end());
    model_->visibleLimit.set(300);
    show(all);
    QCOMPARE(view()->shownRowIds().front(), first);
    QCOMPARE(view()->rowWidget(first)->y(), y);
  }

  void pageKeysHomeAndTheJumpButton() {
    model_->visibleLimit.set(300);
    show(mixedRows(300));
    QTest::keyClick(view(), Qt::Key_PageUp);
    QApplication::processEvents();
    QVERIFY(!scroll_->following());
    QTRY_VERIFY(!scroll_->userScrolling());
    QTest::keyClick(view(), Qt::Key_Home);
    QTRY_VERIFY(!scroll_->userScrolling());
    QCOMPARE(view()->verticalScrollBar()->value(), 0);
    QCOMPARE(view()->shownRowIds().front(), std::string("row0"));
    QTest::keyClick(view(), Qt::Key_PageDown);
    QTRY_VERIFY(!scroll_->userScrolling());
    QVERIFY(view()->verticalScrollBar()->value() > 0);
    QTest::mouseClick(area_->jumpButton(), Qt::LeftButton);
    QApplication::processEvents();
    QVERIFY(scroll_->following());
    QVERIFY(newestShown());
  }

  void aJumpRequestCentresItsRowAndStopsFollowing() {
    model_->visibleLimit.set(30);
    show(mixedRows(5000));
    model_->jumpTargetId.set(std::string("row2500"));
    model_->jumpRequests.mutate([](int& n) { ++n; });
    QTRY_VERIFY(view()->rowWidget("row2500") && view()->rowWidget("row2500")->isVisible());
    QVERIFY(!scroll_->following());
    QVERIFY(model_->visibleLimit() >= 5000 - 2500 + 200);  // the window reaches 200 rows before it
    QTest::qWait(60);  // the second pass
    const QRect r = view()->rowWidget("row2500")->geometry();
    QVERIFY(r.intersects(view()->viewport()->rect()));
    QVERIFY(area_->jumpButton()->isVisible());
  }

  void controlsAboveTheRows() {
    model_->visibleLimit.set(30);
    show(mixedRows(75));
    auto* button = view()->topControl()->findChild<QPushButton*>("showEarlier");
    QVERIFY(button);
    QCOMPARE(button->findChild<QLabel*>()->text(), QStringLiteral("Show 30 earlier messages"));
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_COMPARE(model_->visibleLimit(), 60);
    QTRY_COMPARE(view()->rowCount(), std::size_t(60));
  }

  void aJournalRestoredByTheModelShowsItsTail() {
    ::base::testing::ScopedTempDir dir{"column-journal"};
    const fs::path sessions = dir.path() / "agent" / "sessions" / "--work--";
    fs::create_directories(sessions);
    const std::string session = "01a282ac-6d19-72ea-bba7-8a9a1a8cabd1";
    const fs::path file = sessions / ("2026-12-17T06-24-27-930Z_" + session + ".jsonl");
    writeJournal(file, session, 40);
    model_->setTimeScaleForTesting(0.05);
    ConversationModel::LoadRequest request;
    request.workspace = *::base::Uuid::parse("aaaaaaaa-1111-4222-8333-444444444444");
    request.surface = *::base::Uuid::parse("0f6a2c3d-1b2e-4c5d-8e9f-a0b1c2d3e4f5");
    request.profile.id = *::base::Uuid::parse("99999999-2222-4333-8444-555555555555");
    request.profile.name = "Personal";
    request.profileEpoch = 1;
    request.agentDir = (dir.path() / "agent").string();
    request.nativeSessionId = session;
    request.nativeSessionFile = file.string();
    bool finished = false;
    model_->load(request, std::make_shared<ModelTask>(), [&] { finished = true; });
    QTRY_VERIFY_WITH_TIMEOUT(finished, 20000);
    QTRY_VERIFY(view()->rowCount() > 0);
    const auto ids = view()->shownRowIds();
    QVERIFY(!ids.empty());
    auto* last = view()->rowWidget(ids.back());
    QVERIFY(last);
    QCOMPARE(last->layoutState().body, column::RowLayout::Body::assistant);
    QVERIFY(last->geometry().bottom() <= view()->viewport()->height());
    QVERIFY(scroll_->following());
  }
};

QTEST_MAIN(RowsViewTest)
#include "rows_view_qtest.moc"
