#include "app/workspace/views/closed_tab_toast.hpp"

#include "app/workspace/views/marks.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

namespace velinto::workspace::views {

using qt::Ink;

namespace {
constexpr int kLabelMaxWidth = 220;
constexpr int kAboveBottom = 96;
}  // namespace

ClosedTabToast::ClosedTabToast(WorkspaceModel& model, QWidget* parent, chrome::Clock clock)
    : QWidget(parent), state_(model, std::move(clock)) {
  const auto palette = chromePalette();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 8, 14, 8);
  row->setSpacing(10);
  label_ = new QLabel(this);
  label_->setTextFormat(Qt::PlainText);
  label_->setFont(palette.font(12.5));
  QPalette lp = label_->palette();
  lp.setColor(QPalette::WindowText, palette.color(Ink::panelDetail));
  label_->setPalette(lp);
  row->addWidget(label_);
  undo_ = new QPushButton("Undo", this);
  undo_->setFlat(true);
  undo_->setCursor(Qt::PointingHandCursor);
  undo_->setFont(palette.font(12.5, QFont::DemiBold));
  undo_->setToolTip("Reopen (Ctrl+Shift+T)");
  undo_->setStyleSheet(QString("QPushButton { color: %1; border: none; padding: 0; }")
                           .arg(palette.color(Ink::accentInk).name()));
  connect(undo_, &QPushButton::clicked, this, [this] { state_.undo(); });
  row->addWidget(undo_);
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setColor(QColor(0, 0, 0, 46));
  shadow->setBlurRadius(12);
  shadow->setOffset(0, 4);
  setGraphicsEffect(shadow);

  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, [this] {
    state_.expireIfDue();
    refresh();
  });
  statusTimer_ = new QTimer(this);
  statusTimer_->setSingleShot(true);
  connect(statusTimer_, &QTimer::timeout, this, [this] {
    status_.reset();
    refresh();
  });
  modelChanged_ = model.onChanged([this](Field f) {
    if (f == Field::undoOffer || f == Field::undoBatch) {
      state_.offerChanged();
      refresh();
    }
  });
  if (parent) parent->installEventFilter(this);
  refresh();
}

ClosedTabToast::~ClosedTabToast() = default;

void ClosedTabToast::showStatus(const std::string& text) {
  status_ = text;
  statusTimer_->start(std::chrono::milliseconds(chrome::ClosedTabToastState::kLifetime));
  refresh();
}

QString ClosedTabToast::text() const { return label_->text(); }

void ClosedTabToast::refresh() {
  // The undo offer wins over a status line while both are there.
  const bool offer = state_.shown();
  if (!offer && !status_) {
    timer_->stop();
    hide();
    return;
  }
  const QString full = QString::fromStdString(offer ? state_.label() : *status_).replace('\n', ' ');
  label_->setText(QFontMetrics(label_->font()).elidedText(full, Qt::ElideMiddle, kLabelMaxWidth));
  label_->setToolTip(full);
  undo_->setVisible(offer);
  if (offer) {
    if (auto left = state_.untilExpiry()) timer_->start(*left);
  }
  adjustSize();
  place();
  show();
  raise();
}

void ClosedTabToast::place() {
  if (!parentWidget()) return;
  const QSize size = sizeHint();
  resize(size);
  move((parentWidget()->width() - size.width()) / 2, parentWidget()->height() - kAboveBottom - size.height());
}

bool ClosedTabToast::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, event);
}

void ClosedTabToast::paintEvent(QPaintEvent*) {
  const auto palette = chromePalette();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(palette.color(Ink::hairline), 1));
  p.setBrush(palette.color(Ink::raised));
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

}  // namespace velinto::workspace::views
