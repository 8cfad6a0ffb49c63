#include "app/conversation/views/transcript_blocks.hpp"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/conversation/column/thinking_text.hpp"
#include "app/conversation/text_util.hpp"
#include "app/transcript/views/markdown_text.hpp"

namespace velinto::conversation::views {

using qt::Ink;

namespace {

QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

constexpr int kHeaderHeight = 26;

}  // namespace

ReasonBlock::ReasonBlock(const qt::WorkspacePalette& palette, const std::string& reason, bool failed,
                         const std::optional<std::string>& actionTitle, std::function<void()> open, QWidget* parent)
    : QWidget(parent) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(8);
  text_ = new QLabel(q(reason), this);
  text_->setObjectName(QStringLiteral("reasonText"));
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text_->setFont(palette.font(14));
  text_->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                           .arg(palette.color(failed ? Ink::error : Ink::icon).name()));
  v->addWidget(text_);
  if (actionTitle) {
    button_ = new QPushButton(q(*actionTitle), this);
    button_->setObjectName(QStringLiteral("reasonAction"));
    button_->setFont(palette.font(13));
    button_->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3;"
                                          " border-radius: 5px; padding: 4px 8px; min-height: 18px; }")
                               .arg(palette.color(Ink::panelTitle).name(), palette.color(Ink::raised).name(),
                                    palette.color(Ink::fieldLine).name()));
    connect(button_, &QPushButton::clicked, this, [open] {
      if (open) open();
    });
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 2, 0, 0);
    row->addWidget(button_);
    row->addStretch(1);
    v->addLayout(row);
  }
}

ThinkingRecapRow::ThinkingRecapRow(const qt::WorkspacePalette& palette, const std::string& text,
                                   std::optional<std::int64_t> durationMs, double maxScrollHeight, Headline headline,
                                   QWidget* parent)
    : QWidget(parent), palette_(palette), maxScrollHeight_(maxScrollHeight) {
  const std::string trimmedText = trimmed(text);
  if (trimmedText.empty()) {
    hide();  // nothing thought, nothing shown
    setFixedHeight(0);
    return;
  }
  normalized_ = column::normalizeThinkingMarkdown(trimmedText);
  std::string label = column::thinkingDurationLabel(durationMs);
  if (headline)
    if (auto h = headline(normalized_); h && !h->empty()) label += " \u00b7 " + *h;
  header_ = q(label);
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(header_);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, kHeaderHeight + 5, 0, 0);
  v->setSpacing(0);
  area_ = new QScrollArea(this);
  area_->setObjectName(QStringLiteral("thinkingText"));
  area_->setFrameShape(QFrame::NoFrame);
  area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area_->setWidgetResizable(true);
  // See-through, so the row's rule and canvas show behind the text.
  QPalette clear = area_->palette();
  clear.setColor(QPalette::Base, Qt::transparent);
  clear.setColor(QPalette::Window, Qt::transparent);
  area_->setPalette(clear);
  area_->viewport()->setPalette(clear);
  area_->viewport()->setAutoFillBackground(false);
  QColor ink = palette_.color(Ink::panelDetail);
  ink.setAlphaF(0.84);
  auto* padded = new QWidget;
  padded->setAutoFillBackground(false);
  auto* inner = new QVBoxLayout(padded);
  inner->setContentsMargins(12, 2, 8 + 4, 2);  // leading 12 beside the rule, trailing 8 (+4), vertical 2
  auto* markdown = new transcript::views::MarkdownText(palette_, 12, ink);
  markdown->setSource(normalized_);
  inner->addWidget(markdown);
  area_->setWidget(padded);
  area_->hide();
  v->addWidget(area_);
  auto fit = [this, padded] {
    const int width = std::max(100, area_->viewport()->width());
    const int content = padded->hasHeightForWidth() ? padded->heightForWidth(width) : padded->sizeHint().height();
    area_->setFixedHeight(std::min(static_cast<int>(maxScrollHeight_), content));
  };
  connect(markdown, &transcript::views::MarkdownText::parseApplied, this, fit);
  fit();
}

void ThinkingRecapRow::setExpanded(bool expanded) {
  if (!area_ || expanded == expanded_) return;
  expanded_ = expanded;
  area_->setVisible(expanded);
  updateGeometry();
  update();
}

QSize ThinkingRecapRow::sizeHint() const {
  if (!area_) return {0, 0};
  const int h = kHeaderHeight + (expanded_ ? 5 + area_->height() : 0);
  return {QWidget::sizeHint().width(), h};
}

void ThinkingRecapRow::mousePressEvent(QMouseEvent* event) {
  if (event->position().y() < kHeaderHeight) setExpanded(!expanded_);
}

void ThinkingRecapRow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    setExpanded(!expanded_);
    return;
  }
  QWidget::keyPressEvent(event);
}

void ThinkingRecapRow::paintEvent(QPaintEvent*) {
  if (!area_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Header: chevron, brain mark, text; 8 by 5 padding.
  const double cy = kHeaderHeight / 2.0;
  double x = 8;
  QPen chevron(palette_.color(Ink::placeholder), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(chevron);
  if (expanded_)
    p.drawPolyline(QPolygonF({QPointF(x + 1, cy - 2), QPointF(x + 5, cy + 2), QPointF(x + 9, cy - 2)}));
  else
    p.drawPolyline(QPolygonF({QPointF(x + 3, cy - 4), QPointF(x + 7, cy), QPointF(x + 3, cy + 4)}));
  x += 10 + 7;
  QPen mark(palette_.color(Ink::panelDetail), 1.3);
  p.setPen(mark);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(x, cy - 5, 6.5, 10));
  p.drawEllipse(QRectF(x + 4.5, cy - 5, 6.5, 10));
  x += 11 + 7;
  p.setFont(palette_.font(12, QFont::Medium));
  p.setPen(palette_.color(Ink::panelDetail));
  const QRectF textRect(x, 0, width() - x - 4, kHeaderHeight);
  p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
             p.fontMetrics().elidedText(header_, Qt::ElideRight, static_cast<int>(textRect.width())));
  if (expanded_) {
    // The rule along the text's leading edge.
    p.setPen(Qt::NoPen);
    p.setBrush(palette_.color(Ink::hairline));
    const QRect a = area_->geometry();
    p.drawRect(QRectF(a.left(), a.top(), 1.5, a.height()));
  }
}

}  // namespace velinto::conversation::views
