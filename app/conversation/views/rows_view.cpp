#include "app/conversation/views/rows_view.hpp"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <algorithm>

namespace velinto::conversation::views {

using qt::Ink;

namespace {

constexpr int kOverscan = 240;      // pixels laid out above and below the viewport
constexpr std::size_t kSpareRows = 48;
constexpr int kRelayoutPasses = 4;  // measurement corrects estimates; a few passes settle

QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

QString smallButtonStyle(const qt::WorkspacePalette& palette) {
  return QStringLiteral(
             "QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 5px;"
             " padding: 4px 8px; min-height: 18px; font-size: 13px; }"
             "QPushButton:disabled { color: %1; }")
      .arg(palette.color(Ink::panelTitle).name(), palette.color(Ink::raised).name(),
           palette.color(Ink::fieldLine).name());
}

// A small turning arc: the list's "loading earlier" indicator.
class MiniSpinner : public QWidget {
 public:
  explicit MiniSpinner(QColor color) : color_(color) {
    setFixedSize(12, 12);
    turn_ = new QVariantAnimation(this);
    turn_->setStartValue(0.0);
    turn_->setEndValue(360.0);
    turn_->setDuration(900);
    turn_->setLoopCount(-1);
    connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      angle_ = v.toDouble();
      update();
    });
    turn_->start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color_, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), static_cast<int>(-angle_ * 16), 270 * 16);
  }

 private:
  QColor color_;
  double angle_ = 0;
  QVariantAnimation* turn_;
};

}  // namespace

// The controls above the rows: "Load earlier messages" with the last load's message, or
// "Show N earlier messages".
class TopControlView : public QWidget {
 public:
  TopControlView(const qt::WorkspacePalette& palette, QWidget* parent) : QWidget(parent), palette_(palette) {}

  void set(const column::TopControl& top, std::function<void()> onClick) {
    if (top == state_ && built_) return;
    state_ = top;
    built_ = true;
    delete layout();
    for (QObject* c : children())
      if (auto* w = qobject_cast<QWidget*>(c)) delete w;
    if (top.kind == column::TopControl::Kind::none) {
      hide();
      return;
    }
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* button = new QPushButton(this);
    button->setObjectName(top.kind == column::TopControl::Kind::loadEarlier ? QStringLiteral("loadEarlier")
                                                                             : QStringLiteral("showEarlier"));
    button->setStyleSheet(smallButtonStyle(palette_));
    button->setFont(palette_.font(13));
    button->setCursor(Qt::PointingHandCursor);
    auto* inner = new QHBoxLayout(button);
    inner->setContentsMargins(8, 4, 8, 4);
    inner->setSpacing(7);
    inner->addStretch(1);
    if (top.spinner) inner->addWidget(new MiniSpinner(palette_.color(Ink::accentInk)));
    auto* label = new QLabel(q(top.label), button);
    label->setFont(palette_.font(13));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(palette_.color(Ink::panelTitle).name()));
    inner->addWidget(label);
    inner->addStretch(1);
    button->setMinimumSize(label->sizeHint().width() + (top.spinner ? 19 : 0) + 24, 28);
    button->setEnabled(top.enabled);
    if (!top.enabled) {
      auto* dim = new QGraphicsOpacityEffect(button);
      dim->setOpacity(0.7);
      button->setGraphicsEffect(dim);
    }
    button->setAccessibleName(q(top.kind == column::TopControl::Kind::loadEarlier ? top.accessibility : top.label));
    if (top.kind == column::TopControl::Kind::showEarlier) button->setAccessibleDescription(q(top.accessibility));
    QObject::connect(button, &QPushButton::clicked, this, [onClick] { onClick(); });
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(button);
    row->addStretch(1);
    v->addLayout(row);
    v->addSpacing(20);
    if (top.message) {
      auto* message = new QLabel(q(*top.message), this);
      message->setObjectName(QStringLiteral("historyMessage"));
      message->setWordWrap(true);
      message->setTextFormat(Qt::PlainText);
      message->setTextInteractionFlags(Qt::TextSelectableByMouse);
      message->setFont(palette_.font(13));
      message->setStyleSheet(QStringLiteral("color: %1;").arg(
          palette_.color(top.messageIsError ? Ink::error : Ink::panelDetail).name()));
      v->addWidget(message);
      v->addSpacing(12);
    }
    show();
  }
  const column::TopControl& state() const { return state_; }

 private:
  qt::WorkspacePalette palette_;
  column::TopControl state_;
  bool built_ = false;
};

ConversationRowsView::ConversationRowsView(const qt::WorkspacePalette& palette, std::shared_ptr<RowSlots> slots,
                                           QWidget* parent)
    : QAbstractScrollArea(parent), palette_(palette), slots_(std::move(slots)) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFocusPolicy(Qt::StrongFocus);
  QPalette p = viewport()->palette();
  p.setColor(QPalette::Window, palette_.color(Ink::main));
  p.setColor(QPalette::Base, palette_.color(Ink::main));
  viewport()->setPalette(p);
  viewport()->setBackgroundRole(QPalette::Window);
  viewport()->setAutoFillBackground(true);
  top_ = new TopControlView(palette_, viewport());
  top_->hide();

  idleTimer_ = new QTimer(this);
  idleTimer_->setSingleShot(true);
  idleTimer_->setInterval(180);
  connect(idleTimer_, &QTimer::timeout, this, [this] { setPhase(ScrollPhase::idle); });
  relayoutTimer_ = new QTimer(this);
  relayoutTimer_->setSingleShot(true);
  relayoutTimer_->setInterval(0);
  connect(relayoutTimer_, &QTimer::timeout, this, [this] { relayout(); });

  auto* bar = verticalScrollBar();
  bar->setSingleStep(40);
  connect(bar, &QScrollBar::valueChanged, this, [this](int value) {
    if (programmatic_) return;
    pos_ = value;
    recordAnchor();
    relayout();
  });
  connect(bar, &QScrollBar::sliderPressed, this, [this] { setPhase(ScrollPhase::interacting); });
  connect(bar, &QScrollBar::sliderReleased, this, [this] { setPhase(ScrollPhase::idle); });
}

ConversationRowsView::~ConversationRowsView() = default;

// ---- geometry ----

int ConversationRowsView::contentWidth() const {
  return std::max(120, std::min(viewport()->width() - 2 * side_, maxMeasure_));
}
std::int64_t ConversationRowsView::rowsTop() const { return topPad_ + topHeight_; }
std::int64_t ConversationRowsView::rowTop(std::size_t abs) const {
  return rowsTop() + heights_.offsetOf(abs - origin_) - heights_.offsetOf(first_ - origin_);
}
std::int64_t ConversationRowsView::contentHeight() const { return rowTop(end_) + bottomPad_; }
std::int64_t ConversationRowsView::maxPos() const {
  return std::max<std::int64_t>(0, contentHeight() - viewport()->height());
}

int ConversationRowsView::estimate(const ConversationItem& item) const {
  // A message's lines at about 8 pixels a character, 24 pixels a line, plus the row's
  // padding; roll-ups and dividers are one line.
  std::size_t chars = 0, breaks = 0;
  const std::string* text = nullptr;
  if (auto* u = std::get_if<ConversationItem::User>(&item.role)) text = &u->text;
  else if (auto* a = std::get_if<ConversationItem::Assistant>(&item.role)) text = &a->text;
  else if (auto* n = std::get_if<ConversationItem::Notice>(&item.role)) text = &n->text;
  else if (std::holds_alternative<ConversationItem::ActivityGroup>(item.role)) return 44;
  else if (std::holds_alternative<SprintBoundary>(item.role)) return 60;
  if (text) {
    chars = std::min<std::size_t>(text->size(), 200'000);
    breaks = static_cast<std::size_t>(std::count(text->begin(), text->begin() + static_cast<std::ptrdiff_t>(chars), '\n'));
  }
  const std::size_t perLine = static_cast<std::size_t>(std::max(20, (contentWidth() - 40) / 8));
  const std::size_t lines = std::max<std::size_t>(1, chars / perLine + breaks + 1);
  const bool isUser = std::holds_alternative<ConversationItem::User>(item.role);
  return static_cast<int>(std::min<std::size_t>(lines * 24, 200'000)) + 48 + (isUser ? 28 : 0);
}

// ---- publication ----

void ConversationRowsView::publish(RowsPublication publication) {
  const std::size_t n = publication.items.turnCount();
  const std::size_t first = std::min(publication.first, n);
  const bool hadRows = !rows_.empty();
  const std::size_t oldTail = tailFrom_;
  pub_ = std::move(publication);
  const std::size_t committed = pub_.items.committed ? pub_.items.committed->size() : 0;
  const std::size_t newTail = pub_.items.mergedLast && committed ? committed - 1 : committed;

  // Same rows as before up to the old tail (checked at the window's first row and the last
  // row before the old tail), so only the tail changed and rows were added after it.
  auto sameAt = [&](std::size_t abs) {
    return abs >= origin_ && abs - origin_ < rows_.size() && abs < n && rows_[abs - origin_].id == item(abs).id;
  };
  const std::size_t stable = std::min({oldTail, newTail, n});
  const bool appendOnly = hadRows && first >= origin_ && (first >= stable || sameAt(first)) &&
                          (stable == 0 || stable <= first || sameAt(stable - 1));
  if (!appendOnly) {
    first_ = first;
    end_ = n;
    rebuildIndex();
  } else {
    first_ = first;
    refreshTail(std::max(first, stable >= 4 ? stable - 4 : 0));  // a regroup may reach back a little
  }
  tailFrom_ = newTail;

  // Run times only for the rows that have widgets now; others are added as they appear.
  runs_.clear();
  runsFrom_ = runsTo_ = 0;
  std::size_t lo = end_, hi = first_;
  for (const auto& [id, w] : live_)
    if (auto it = indexOf_.find(id); it != indexOf_.end() && it->second >= first_ && it->second < end_) {
      lo = std::min(lo, it->second);
      hi = std::max(hi, it->second + 1);
    }
  if (lo < hi) ensureRuns(lo), ensureRuns(hi - 1);
  else if (end_ > first_) ensureRuns(end_ - 1);
  updateTopControl();
  // Rows that have widgets pick up their new items and facts.
  for (auto& [id, w] : live_) {
    auto it = indexOf_.find(id);
    if (it != indexOf_.end() && it->second >= first_ && it->second < end_ && item(it->second).id == id &&
        syncWidget(w, it->second))
      rows_[it->second - origin_].measuredWidth = -1;
  }
  relayout();
}

void ConversationRowsView::rebuildIndex() {
  heights_.clear();
  rows_.clear();
  indexOf_.clear();
  origin_ = first_;
  const int width = contentWidth();
  for (std::size_t abs = first_; abs < end_; ++abs) {
    const ConversationItem& it = item(abs);
    Row row{it.id, -1};
    int h;
    if (auto m = measuredById_.find(it.id); m != measuredById_.end()) {
      h = m->second.height;
      if (m->second.width == width && abs < tailFrom_) row.measuredWidth = width;
    } else {
      h = estimate(it);
    }
    heights_.push(h);
    indexOf_[it.id] = abs;
    rows_.push_back(std::move(row));
  }
}

void ConversationRowsView::refreshTail(std::size_t from) {
  const std::size_t n = pub_.items.turnCount();
  // Drop rows past the new end, then rewrite the changed tail and add the new rows.
  while (origin_ + rows_.size() > n) {
    indexOf_.erase(rows_.back().id);
    rows_.pop_back();
    heights_.pop();
  }
  for (std::size_t abs = std::max(from, origin_); abs < n; ++abs) {
    const ConversationItem& it = item(abs);
    const std::size_t local = abs - origin_;
    if (local < rows_.size()) {
      if (rows_[local].id != it.id) {
        indexOf_.erase(rows_[local].id);
        rows_[local] = Row{it.id, -1};
        heights_.set(local, estimate(it));
      } else if (!live_.count(it.id)) {
        rows_[local].measuredWidth = -1;  // changed off screen: measured again when shown
      }
    } else {
      rows_.push_back(Row{it.id, -1});
      auto m = measuredById_.find(it.id);
      heights_.push(m != measuredById_.end() ? m->second.height : estimate(it));
    }
    indexOf_[it.id] = abs;
  }
  end_ = n;
}

void ConversationRowsView::updateTopControl() {
  top_->set(pub_.top, [this, kind = pub_.top.kind] {
    if (kind == column::TopControl::Kind::loadEarlier) Q_EMIT loadEarlierClicked();
    else Q_EMIT showEarlierClicked();
  });
}

// ---- position ----

void ConversationRowsView::recordAnchor() {
  if (stick_ || end_ <= first_) {
    anchorId_.reset();
    return;
  }
  const std::int64_t y = pos_ - rowsTop();
  if (y < 0) {
    anchorId_.reset();  // inside the top controls: keep the plain offset
    anchorOffset_ = pos_;
    return;
  }
  const std::size_t local = heights_.indexAt(y + heights_.offsetOf(first_ - origin_));
  const std::size_t abs = std::min(origin_ + local, end_ - 1);
  anchorId_ = rows_[abs - origin_].id;
  anchorOffset_ = pos_ - rowTop(abs);
}

void ConversationRowsView::restoreAnchor() {
  if (stick_) {
    pos_ = maxPos();
    return;
  }
  if (anchorId_) {
    auto it = indexOf_.find(*anchorId_);
    if (it != indexOf_.end() && it->second >= first_ && it->second < end_) pos_ = rowTop(it->second) + anchorOffset_;
  } else {
    pos_ = anchorOffset_;
  }
  pos_ = std::clamp<std::int64_t>(pos_, 0, maxPos());
}

void ConversationRowsView::setStickToBottom(bool stick) {
  if (stick == stick_) return;
  stick_ = stick;
  if (!stick) recordAnchor();
  scheduleRelayout();
}

void ConversationRowsView::scrollToBottom() {
  pos_ = maxPos();
  recordAnchor();
  relayout();
}

void ConversationRowsView::scrollBy(std::int64_t dy) {
  pos_ = std::clamp<std::int64_t>(pos_ + dy, 0, maxPos());
  recordAnchor();
  relayout();
}

bool ConversationRowsView::scrollToRow(const std::string& id, bool centred) {
  std::optional<std::size_t> found;
  if (auto it = indexOf_.find(id); it != indexOf_.end() && it->second >= first_ && it->second < end_) found = it->second;
  for (std::size_t abs = first_; !found && abs < end_; ++abs) {
    const auto& folded = item(abs).foldedIds;
    if (std::find(folded.begin(), folded.end(), id) != folded.end()) found = abs;
  }
  if (!found) return false;
  // Measure the target first, so centring uses its real height.
  ConversationRowWidget* w = widgetFor(*found);
  const int h = measure(w);
  heights_.set(*found - origin_, h);
  rows_[*found - origin_].measuredWidth = contentWidth();
  std::int64_t y = rowTop(*found);
  if (centred) y -= (viewport()->height() - h) / 2;
  pos_ = std::clamp<std::int64_t>(y, 0, maxPos());
  recordAnchor();
  relayout();
  return true;
}

void ConversationRowsView::setInsets(int side, int top, int bottom) {
  if (side == side_ && top == topPad_ && bottom == bottomPad_) return;
  side_ = side;
  topPad_ = top;
  bottomPad_ = bottom;
  scheduleRelayout();
}

void ConversationRowsView::setMaxMeasure(int width) {
  if (width == maxMeasure_) return;
  maxMeasure_ = width;
  scheduleRelayout();
}

// ---- widgets ----

void ConversationRowsView::ensureRuns(std::size_t abs) {
  if (abs >= runsFrom_ && abs < runsTo_) return;
  const bool live = pub_.live.liveActivityForLastTurn || pub_.live.streamingAssistantRowId;
  const std::size_t lo = std::max(first_, abs >= 24 ? abs - 24 : 0);
  const std::size_t hi = std::min(end_, abs + 64);
  for (auto& [id, ms] : column::runTimes(pub_.items, lo, live, hi)) runs_[id] = ms;
  runsFrom_ = lo;
  runsTo_ = hi;
}

bool ConversationRowsView::syncWidget(ConversationRowWidget* w, std::size_t abs) {
  ensureRuns(abs);
  const column::Window window{first_, pub_.top};
  const RowFacts facts = column::RowsWindow::facts(pub_.items, window, abs, pub_.live, runs_);
  RowAuthor author;
  author.author = pub_.sessionAgent;
  return w->setRow(item(abs), facts, author, pub_.env);
}

ConversationRowWidget* ConversationRowsView::widgetFor(std::size_t abs) {
  const std::string& id = item(abs).id;
  if (auto it = live_.find(id); it != live_.end()) return it->second;
  ConversationRowWidget* w = nullptr;
  for (auto it = spare_.begin(); it != spare_.end(); ++it) {
    if ((*it)->itemId() == id) {
      w = *it;
      spare_.erase(it);
      break;
    }
  }
  if (!w) {
    w = new ConversationRowWidget(palette_, slots_, viewport());
    ++built_;
    connect(w, &ConversationRowWidget::heightMayHaveChanged, this, [this, w] {
      auto it = indexOf_.find(w->itemId());
      if (it != indexOf_.end() && it->second >= origin_ && it->second - origin_ < rows_.size())
        rows_[it->second - origin_].measuredWidth = -1;
      scheduleRelayout();
    });
  }
  live_[id] = w;
  if (syncWidget(w, abs)) rows_[abs - origin_].measuredWidth = -1;
  return w;
}

int ConversationRowsView::measure(ConversationRowWidget* w) const {
  ++const_cast<ConversationRowsView*>(this)->measured_;
  const int width = contentWidth();
  if (w->width() != width) w->resize(width, std::max(w->height(), 1));
  if (w->layout()) w->layout()->activate();
  const int h = w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
  return std::max(h, 1);
}

void ConversationRowsView::release(const std::string& id) {
  auto it = live_.find(id);
  if (it == live_.end()) return;
  ConversationRowWidget* w = it->second;
  live_.erase(it);
  w->hide();
  spare_.push_front(w);
  while (spare_.size() > kSpareRows) {
    spare_.back()->deleteLater();
    spare_.pop_back();
  }
}

// ---- layout ----

void ConversationRowsView::scheduleRelayout() {
  if (!relayoutTimer_->isActive()) relayoutTimer_->start();
}

void ConversationRowsView::relayout() {
  if (inRelayout_) return;
  inRelayout_ = true;
  relayoutTimer_->stop();
  const int width = contentWidth();
  const int vh = viewport()->height();
  const int left = (viewport()->width() - width) / 2;
  if (width != lastWidth_) {
    for (auto& row : rows_) row.measuredWidth = -1;  // heights are per width; old ones stay as estimates
    lastWidth_ = width;
  }
  // The top controls take their own height.
  if (top_->isVisibleTo(viewport())) {
    top_->setFixedWidth(width);
    topHeight_ = top_->heightForWidth(width) > 0 ? top_->heightForWidth(width) : top_->sizeHint().height();
  } else {
    topHeight_ = 0;
  }

  std::vector<std::size_t> inRange;
  for (int pass = 0; pass < kRelayoutPasses; ++pass) {
    restoreAnchor();
    inRange.clear();
    bool changed = false;
    if (end_ > first_) {
      const std::int64_t from = pos_ - kOverscan - rowsTop();
      std::size_t abs = origin_ + heights_.indexAt(std::max<std::int64_t>(0, from) + heights_.offsetOf(first_ - origin_));
      abs = std::max(abs, first_);
      for (; abs < end_ && rowTop(abs) < pos_ + vh + kOverscan; ++abs) {
        inRange.push_back(abs);
        Row& row = rows_[abs - origin_];
        ConversationRowWidget* w = widgetFor(abs);
        if (row.measuredWidth == width) continue;
        const int h = measure(w);
        row.measuredWidth = width;
        measuredById_[row.id] = Measured{width, h};
        if (h != heights_.at(abs - origin_)) {
          heights_.set(abs - origin_, h);
          changed = true;
        }
      }
    }
    if (!changed) break;
  }

  // Place the rows in range; the rest go to the spares.
  std::vector<std::string> keep;
  keep.reserve(inRange.size());
  for (std::size_t abs : inRange) {
    ConversationRowWidget* w = live_.at(item(abs).id);
    const int y = static_cast<int>(rowTop(abs) - pos_);
    w->setGeometry(left, y, width, static_cast<int>(heights_.at(abs - origin_)));
    if (!w->isVisible()) w->show();
    keep.push_back(item(abs).id);
  }
  std::vector<std::string> drop;
  for (const auto& [id, w] : live_)
    if (std::find(keep.begin(), keep.end(), id) == keep.end()) drop.push_back(id);
  for (const auto& id : drop) release(id);
  if (top_->isVisibleTo(viewport())) top_->setGeometry(left, static_cast<int>(topPad_ - pos_), width, topHeight_);

  syncScrollBar();
  const TranscriptMetrics next{static_cast<double>(std::max<std::int64_t>(0, contentHeight() - vh - pos_)),
                               static_cast<double>(contentHeight()), static_cast<double>(vh)};
  inRelayout_ = false;
  if (!(next == metrics_)) {
    const TranscriptMetrics before = metrics_;
    metrics_ = next;
    Q_EMIT metricsChanged(before, next);
  }
}

void ConversationRowsView::syncScrollBar() {
  programmatic_ = true;
  auto* bar = verticalScrollBar();
  const auto cap = [](std::int64_t v) { return static_cast<int>(std::min<std::int64_t>(v, INT32_MAX / 2)); };
  bar->setRange(0, cap(maxPos()));
  bar->setPageStep(viewport()->height());
  bar->setValue(cap(pos_));
  programmatic_ = false;
}

std::vector<std::string> ConversationRowsView::shownRowIds() const {
  std::vector<std::pair<int, std::string>> shown;
  const QRect area = viewport()->rect();
  for (const auto& [id, w] : live_)
    if (w->isVisible() && w->geometry().intersects(area)) shown.emplace_back(w->y(), id);
  std::sort(shown.begin(), shown.end());
  std::vector<std::string> out;
  for (auto& s : shown) out.push_back(std::move(s.second));
  return out;
}

ConversationRowWidget* ConversationRowsView::rowWidget(const std::string& id) const {
  auto it = live_.find(id);
  return it == live_.end() ? nullptr : it->second;
}

QWidget* ConversationRowsView::topControl() const { return top_; }

// ---- input ----

void ConversationRowsView::setPhase(ScrollPhase phase) {
  if (phase == phase_) return;
  const ScrollPhase from = phase_;
  phase_ = phase;
  Q_EMIT scrollPhaseChanged(from, phase);
}

void ConversationRowsView::userScroll(std::int64_t dy) {
  setPhase(ScrollPhase::interacting);
  scrollBy(dy);
  idleTimer_->start();
}

void ConversationRowsView::wheelEvent(QWheelEvent* event) {
  const QPoint pixels = event->pixelDelta();
  const std::int64_t dy = !pixels.isNull() ? -pixels.y() : -event->angleDelta().y();
  if (dy != 0) userScroll(dy);
  event->accept();
}

void ConversationRowsView::keyPressEvent(QKeyEvent* event) {
  const std::int64_t page = std::max(40, viewport()->height() - 40);
  switch (event->key()) {
    case Qt::Key_PageUp: userScroll(-page); break;
    case Qt::Key_PageDown: userScroll(page); break;
    case Qt::Key_Up: userScroll(-40); break;
    case Qt::Key_Down: userScroll(40); break;
    case Qt::Key_Home: userScroll(-pos_); break;
    case Qt::Key_End: Q_EMIT endPressed(); break;
    default: QAbstractScrollArea::keyPressEvent(event); return;
  }
  event->accept();
}

void ConversationRowsView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  relayout();
}

bool ConversationRowsView::viewportEvent(QEvent* event) { return QAbstractScrollArea::viewportEvent(event); }

}  // namespace velinto::conversation::views
