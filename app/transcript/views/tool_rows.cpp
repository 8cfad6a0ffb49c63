#include "app/transcript/views/tool_rows.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <set>

#include "app/transcript/action_formatting.hpp"
#include "app/transcript/call_detail.hpp"
#include "app/transcript/views/category_ink.hpp"
#include "app/transcript/views/markdown_blocks.hpp"

namespace velinto::transcript::views {
namespace {

using qt::Ink;

// Symbol names of tool styles drawn as glyphs that the bundled fonts carry.
QString symbolGlyph(const std::string& name) {
  static const std::pair<const char*, const char*> kGlyphs[] = {
      {"doc.text", "\u2261"}, {"book", "\u2750"}, {"magnifyingglass", "\u2315"}, {"folder", "\u25B1"},
      {"pencil", "\u270E"}, {"doc.badge.plus", "\u271A"}, {"terminal", "\u276F"}, {"waveform.path.ecg", "\u223F"},
      {"person.2", "\u2687"}, {"square.and.arrow.down", "\u2913"}, {"trash", "\u2715"}, {"text.bubble", "\u2709"},
      {"photo", "\u25A3"}, {"film", "\u25B6"}, {"arrow.triangle.merge", "\u2928"}, {"pause", "\u2016"},
      {"wrench.and.screwdriver", "\u2699"},
  };
  for (const auto& [symbol, glyph] : kGlyphs) {
    if (name == symbol) return QString::fromUtf8(glyph);
  }
  return QStringLiteral("\u2022");
}

QColor withOpacity(QColor c, qreal opacity) {
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}

QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color);
  label->setPalette(p);
  return label;
}

QColor rowInk(RowInk ink, const qt::WorkspacePalette& palette) {
  switch (ink) {
    case RowInk::warning: return palette.color(Ink::warning);
    case RowInk::error: return palette.color(Ink::error);
    case RowInk::detail: break;
  }
  return palette.color(Ink::detail);
}

void paintPanel(QWidget* w, const QColor& fill, const QColor& line, qreal radius) {
  QPainter p(w);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(line, 1));
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(w->rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

// One line of text cut in the middle to the width it gets.
class ElidedLabel : public QWidget {
 public:
  ElidedLabel(QString text, QFont font, QColor color, QWidget* parent)
      : QWidget(parent), text_(std::move(text)), color_(color) {
    setFont(font);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()}; }
  QSize minimumSizeHint() const override { return {20, fontMetrics().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(color_);
    p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, fontMetrics().elidedText(text_, Qt::ElideMiddle, width()));
  }

 private:
  QString text_;
  QColor color_;
};

// A payload block: monospaced, selectable, never re-indented.
ProseView* payload(const std::string& text, const QColor& color, QWidget* parent) {
  auto* view = new ProseView(parent);
  QTextCursor c(view->document());
  QTextBlockFormat bf;
  bf.setLineHeight(2, QTextBlockFormat::LineDistanceHeight);
  c.setBlockFormat(bf);
  QTextCharFormat f;
  f.setFont(qt::WorkspacePalette::monospaced(13));
  f.setForeground(color);
  c.insertText(QString::fromUtf8(text.data(), static_cast<int>(text.size())), f);
  return view;
}

// The badges that the shared one-second timer refreshes: only those on screen.
struct ElapsedTicker {
  std::set<LiveElapsedBadge*> badges;
  QTimer* timer = nullptr;
  std::function<std::int64_t()> now = [] { return QDateTime::currentMSecsSinceEpoch(); };

  static ElapsedTicker& shared() {
    static ElapsedTicker ticker;
    return ticker;
  }
  void add(LiveElapsedBadge* b) {
    badges.insert(b);
    if (!timer) {
      timer = new QTimer();
      timer->setInterval(1000);
      QObject::connect(timer, &QTimer::timeout, [this] {
        for (auto* badge : badges) badge->refresh();
      });
    }
    if (!timer->isActive()) timer->start();
  }
  void remove(LiveElapsedBadge* b) {
    badges.erase(b);
    if (badges.empty() && timer) timer->stop();
  }
};

}  // namespace

// The disclosure chevron: right when closed, down when open.
class Chevron : public QWidget {
 public:
  Chevron(QColor color, QWidget* parent) : QWidget(parent), color_(color) { setFixedSize(12, 12); }
  void setOpen(bool open) {
    open_ = open;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color_, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath path;
    if (open_) {
      path.moveTo(2.5, 4.5);
      path.lineTo(6, 8);
      path.lineTo(9.5, 4.5);
    } else {
      path.moveTo(4.5, 2.5);
      path.lineTo(8, 6);
      path.lineTo(4.5, 9.5);
    }
    p.drawPath(path);
  }

 private:
  QColor color_;
  bool open_ = false;
};

namespace {

// The clickable line of a call: takes focus; a click, Space or Return activates it.
class CallLine : public QWidget {
 public:
  CallLine(std::function<void()> activate, QColor focusColor, QWidget* parent)
      : QWidget(parent), activate_(std::move(activate)), focusColor_(focusColor) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) activate_();
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
      activate_();
      return;
    }
    QWidget::keyPressEvent(e);
  }
  void paintEvent(QPaintEvent*) override {
    if (!hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(focusColor_, 1.5));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
  }

 private:
  std::function<void()> activate_;
  QColor focusColor_;
};

}  // namespace

LiveStatusDot::LiveStatusDot(QColor color, QWidget* parent) : QWidget(parent), color_(color) { setFixedSize(6, 6); }

void LiveStatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  p.drawEllipse(rect());
}

LiveElapsedBadge::LiveElapsedBadge(const qt::WorkspacePalette& palette, std::int64_t startedAtMs, QWidget* parent)
    : QWidget(parent), palette_(palette), startedAtMs_(startedAtMs) {
  setFont(palette.font(11, QFont::DemiBold));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  refresh();
}

LiveElapsedBadge::~LiveElapsedBadge() { ElapsedTicker::shared().remove(this); }

void LiveElapsedBadge::setClock(std::function<std::int64_t()> nowMs) { ElapsedTicker::shared().now = std::move(nowMs); }

int LiveElapsedBadge::refreshedCount() { return static_cast<int>(ElapsedTicker::shared().badges.size()); }

void LiveElapsedBadge::refresh() {
  const QString next = QString::fromStdString(liveElapsedLabel(ElapsedTicker::shared().now(), startedAtMs_));
  if (next == text_) return;
  const bool wider = fontMetrics().horizontalAdvance(next) != fontMetrics().horizontalAdvance(text_);
  text_ = next;
  if (wider) updateGeometry();
  update();
}

QSize LiveElapsedBadge::sizeHint() const {
  return {fontMetrics().horizontalAdvance(text_) + 11, fontMetrics().height() + 3};
}

void LiveElapsedBadge::paintEvent(QPaintEvent*) {
  paintPanel(this, palette_.color(Ink::selection), palette_.color(Ink::hairline), 4);
  QPainter p(this);
  p.setPen(palette_.color(Ink::accentInk));
  p.drawText(rect(), Qt::AlignCenter, text_);
}

void LiveElapsedBadge::showEvent(QShowEvent*) {
  refresh();
  ElapsedTicker::shared().add(this);
}

void LiveElapsedBadge::hideEvent(QHideEvent*) { ElapsedTicker::shared().remove(this); }

ToolBadge::ToolBadge(const qt::WorkspacePalette& palette, const ToolStyle& style, QWidget* parent)
    : QWidget(parent), palette_(palette), style_(style) {
  setFont(palette.font(12, QFont::DemiBold));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  setAccessibleName(QString::fromStdString(style.label));
}

QString ToolBadge::text() const { return symbolGlyph(style_.symbol) + QStringLiteral(" ") + QString::fromStdString(style_.label); }

QSize ToolBadge::sizeHint() const { return {fontMetrics().horizontalAdvance(text()) + 13, fontMetrics().height() + 4}; }

void ToolBadge::paintEvent(QPaintEvent*) {
  paintPanel(this, palette_.color(Ink::raised), palette_.color(Ink::hairline), 4);
  QPainter p(this);
  p.setPen(categoryForeground(style_.category, palette_));
  p.drawText(rect(), Qt::AlignCenter, text());
}

ToolRowStatusTrailing::ToolRowStatusTrailing(const qt::WorkspacePalette& palette, const StatusTrailing& status,
                                             QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  const QColor quiet = withOpacity(palette.color(Ink::panelDetail), 0.78);
  if (status.live == StatusTrailing::Live::elapsed) {
    row->addWidget(new LiveElapsedBadge(palette, status.startedAtMs, this));
    return;
  }
  if (status.live == StatusTrailing::Live::running) {
    row->addWidget(textLabel("Running", palette.font(11, QFont::DemiBold), palette.color(Ink::accentInk), this));
    return;
  }
  auto addLabel = [&](const std::string& text, bool emphasized, const char* glyph, Ink ink) {
    if (emphasized) {
      row->addWidget(textLabel(QString::fromUtf8(glyph), palette.font(10.5, QFont::DemiBold), palette.color(ink), this));
      row->addSpacing(-3);
      row->addWidget(textLabel(QString::fromStdString(text), palette.font(11.5, QFont::Medium), palette.color(ink), this));
    } else {
      row->addWidget(textLabel(QString::fromStdString(text), palette.font(11), quiet, this));
    }
  };
  if (status.interruptionLabel) addLabel(*status.interruptionLabel, status.interruptionEmphasized, "\u2016", Ink::warning);
  if (status.errorLabel) addLabel(*status.errorLabel, status.errorEmphasized, "\u26A0", Ink::error);
  if (status.time) {
    row->addWidget(textLabel(QString::fromStdString(*status.time), qt::WorkspacePalette::monospaced(11.5),
                             palette.color(Ink::panelDetail), this));
  }
}

CallDetailView::CallDetailView(const qt::WorkspacePalette& palette, const conversation::ToolCall& call, QWidget* parent)
    : QWidget(parent), palette_(palette), call_(call) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(6);
  const QColor panelDetail = palette.color(Ink::panelDetail);
  if (auto meta = detailMetadataLine(call)) {
    const Ink ink = isInterrupted(call) ? Ink::warning : isFailed(call) ? Ink::error : Ink::panelDetail;
    column->addWidget(textLabel(QString::fromStdString(*meta), qt::WorkspacePalette::monospaced(11.5), palette.color(ink), this));
  }
  if (auto diff = editDiff(call)) {
    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    header->addWidget(textLabel("\u2261", palette.font(12), palette.color(Ink::accentInk), this));
    header->addWidget(new ElidedLabel(QString::fromStdString(diff->path), qt::WorkspacePalette::monospaced(12.5, QFont::DemiBold),
                                      palette.color(Ink::panelTitle), this),
                      1);
    header->addSpacing(4);
    header->addWidget(textLabel(QStringLiteral("+%1").arg(diff->added), qt::WorkspacePalette::monospaced(11.5, QFont::Bold),
                                palette.color(Ink::diffAddedText), this));
    header->addWidget(textLabel(QStringLiteral("-%1").arg(diff->removed), qt::WorkspacePalette::monospaced(11.5, QFont::Bold),
                                palette.color(Ink::diffRemovedText), this));
    column->addLayout(header);
    diffLines_ = new QWidget(this);
    auto* lines = new QVBoxLayout(diffLines_);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(1);
    column->addWidget(diffLines_);
    if (diff->lines.size() > kCompactDiffLines) {
      showAllButton_ = new QPushButton(this);
      showAllButton_->setFlat(true);
      showAllButton_->setFont(palette.font(12, QFont::DemiBold));
      QPalette bp = showAllButton_->palette();
      bp.setColor(QPalette::ButtonText, palette.color(Ink::accentInk));
      showAllButton_->setPalette(bp);
      showAllButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
      connect(showAllButton_, &QPushButton::clicked, this, [this] { setShowAllDiffLines(!showAll_); });
      column->addWidget(showAllButton_);
    }
    buildDiffLines();
    auto* raw = new QToolButton(this);
    raw->setText("Raw tool arguments");
    raw->setCheckable(true);
    raw->setArrowType(Qt::RightArrow);
    raw->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    raw->setAutoRaise(true);
    raw->setFont(palette.font(11.5));
    column->addWidget(raw);
    auto* rawArguments = payload(call.arguments, palette.color(Ink::terminalText), this);
    rawArguments->hide();
    column->addWidget(rawArguments);
    connect(raw, &QToolButton::toggled, this, [raw, rawArguments](bool open) {
      raw->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
      rawArguments->setVisible(open);
    });
  } else {
    if (ToolStyle::of(call)) {
      column->addWidget(textLabel(QString::fromStdString(call.name), qt::WorkspacePalette::monospaced(12), panelDetail, this));
    }
    if (!call.arguments.empty()) {
      column->addWidget(textLabel("Arguments", palette.font(12, QFont::DemiBold), panelDetail, this));
      column->addWidget(payload(call.arguments, palette.color(Ink::terminalText), this));
    }
  }
  column->addWidget(textLabel("Result", palette.font(12, QFont::DemiBold), panelDetail, this));
  const QColor resultInk = isFailed(call) ? palette.color(Ink::error) : palette.color(Ink::terminalText);
  switch (resultBody(call)) {
    case ResultBody::contentParts:
      for (const auto& part : call.content) {
        using Kind = conversation::ConversationContentPart::Kind;
        if (part.kind == Kind::text) column->addWidget(payload(part.text, resultInk, this));
        else if (part.kind == Kind::other) column->addWidget(payload(part.text, panelDetail, this));
        // Media and inline images are drawn by the media cards, which do not exist yet.
      }
      break;
    case ResultBody::completedEmpty:
      column->addWidget(textLabel("Completed with empty output", palette.font(13), panelDetail, this));
      break;
    case ResultBody::resultText: column->addWidget(payload(*call.result, resultInk, this)); break;
    case ResultBody::interruptedBeforeCompletion:
      column->addWidget(textLabel("Interrupted before completion", palette.font(13), palette.color(Ink::warning), this));
      break;
    case ResultBody::running: column->addWidget(textLabel("Running...", palette.font(13), panelDetail, this)); break;
    case ResultBody::noResult: column->addWidget(textLabel("No result recorded", palette.font(13), panelDetail, this)); break;
  }
}

void CallDetailView::setShowAllDiffLines(bool all) {
  if (all == showAll_) return;
  showAll_ = all;
  buildDiffLines();
}

void CallDetailView::buildDiffLines() {
  auto diff = editDiff(call_);
  if (!diff || !diffLines_) return;
  auto* lines = static_cast<QVBoxLayout*>(diffLines_->layout());
  while (QLayoutItem* item = lines->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const std::size_t shown = showAll_ ? diff->lines.size() : std::min(diff->lines.size(), kCompactDiffLines);
  for (std::size_t i = 0; i < shown; ++i) {
    const DiffLine& line = diff->lines[i];
    const QColor ink = palette_.color(line.isAddition ? Ink::diffAddedText : Ink::diffRemovedText);
    const QColor ground = palette_.color(line.isAddition ? Ink::diffAddedBg : Ink::diffRemovedBg);
    auto* row = new QWidget(diffLines_);
    row->setAutoFillBackground(true);
    QPalette rp = row->palette();
    rp.setColor(QPalette::Window, ground);
    row->setPalette(rp);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(6, 1, 6, 1);
    h->setSpacing(6);
    auto* prefix = textLabel(QString::fromUtf8(line.prefix().data(), 1), qt::WorkspacePalette::monospaced(12, QFont::Bold), ink, row);
    prefix->setFixedWidth(12);
    prefix->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    h->addWidget(prefix);
    auto* text = textLabel(QString::fromStdString(line.text), qt::WorkspacePalette::monospaced(12.5), ink, row);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    h->addWidget(text, 1);
    lines->addWidget(row);
  }
  if (showAllButton_) {
    showAllButton_->setText(showAll_ ? QStringLiteral("Show compact diff (12 lines)")
                                     : QStringLiteral("Show all %1 diff lines").arg(diff->lines.size()));
  }
}

void CallDetailView::paintEvent(QPaintEvent*) {
  paintPanel(this, palette_.color(Ink::detailFill), palette_.color(Ink::hairline), 6);
}

CallRow::CallRow(const qt::WorkspacePalette& palette, conversation::ToolEntry entry, ExpandedKeys& keys,
                 CallRowFlags flags, std::function<void(const std::string&)> onToggle, QWidget* parent)
    : QWidget(parent), palette_(palette), entry_(std::move(entry)), keys_(keys), onToggle_(std::move(onToggle)) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(4);
  const CallRowText text = CallRowText::of(entry_, flags.emphasizeErrors, flags.emphasizeInterrupted);
  line_ = new CallLine([this] { activate(); }, palette.color(Ink::accent), this);
  auto* h = new QHBoxLayout(line_);
  h->setContentsMargins(2, 4, 2, 4);
  h->setSpacing(7);
  chevron_ = new Chevron(palette.color(Ink::panelDetail), line_);
  h->addWidget(chevron_);
  if (text.style) h->addWidget(new ToolBadge(palette, *text.style, line_));
  h->addWidget(new ElidedLabel(QString::fromStdString(text.digest), palette.font(13), rowInk(text.digestInk, palette), line_), 1);
  h->addSpacing(6);
  h->addWidget(new ToolRowStatusTrailing(
      palette, StatusTrailing::of(entry_.call, {}, flags.isLiveRollup, flags.emphasizeErrors, flags.emphasizeInterrupted),
      line_));
  line_->setObjectName(QString::fromStdString(text.accessibilityIdentifier));
  accessibleLabel_ = QString::fromStdString(text.accessibilityLabel);
  line_->setAccessibleName(accessibleLabel_);
  layout_->addWidget(line_);
  // The worker card of a call that started a subagent goes here once subagent cards exist.
  keysSub_ = keys_.onChanged([this] { sync(); });
  sync();
}

void CallRow::activate() {
  if (onToggle_) onToggle_(entry_.id);
  else keys_.toggle(entry_.id);
}

void CallRow::sync() {
  const bool open = keys_.contains(entry_.id);
  chevron_->setOpen(open);
  line_->setAccessibleDescription(open ? "Expanded" : "Collapsed");
  if (open && !detail_) {
    detail_ = new CallDetailView(palette_, entry_.call, this);
    auto* holder = new QHBoxLayout();
    holder->setContentsMargins(15, 0, 0, 6);
    holder->addWidget(detail_);
    layout_->addLayout(holder);
  } else if (!open && detail_) {
    QLayoutItem* holder = layout_->takeAt(layout_->count() - 1);
    delete detail_;
    detail_ = nullptr;
    delete holder;
  }
}

}  // namespace velinto::transcript::views
