#include "app/conversation/views/transcript_area.hpp"

#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace velinto::conversation::views {

using qt::Ink;

namespace {

constexpr int kSecondPassMs = 35;
const char* const kJumpText = "Jump to the newest message";

// The round "arrow.down" button in the bottom trailing corner.
class JumpButton : public QToolButton {
 public:
  JumpButton(const qt::WorkspacePalette& palette, QWidget* parent) : QToolButton(parent), palette_(palette) {
    setFixedSize(30, 30);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QString::fromUtf8(kJumpText));
    setAccessibleName(QString::fromUtf8(kJumpText));
    setObjectName(QStringLiteral("jumpToNewest"));
    setFocusPolicy(Qt::TabFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(palette_.color(Ink::raised));
    p.setPen(QPen(palette_.color(Ink::fieldLine), 1));
    p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    QPen pen(palette_.color(Ink::icon), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    const QPointF c = QRectF(rect()).center();
    p.drawLine(QPointF(c.x(), c.y() - 6), QPointF(c.x(), c.y() + 5.5));
    p.drawPolyline(QPolygonF({QPointF(c.x() - 4.5, c.y() + 1), QPointF(c.x(), c.y() + 5.5), QPointF(c.x() + 4.5, c.y() + 1)}));
  }

 private:
  qt::WorkspacePalette palette_;
};

}  // namespace

TranscriptArea::TranscriptArea(const qt::WorkspacePalette& palette, ConversationModel& model,
                               TranscriptScroll& scroll, std::shared_ptr<RowSlots> slots, QWidget* parent)
    : QWidget(parent), palette_(palette), model_(model), scroll_(scroll) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);

  topBarBox_ = new QWidget(this);
  topBarBox_->setAutoFillBackground(true);
  QPalette bg = topBarBox_->palette();
  bg.setColor(QPalette::Window, palette_.color(Ink::main));
  topBarBox_->setPalette(bg);
  auto* barLayout = new QVBoxLayout(topBarBox_);
  barLayout->setContentsMargins(0, 5, 0, 5);
  topBar_ = new QPushButton(QString::fromUtf8(kJumpText), topBarBox_);
  topBar_->setObjectName(QStringLiteral("jumpToNewestBar"));
  topBar_->setFont(palette_.font(13));
  topBar_->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3;"
                                        " border-radius: 5px; padding: 4px 8px; min-height: 18px; }")
                             .arg(palette_.color(Ink::panelTitle).name(), palette_.color(Ink::raised).name(),
                                  palette_.color(Ink::fieldLine).name()));
  barLayout->addWidget(topBar_, 0, Qt::AlignHCenter);
  topBarBox_->hide();
  v->addWidget(topBarBox_);

  rows_ = new ConversationRowsView(palette_, std::move(slots), this);
  v->addWidget(rows_, 1);
  jump_ = new JumpButton(palette_, this);
  jump_->hide();

  publishTimer_ = new QTimer(this);
  publishTimer_->setSingleShot(true);
  publishTimer_->setInterval(0);
  connect(publishTimer_, &QTimer::timeout, this, &TranscriptArea::publishNow);

  connect(jump_, &QToolButton::clicked, this, [this] { scroll_.jump(); });
  connect(topBar_, &QPushButton::clicked, this, [this] { scroll_.jump(); });
  connect(rows_, &ConversationRowsView::endPressed, this, [this] { scroll_.jump(); });
  connect(rows_, &ConversationRowsView::metricsChanged, this,
          [this](TranscriptMetrics before, TranscriptMetrics after) { scroll_.observe(before, after); });
  connect(rows_, &ConversationRowsView::scrollPhaseChanged, this, [this](ScrollPhase from, ScrollPhase to) {
    scroll_.scrollPhaseChanged(from, to);
    if (to == ScrollPhase::interacting) model_.scrollInteraction.mutate([](int& n) { ++n; });
  });
  connect(rows_, &ConversationRowsView::loadEarlierClicked, this, &TranscriptArea::loadEarlier);
  connect(rows_, &ConversationRowsView::showEarlierClicked, this, &TranscriptArea::showEarlier);

  modelSub_ = model_.changed().subscribe([this](ModelField f) { modelChanged(f); });
  scrollSub_ = scroll_.changed().subscribe([this](TranscriptScroll::Field f) { scrollChanged(f); });
  following_ = scroll_.following();
  rows_->setStickToBottom(following_ && !scroll_.userScrolling());
  publishNow();
}

TranscriptArea::~TranscriptArea() { *alive_ = false; }

void TranscriptArea::setIdentity(const std::string& identity) { scroll_.identify(identity); }

void TranscriptArea::setEnvironment(const RowEnvironment& env) {
  env_ = env;
  schedulePublish();
}

column::Items TranscriptArea::items() const {
  const auto& projection = model_.projection();
  return projection ? projection->preparedLiveTranscript : column::Items{};
}

column::HistoryState TranscriptArea::history() const {
  column::HistoryState h;
  const auto& projection = model_.projection();
  h.hasEarlier = projection && projection->historyBefore.has_value();
  h.canLoadEarlier = true;
  h.loadingEarlier = model_.loadingEarlier();
  h.error = model_.historyError();
  h.notice = model_.historyNotice();
  return h;
}

void TranscriptArea::modelChanged(ModelField field) {
  switch (field) {
    case ModelField::projection:
    case ModelField::loadingEarlier:
    case ModelField::historyError:
    case ModelField::historyNotice:
    case ModelField::visibleLimit:
    case ModelField::highlightedTurnId:
      schedulePublish();
      break;
    case ModelField::jumpTargetId:
      if (window_.ensure(model_.jumpTargetId(), items()) && window_.visibleLimit() > model_.visibleLimit())
        model_.visibleLimit.set(window_.visibleLimit());
      schedulePublish();
      break;
    case ModelField::historyRevision:
      restoreHistory();
      break;
    case ModelField::jumpRequests:
      jumpToTarget();
      break;
    default:
      break;
  }
}

void TranscriptArea::scrollChanged(TranscriptScroll::Field field) {
  switch (field) {
    case TranscriptScroll::Field::following:
      if (scroll_.following() != following_) {
        following_ = scroll_.following();
        window_.followsTailChanged(following_, items(), history());
      }
      [[fallthrough]];
    case TranscriptScroll::Field::userScrolling:
      rows_->setStickToBottom(scroll_.following() && !scroll_.userScrolling());
      syncControls();
      break;
    case TranscriptScroll::Field::requests:
      if (scroll_.following() && !scroll_.userScrolling()) {
        rows_->setStickToBottom(true);
        rows_->scrollToBottom();
      }
      break;
    default:
      break;
  }
}

void TranscriptArea::schedulePublish() {
  if (!publishTimer_->isActive()) publishTimer_->start();
}

void TranscriptArea::publishNow() {
  publishTimer_->stop();
  ++publications_;
  window_.setVisibleLimit(model_.visibleLimit());
  RowsPublication pub;
  pub.items = items();
  const column::HistoryState h = history();
  const column::Window w = window_.window(pub.items, h);
  pub.first = w.hidden;
  pub.top = w.top;
  pub.live.highlightedId = model_.highlightedTurnId();
  pub.live.liveActivityForLastTurn = pub.items.liveActivityOnLast;
  pub.live.streamingAssistantRowId = pub.items.streamingProseId;
  pub.env = env_;
  rows_->publish(std::move(pub));
  syncControls();
}

void TranscriptArea::syncControls() {
  const auto& projection = model_.projection();
  const bool away = !scroll_.following();
  jump_->setVisible(away);
  if (away) {
    jump_->raise();
    placeJumpButton();
  }
  const bool bar = away && projection && projection->historyBefore &&
                   projection->phase.kind == ConversationProjection::Phase::Kind::live;
  topBarBox_->setVisible(bar);
}

void TranscriptArea::placeJumpButton() {
  const int trailing = width() <= 760 ? 16 : 20;
  const QRect area = rows_->geometry();
  jump_->move(area.right() + 1 - trailing - jump_->width(), area.bottom() + 1 - 10 - jump_->height());
}

void TranscriptArea::resizeEvent(QResizeEvent*) {
  const int w = width();
  rows_->setInsets(w <= 760 ? 14 : (w <= 1100 ? 16 : 20), w <= 760 ? 36 : 48, w <= 760 ? 48 : 72);
  placeJumpButton();
}

void TranscriptArea::loadEarlier() {
  window_.setVisibleLimit(model_.visibleLimit());
  window_.loadEarlierPressed();
  model_.visibleLimit.set(window_.visibleLimit());
  model_.loadEarlier(true, std::nullopt, std::nullopt);
}

void TranscriptArea::showEarlier() {
  window_.setVisibleLimit(model_.visibleLimit());
  window_.showEarlierPressed(items(), history());
  model_.visibleLimit.set(window_.visibleLimit());
}

void TranscriptArea::restoreHistory() {
  const auto& anchor = model_.historyAnchor();
  if (!anchor || model_.historyAnchorInteraction() != model_.scrollInteraction()) return;
  std::string target = *anchor;
  if (const auto& projection = model_.projection()) {
    for (const auto& row : projection->displayTurns()) {
      if (row.id == *anchor) break;
      if (std::find(row.foldedIds.begin(), row.foldedIds.end(), *anchor) != row.foldedIds.end()) {
        target = row.id;
        break;
      }
    }
  }
  scrollTwice(target, model_.historyAnchorIsJump());
}

void TranscriptArea::jumpToTarget() {
  const auto& target = model_.jumpTargetId();
  if (!target) return;
  scroll_.following.set(false);
  scrollTwice(*target, true);
}

void TranscriptArea::scrollTwice(std::string id, bool centred) {
  const long interaction = scroll_.interactionRevision();
  const int jumps = model_.jumpRequests();
  const std::optional<std::string> session = model_.sessionId();
  auto current = [this, interaction, jumps, session] {
    return scroll_.interactionRevision() == interaction && model_.jumpRequests() == jumps &&
           model_.sessionId() == session;
  };
  auto pass = [this, id, centred, current](bool first) {
    if (!current()) return false;
    if (first) scroll_.following.set(false);
    publishNow();  // the rows the target needs are in the window before the scroll
    rows_->scrollToRow(id, centred);
    return true;
  };
  std::weak_ptr<bool> alive = alive_;
  QTimer::singleShot(0, this, [alive, pass] {
    if (alive.expired() || !pass(true)) return;
    QTimer::singleShot(kSecondPassMs, [alive, pass] {
      if (!alive.expired()) pass(false);
    });
  });
}

}  // namespace velinto::conversation::views
