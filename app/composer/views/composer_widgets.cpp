#include "app/composer/views/composer_widgets.hpp"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>

#include "app/composer/views/symbols.hpp"

namespace velinto::composer::views {

using qt::Ink;

namespace {

QColor withAlpha(QColor c, qreal alpha) {
  c.setAlphaF(alpha);
  return c;
}

QPainterPath rounded(const QRectF& r, qreal radius) {
  QPainterPath path;
  path.addRoundedRect(r, radius, radius);
  return path;
}

}  // namespace

// ---- GhostButton ----

GhostButton::GhostButton(const QString& objectName, bool iconOnly, QWidget* parent)
    : QToolButton(parent), iconOnly_(iconOnly) {
  setObjectName(objectName);
  setAutoRaise(true);
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

void GhostButton::setLook(const qt::WorkspacePalette& palette, const std::string& symbol, qreal symbolSize) {
  palette_ = palette;
  symbol_ = symbol;
  symbolSize_ = symbolSize;
  updateGeometry();
  update();
}

void GhostButton::setTitle(const QString& title, int maxWidth, bool medium) {
  if (title == title_ && maxWidth == maxWidth_ && medium == medium_) return;
  title_ = title;
  maxWidth_ = maxWidth;
  medium_ = medium;
  updateGeometry();
  update();
}

void GhostButton::setLeading(const std::string& symbol) {
  if (symbol == leading_) return;
  leading_ = symbol;
  updateGeometry();
  update();
}

QSize GhostButton::sizeHint() const {
  if (iconOnly_) return {26, 26};
  QFontMetrics m(palette_.font(12, medium_ ? QFont::Medium : QFont::Normal));
  const int text = std::min(m.horizontalAdvance(title_), maxWidth_);
  return {7 + (leading_.empty() ? 0 : 11 + 4) + text + (symbol_.empty() ? 0 : 4 + 9) + 7, 26};
}

void GhostButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QToolButton::enterEvent(event);
}

void GhostButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QToolButton::leaveEvent(event);
}

void GhostButton::paintEvent(QPaintEvent*) {
  const GhostLook look = ghostLook(isEnabled(), hovered_, isDown());
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(look.opacity);
  if (look.background) p.fillPath(rounded(rect(), 6), withAlpha(palette_.color(Ink::selection), 0.6));
  const QColor ink = palette_.color(look.titleInk ? Ink::panelTitle : Ink::placeholder);
  if (hasFocus()) {
    p.setPen(QPen(withAlpha(palette_.color(Ink::control), 0.7), 1));
    p.drawPath(rounded(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6));
  }
  if (iconOnly_) {
    const qreal s = symbolSize_;
    p.drawPixmap(QRectF((width() - s) / 2, (height() - s) / 2, s, s),
                 symbolPixmap(symbol_, ink, s, devicePixelRatioF()), QRectF());
    return;
  }
  const QFont font = palette_.font(12, medium_ ? QFont::Medium : QFont::Normal);
  p.setFont(font);
  p.setPen(ink);
  QFontMetrics m(font);
  int x = 7;
  if (!leading_.empty()) {
    p.drawPixmap(QRectF(x, (height() - 11) / 2.0, 11, 11), symbolPixmap(leading_, ink, 11, devicePixelRatioF()), QRectF());
    x += 11 + 4;
  }
  const QString shown = m.elidedText(title_, Qt::ElideMiddle, maxWidth_);
  const int textWidth = m.horizontalAdvance(shown);
  p.drawText(QRect(x, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
  if (!symbol_.empty()) {
    p.setOpacity(look.opacity * 0.55);
    p.drawPixmap(QRectF(x + textWidth + 4, (height() - 9) / 2.0, 9, 9), symbolPixmap(symbol_, ink, 9, devicePixelRatioF()),
                 QRectF());
  }
}

// ---- ComposerGrip ----

ComposerGrip::ComposerGrip(QWidget* parent) : QWidget(parent) {
  setObjectName("composer.grip");
  setFixedSize(26 + 16, 3 + 10);
  setCursor(Qt::SizeVerCursor);
  setToolTip("Drag to resize, double-click to reset");
  setAccessibleName(QString());
}

void ComposerGrip::setLook(const qt::WorkspacePalette& palette, bool shown) {
  palette_ = palette;
  if (shown == shown_) return;
  shown_ = shown;
  update();
}

void ComposerGrip::paintEvent(QPaintEvent*) {
  if (!shown()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(0.45);
  p.fillPath(rounded(QRectF(8, 5, 26, 3), 1.5), palette_.color(Ink::placeholder));
}

void ComposerGrip::mousePressEvent(QMouseEvent* event) {
  dragging_ = true;
  pressAt_ = mapToGlobal(event->position());
  lastDy_ = 0;
  update();
}

void ComposerGrip::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) return;
  const double dy = mapToGlobal(event->position()).y() - pressAt_.y();
  if (std::abs(dy) < 1) return;
  lastDy_ = dy;
  if (onDrag) onDrag(dy, false);
}

void ComposerGrip::mouseReleaseEvent(QMouseEvent*) {
  if (!dragging_) return;
  dragging_ = false;
  if (onDrag) onDrag(lastDy_, true);  // the release ends the drag where the last move left it
  update();
}

void ComposerGrip::mouseDoubleClickEvent(QMouseEvent*) {
  dragging_ = false;
  if (onReset) onReset();
}

// ---- SendButton ----

SendButton::SendButton(QWidget* parent) : QToolButton(parent) {
  setObjectName("composer.send");
  setAutoRaise(true);
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
}

void SendButton::setLook(const qt::WorkspacePalette& palette, bool stop, bool armed, bool pill, double opacity) {
  const bool resized = pill != pill_;
  palette_ = palette;
  stop_ = stop;
  armed_ = armed;
  pill_ = pill;
  opacity_ = opacity;
  if (resized) updateGeometry();
  update();
}

QSize SendButton::sizeHint() const {
  if (!pill_) return {26, 26};
  QFont f = palette_.font(12, QFont::DemiBold);
  return {QFontMetrics(f).horizontalAdvance("Send when ready") + 18, 26};
}

void SendButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(opacity_);
  if (pill_) {
    p.fillPath(rounded(rect(), 6), palette_.color(Ink::control));
    p.setFont(palette_.font(12, QFont::DemiBold));
    p.setPen(palette_.color(Ink::onControl));
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Send when ready"));
    return;
  }
  // The glyph: a filled circle when armed (slightly smaller and faint when not).
  const qreal scale = armed_ ? 1.0 : 0.86;
  const qreal side = 26 * scale;
  const QRectF circle((width() - side) / 2, (height() - side) / 2, side, side);
  if (armed_) {
    // A soft glow of the control colour, a little lower than the circle.
    p.setPen(Qt::NoPen);
    for (int i = 3; i >= 1; --i) {
      p.setBrush(withAlpha(palette_.color(Ink::control), 0.35 / (i + 2)));
      p.drawEllipse(circle.translated(0, 1).adjusted(-i, -i, i, i));
    }
    p.setBrush(palette_.color(Ink::control));
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(palette_.color(Ink::selection), 0.45));
  }
  p.drawEllipse(circle);
  const QColor ink = palette_.color(armed_ ? Ink::onControl : Ink::placeholder);
  const qreal s = (stop_ ? 10 : 13.5) * scale;
  p.drawPixmap(QRectF((width() - s) / 2, (height() - s) / 2, s, s),
               symbolPixmap(stop_ ? "stop.fill" : "arrow.up", ink, s, devicePixelRatioF()), QRectF());
}

// ---- ComposerBox ----

ComposerBox::ComposerBox(QWidget* parent) : QFrame(parent) { setObjectName("composer.box"); }

void ComposerBox::setLook(const qt::WorkspacePalette& palette, bool dropActive, bool focused, bool armed) {
  palette_ = palette;
  look_ = boxLook(dropActive, focused, armed);
  update();
}

void ComposerBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(2, 1, -2, -5);
  if (look_.shadowOpacity > 0) {
    for (int i = 4; i >= 1; --i)
      p.fillPath(rounded(r.translated(0, 4).adjusted(-i, -i + 2, i, i), 12 + i),
                 QColor(0, 0, 0, static_cast<int>(255 * look_.shadowOpacity / 6)));
  }
  p.fillPath(rounded(r, 12), palette_.color(Ink::raised));
  QColor border = look_.border == BoxBorder::fieldLine ? palette_.color(Ink::fieldLine) : palette_.color(Ink::control);
  border.setAlphaF(look_.borderOpacity);
  p.setPen(QPen(border, 1));
  p.drawPath(rounded(r.adjusted(0.5, 0.5, -0.5, -0.5), 12));
}

// ---- RoundedFrame ----

RoundedFrame::RoundedFrame(qreal radius, QWidget* parent) : QFrame(parent), radius_(radius) {}

void RoundedFrame::setColors(const QColor& fill, const QColor& border) {
  fill_ = fill;
  border_ = border;
  update();
}

void RoundedFrame::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.fillPath(rounded(r, radius_), fill_);
  if (border_.isValid()) {
    p.setPen(QPen(border_, 1));
    p.drawPath(rounded(r, radius_));
  }
}

// ---- AttachmentChip ----

AttachmentChip::AttachmentChip(const conversation::ComposerAttachment& attachment,
                               const qt::WorkspacePalette& palette, std::function<void()> onRemove, QWidget* parent)
    : RoundedFrame(5, parent) {
  using Kind = conversation::ComposerAttachment::Kind;
  setColors(palette.color(Ink::raised), palette.color(Ink::fieldLine));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 4, 8, 4);
  row->setSpacing(5);
  const char* symbol = attachment.kind == Kind::image ? "photo" : attachment.kind == Kind::video ? "video" : "doc";
  auto* icon = new QLabel(this);
  icon->setObjectName("composer.chip.icon");
  icon->setPixmap(symbolPixmap(symbol, palette.color(Ink::icon), 12, devicePixelRatioF()));
  icon->setProperty("symbol", QString(symbol));
  row->addWidget(icon);
  title_ = new QLabel(this);
  title_->setObjectName("composer.chip.title");
  title_->setText(attachment.selectionFor ? QStringLiteral("Selection mask")
                                          : QString::fromStdString(std::filesystem::path(attachment.url).filename().string()));
  title_->setFont(palette.font(13));
  QPalette tp = title_->palette();
  tp.setColor(QPalette::WindowText, palette.color(Ink::text));
  title_->setPalette(tp);
  title_->setWordWrap(false);
  row->addWidget(title_);
  auto* remove = new QToolButton(this);
  remove->setObjectName("composer.chip.remove");
  remove->setAutoRaise(true);
  remove->setIcon(symbolIcon("xmark", palette.color(Ink::panelDetail), 11));
  remove->setIconSize(QSize(11, 11));
  remove->setAccessibleName(QStringLiteral("Remove ") + title_->text());
  remove->setCursor(Qt::PointingHandCursor);
  QObject::connect(remove, &QToolButton::clicked, this, [onRemove] { onRemove(); });
  row->addWidget(remove);
  setToolTip(attachment.kind == Kind::image ? QStringLiteral("Sent to Pi as image content.")
                                            : QStringLiteral("Pi receives this path and reads the file from disk."));
}

QString AttachmentChip::title() const { return title_->text(); }

// ---- AttachPopover ----

AttachPopover::AttachPopover(const qt::WorkspacePalette& palette, const std::vector<AttachRow>& rows, QWidget* parent)
    : QFrame(parent, Qt::Popup), palette_(palette), rows_(rows) {
  setObjectName("composer.attach.popover");
  setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 6, 6, 6);
  column->setSpacing(2);
  setMinimumWidth(215);
  for (size_t i = 0; i < rows_.size(); ++i) {
    const AttachRow& row = rows_[i];
    if (row.separatorBefore) {
      auto* line = new QFrame(this);
      line->setFixedHeight(9);
      line->setObjectName("composer.attach.divider");
      column->addWidget(line);
    }
    auto* button = new QPushButton(this);
    button->setObjectName("composer.attach." + row.title);
    button->setFlat(true);
    button->setMinimumHeight(26);
    button->setCursor(Qt::PointingHandCursor);
    const QColor ink = palette.color(row.checked ? Ink::accentInk : Ink::text);
    button->setIcon(symbolIcon(row.symbol, palette.color(row.checked ? Ink::accentInk : Ink::icon), 16));
    button->setText(row.checked ? row.title + QStringLiteral("   ✓") : row.title);
    button->setFont(palette.font(13));
    button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 5px 7px; border: none; color: %1; }"
                                         "QPushButton:hover { background: %2; border-radius: 5px; }")
                              .arg(ink.name(), withAlpha(palette.color(Ink::selection), 0.6).name(QColor::HexArgb)));
    QObject::connect(button, &QPushButton::clicked, this, [this, i] { trigger(rows_[i].title); });
    column->addWidget(button);
  }
}

QStringList AttachPopover::titles() const {
  QStringList out;
  for (const auto& r : rows_) out << r.title;
  return out;
}

bool AttachPopover::trigger(const QString& title) {
  for (const auto& r : rows_) {
    if (r.title != title) continue;
    auto action = r.action;
    close();  // every row closes the popover before it acts
    if (action) action();
    return true;
  }
  return false;
}

void AttachPopover::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette_.color(Ink::raised));
  p.setPen(palette_.color(Ink::hairline));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  for (auto* line : findChildren<QFrame*>("composer.attach.divider")) {
    const int y = line->geometry().center().y();
    p.drawLine(line->geometry().left(), y, line->geometry().right(), y);
  }
}

}  // namespace velinto::composer::views
