// The transcript area as a user sees it: real X11 windows under Xvfb, grabbed to PNGs in
// the build folder (copied to docs/screenshots/). Each test checks what was drawn where.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/conversation/main_timers.hpp"
#include "app/conversation/views/tests/view_fixtures.hpp"
#include "app/conversation/views/indicators.hpp"
#include "app/conversation/views/transcript_area.hpp"
#include "app/conversation/views/transcript_blocks.hpp"
#include <QScrollArea>
#include <QVBoxLayout>
#include <QHBoxLayout>
#include <QPainter>
#include "app/qt/kit.hpp"
#include "app/qt/qt_main_executor.hpp"

using namespace velinto::conversation;
using namespace velinto::conversation::views;
using namespace velinto::conversation::views::testing;
namespace kit = velinto::qt::kit;
using velinto::qt::Ink;

namespace {

const velinto::qt::WorkspacePalette kPalette{.dark = true};
using MainExecutor = ::base::Executor;

QImage shoot(QWidget& window, const QString& name) {
  QImage shot = kit::grabWindow(&window);
  QDir().mkpath(VELINTO_SCREENSHOT_DIR);
  shot.save(QString(VELINTO_SCREENSHOT_DIR) + "/" + name);
  return shot;
}

// Clearly coloured pixels (emoji, not the palette's blue-greys) inside `area`.
int colourPixels(const QImage& image, const QRect& area) {
  int n = 0;
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = image.pixelColor(x, y).toHsv();
      if (c.hsvSaturation() > 120 && c.value() > 120) ++n;
    }
  return n;
}

// Pixels of `area` close to `ink`.
int pixelsNear(const QImage& image, const QRect& area, const QColor& ink) {
  int n = 0;
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green()) + std::abs(c.blue() - ink.blue()) < 40) ++n;
    }
  return n;
}

QRect inWindow(QWidget& window, QWidget* w) { return QRect(w->mapTo(&window, QPoint(0, 0)), w->size()); }

}  // namespace

class ColumnScreenshots : public QObject {
  Q_OBJECT

  std::unique_ptr<MainExecutor> main_;
  std::unique_ptr<MainTimers> timers_;
  std::unique_ptr<ConversationModel> model_;
  std::unique_ptr<TranscriptScroll> scroll_;
  std::unique_ptr<TranscriptArea> area_;

  void show(column::Items items) {
    auto p = std::make_shared<ConversationProjection>(ConversationProjection::Identity{"W", "S", 3}, std::nullopt);
    p->phase.kind = ConversationProjection::Phase::Kind::live;
    p->preparedLiveTranscript = std::move(items);
    model_->projection.set(p);
    area_->publishNow();
  }
  // Lets Markdown parses land and the rows settle.
  void settle() {
    for (int i = 0; i < 8; ++i) {
      QTest::qWait(60);
      QApplication::processEvents();
    }
  }
  ConversationRowsView* view() { return area_->rows(); }

 private Q_SLOTS:
  void initTestCase() { kit::applyAppStyle(*qApp); }
  void init() {
    main_ = velinto::qt::makeQtMainExecutor();
    timers_ = makeMainTimers(*main_);
    model_ = std::make_unique<ConversationModel>(*main_, *timers_);
    scroll_ = std::make_unique<TranscriptScroll>();
    area_ = std::make_unique<TranscriptArea>(kPalette, *model_, *scroll_, std::make_shared<RowSlots>());
    area_->resize(960, 720);
    area_->show();
    QVERIFY(QTest::qWaitForWindowExposed(area_.get()));
    area_->setIdentity("conversation-1");
  }
  void cleanup() {
    area_.reset();
    scroll_.reset();
    model_.reset();
    timers_.reset();
    main_.reset();
  }

  void aLongTranscriptScrolledToTheMiddle() {
    model_->visibleLimit.set(10'000);
    show(itemsOf(mixedRows(10'000)));
    settle();
    QVERIFY(!area_->jumpButton()->isVisible());
    model_->jumpTargetId.set(std::string("row5004"));
    model_->jumpRequests.mutate([](int& n) { ++n; });
    QTRY_VERIFY(!scroll_->following());
    settle();
    const QImage shot = shoot(*area_, "conversation-long-middle.png");
    // The jump button shows exactly while not following, and is drawn.
    QVERIFY(area_->jumpButton()->isVisible());
    const QRect button = inWindow(*area_, area_->jumpButton());
    QVERIFY(pixelsNear(shot, button, kPalette.color(Ink::icon)) > 12);  // the arrow
    QVERIFY(view()->rowWidget("row5004") && view()->rowWidget("row5004")->isVisible());
    // The newest row is far below: not shown.
    const auto ids = view()->shownRowIds();
    QVERIFY(std::find(ids.begin(), ids.end(), "row9999") == ids.end());
  }

  void followingAStreamingReplyWithARunningTool() {
    auto rows = mixedRows(40);
    ConversationItem tools = groupItem("live-tools", 3);
    auto& events = std::get<ConversationItem::ActivityGroup>(tools.role).events;
    std::get<ToolEntry>(events.back()).call.phase = ToolPhase::running;
    std::get<ToolEntry>(events.back()).call.result.reset();
    rows.push_back(tools);
    rows.push_back(replyItem("streaming", "Reading the build files now. The first target compiles the **engine**, then"));
    column::Items items = itemsOf(rows);
    items.liveActivityOnLast = LiveActivityStatus{"kestrum-max", "Running bash\u2026", false};
    items.streamingProseId = "streaming";
    show(items);
    settle();
    const QImage shot = shoot(*area_, "conversation-streaming.png");
    QVERIFY(scroll_->following());
    QVERIFY(!area_->jumpButton()->isVisible());
    // The newest row lies inside the viewport, its text drawn.
    auto* last = view()->rowWidget("streaming");
    QVERIFY(last && last->isVisible());
    const QRect r = inWindow(*area_, last->contentColumn());
    QVERIFY(r.bottom() <= area_->height());
    QVERIFY(kit::inkPixels(shot, r, kPalette.color(Ink::main)) > 300);
  }

  void aReplyInJapaneseChineseKoreanWithEmoji() {
    std::vector<ConversationItem> rows = {
        userItem("u1", "\u3053\u306e\u30d7\u30ed\u30b8\u30a7\u30af\u30c8\u3092\u8aac\u660e\u3057\u3066 \U0001F64F"),
        replyItem("r1",
                  "## \u6982\u8981 \U0001F4DA\n\n\u8fd9\u4e2a\u9879\u76ee\u5305\u542b\u4e09\u4e2a\u90e8\u5206\uff1a"
                  "\u5f15\u64ce\u3001\u5e94\u7528\u548c\u8fd0\u884c\u65f6\u3002\U0001F680\n\n"
                  "- \ud55c\uad6d\uc5b4: \ube4c\ub4dc\uac00 \uc131\uacf5\ud588\uc2b5\ub2c8\ub2e4 \u2705\n"
                  "- \u65e5\u672c\u8a9e: \u30c6\u30b9\u30c8\u306f\u3059\u3079\u3066\u5408\u683c \U0001F389\n"
                  "- Mixed: caf\u00e9 \u00b7 na\u00efve \u00b7 \U0001F468\u200D\U0001F469\u200D\U0001F467 family"),
    };
    show(itemsOf(rows));
    settle();
    const QImage shot = shoot(*area_, "conversation-cjk-emoji.png");
    auto* reply = view()->rowWidget("r1");
    QVERIFY(reply && reply->isVisible());
    const QRect r = inWindow(*area_, reply->contentColumn());
    QVERIFY(kit::inkPixels(shot, r, kPalette.color(Ink::main)) > 1500);
    QVERIFY2(colourPixels(shot, r) > 80, "emoji drawn in colour, not as empty boxes");
    // Nothing cut at the right edge of the text column.
    QVERIFY(r.right() < area_->width());
  }

  void reasonThinkingAndIndicatorsInBothAppearances() {
    for (bool dark : {true, false}) {
      const velinto::qt::WorkspacePalette palette{.dark = dark};
      QWidget canvas;
      canvas.setAutoFillBackground(true);
      QPalette bg = canvas.palette();
      bg.setColor(QPalette::Window, palette.color(Ink::main));
      canvas.setPalette(bg);
      auto* v = new QVBoxLayout(&canvas);
      v->setContentsMargins(40, 30, 40, 30);
      v->setSpacing(18);
      std::string thinking = "**Reading the build**\n\nThe engine target links the store first. ";
      for (int i = 0; i < 12; ++i) thinking += "Then step " + std::to_string(i) + " checks the next library.\n\n";
      thinking += "****Checking the tests**";
      auto* recap = new ThinkingRecapRow(palette, thinking, 61'000, 176);
      recap->setExpanded(true);
      v->addWidget(recap);
      v->addWidget(new ReasonBlock(palette, "The agent stopped: the model endpoint answered 529 (overloaded).", true,
                                   std::string("Open terminal"), {}));
      v->addWidget(new ReasonBlock(palette, "The session is waiting for input in its terminal.", false, std::nullopt, {}));
      auto* row = new QHBoxLayout;
      row->setSpacing(18);
      auto add = [&](QWidget* w, QSize size) {
        w->setFixedSize(size);
        row->addWidget(w);
      };
      add(new SpinnerArc(palette.color(Ink::accentInk), 1.6, 0.25, 1.1), {14, 14});
      add(new SpinnerArc(palette.color(Ink::accentInk), 2, 1, 1.1), {14, 14});
      add(new PulseDot(palette.color(Ink::accent), 8, std::nullopt, {0.35, 1}, {0.8, 1}, 0.8), {8, 8});
      add(new PulseDot(palette.color(Ink::accent), 8, 3.0, {0.5, 1}, {1, 1}, 0.8), {36, 8});
      add(new CorvantisSpinner(palette.color(Ink::accent), palette.color(Ink::warning), palette.color(Ink::positive)),
          {16, 16});
      add(new CorvantisSpinner(palette.color(Ink::accent), palette.color(Ink::warning), palette.color(Ink::positive)),
          {40, 40});
      row->addStretch(1);
      v->addLayout(row);
      v->addStretch(1);
      canvas.resize(760, 560);
      canvas.show();
      QVERIFY(QTest::qWaitForWindowExposed(&canvas));
      settle();
      const QImage shot = shoot(canvas, dark ? "conversation-blocks-dark.png" : "conversation-blocks-light.png");
      QVERIFY(recap->textArea()->isVisible());
      QVERIFY(recap->textArea()->height() <= 176);
      QVERIFY(kit::inkPixels(shot, QRect(recap->mapTo(&canvas, QPoint(0, 0)), recap->size()), palette.color(Ink::main)) > 800);
    }
  }

  void anEmptyConversationWithEarlierHistory() {
    auto p = std::make_shared<ConversationProjection>(ConversationProjection::Identity{"W", "S", 3}, std::nullopt);
    p->phase.kind = ConversationProjection::Phase::Kind::live;
    p->historyBefore = "e1000";
    model_->historyNotice.set(std::string("Older messages are on another branch."));
    model_->projection.set(p);
    area_->publishNow();
    settle();
    const QImage shot = shoot(*area_, "conversation-empty-history.png");
    auto* button = view()->topControl()->findChild<QPushButton*>("loadEarlier");
    QVERIFY(button && button->isVisible());
    QVERIFY(kit::inkPixels(shot, inWindow(*area_, button), kPalette.color(Ink::main)) > 200);
    auto* message = view()->topControl()->findChild<QLabel*>("historyMessage");
    QVERIFY(message && message->isVisible());
  }
};

QTEST_MAIN(ColumnScreenshots)
#include "column_screenshot_qtest.moc"
