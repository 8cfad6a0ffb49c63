#include "app/conversation/views/conversation_row.hpp"

#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

#include "app/conversation/text_util.hpp"
#include "app/transcript/views/markdown_text.hpp"
#include "app/transcript/views/tool_rows.hpp"

namespace velinto::conversation::views {

using qt::Ink;
using qt::WorkspacePalette;

namespace {

QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

QString cssColor(QColor c, double opacity = 1.0) {
  return QStringLiteral("color: rgba(%1, %2, %3, %4); background: transparent;")
      .arg(c.red()).arg(c.green()).arg(c.blue()).arg(std::clamp(opacity, 0.0, 1.0));
}

QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, bool wrap, QWidget* parent = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  label->setStyleSheet(cssColor(color));
  label->setWordWrap(wrap);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

void setLabelAlpha(QLabel* label, const QColor& base, double opacity) {
  if (label) label->setStyleSheet(cssColor(base, opacity));
}

QFont digitsFont(const WorkspacePalette& palette, qreal px) {
  QFont f = palette.font(px);
  f.setStyleHint(QFont::TypeWriter, QFont::PreferDefault);  // close to monospaced digits
  return f;
}

// The default roll-up: one line naming the calls, their state and the live status.
QString rollupLine(const RollupInputs& in) {
  int tools = 0, failed = 0, running = 0, workers = 0, other = 0;
  std::vector<std::string> names;
  for (const auto& event : in.events) {
    if (auto* tool = std::get_if<ToolEntry>(&event)) {
      ++tools;
      if (tool->call.isError || tool->call.phase == ToolPhase::failed) ++failed;
      if (!tool->call.finished()) ++running;
      if (names.size() < 3 && std::find(names.begin(), names.end(), tool->call.name) == names.end() &&
          !tool->call.name.empty())
        names.push_back(tool->call.name);
    } else if (std::holds_alternative<ChildWorkerSummary>(event)) {
      ++workers;
    } else {
      ++other;
    }
  }
  QString line = tools == 1 ? QStringLiteral("1 tool call") : QString::number(tools) + QStringLiteral(" tool calls");
  if (!names.empty()) {
    QStringList list;
    for (const auto& n : names) list << q(n);
    line += QStringLiteral(" \u00b7 ") + list.join(QStringLiteral(", "));
  }
  if (workers) line += QStringLiteral(" \u00b7 %1 worker%2").arg(workers).arg(workers == 1 ? "" : "s");
  if (other) line += QStringLiteral(" \u00b7 %1 note%2").arg(other).arg(other == 1 ? "" : "s");
  if (failed) line += QStringLiteral(" \u00b7 %1 failed").arg(failed);
  if (running) line += QStringLiteral(" \u00b7 running");
  if (in.liveStatus && !in.liveStatus->statusText.empty()) line += QStringLiteral(" \u2014 ") + q(in.liveStatus->statusText);
  return line;
}

class PlainRollup : public QWidget {
 public:
  PlainRollup(const RollupInputs& in, const WorkspacePalette& palette) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(8);
    if (in.liveStatus) row->addWidget(new transcript::views::LiveStatusDot(palette.color(Ink::accent)));
    auto* label = textLabel(rollupLine(in), palette.font(13), palette.color(Ink::activity), true);
    label->setObjectName(QStringLiteral("rollupSummary"));
    row->addWidget(label, 1);
    setObjectName(q("turn.rollup." + in.id));
  }
};

}  // namespace

// ---- slots ----

QWidget* RowSlots::makeBody(const ConversationItem&, const std::string& text, const WorkspacePalette& palette) {
  auto* body = new transcript::views::MarkdownText(palette, 15);
  body->setSource(text);
  return body;
}

bool RowSlots::updateBody(QWidget* body, const ConversationItem&, const std::string& text) {
  auto* markdown = qobject_cast<transcript::views::MarkdownText*>(body);
  if (!markdown) return false;
  if (markdown->source() != text) markdown->setSource(text);
  return true;
}

QWidget* RowSlots::makeRollup(const RollupInputs& in, const WorkspacePalette& palette) {
  return new PlainRollup(in, palette);
}

QWidget* RowSlots::makeSprint(const SprintBoundary& boundary, bool, const WorkspacePalette& palette) {
  QString text = QStringLiteral("Sprint");
  if (boundary.ordinal) text += QStringLiteral(" %1").arg(*boundary.ordinal);
  if (boundary.objective) text += QStringLiteral(" \u00b7 ") + q(*boundary.objective);
  return textLabel(text, palette.font(12, QFont::DemiBold), palette.color(Ink::panelDetail), true);
}

QWidget* RowSlots::makeSideAnswer(const SideAnswerItem& answer, const WorkspacePalette& palette) {
  auto* box = new QWidget;
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, 0, 0, 0);
  v->addWidget(textLabel(q(answer.question), palette.font(13, QFont::DemiBold), palette.color(Ink::rowHeading), true));
  v->addWidget(textLabel(q(answer.error ? *answer.error : answer.answer), palette.font(14),
                         palette.color(answer.error ? Ink::error : Ink::bodyText), true));
  return box;
}

// ---- avatar ----

RowAvatar::RowAvatar(const WorkspacePalette& palette, QWidget* parent) : QWidget(parent), palette_(palette) {
  setFixedSize(27, 27);
}

void RowAvatar::setAvatar(const RowLayout::Avatar& avatar, bool isUser, const std::optional<std::string>& agentName) {
  symbol_ = avatar.agentMark ? std::string("agent") : avatar.symbol;
  isUser_ = isUser;
  initial_ = agentName && !agentName->empty() ? q(*agentName).left(1).toUpper() : QString();
  update();
}

void RowAvatar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(Qt::NoPen);
  p.setBrush(palette_.color(isUser_ ? Ink::userAvatarFill : Ink::avatarFill));
  p.drawRoundedRect(r, 9, 9);
  const QColor mark = palette_.color(isUser_ ? Ink::userAvatarMark : Ink::avatarMark);
  p.setBrush(mark);
  QPen pen(mark, 1.6);
  pen.setCapStyle(Qt::RoundCap);
  const QPointF c = r.center();
  if (symbol_ == "person.fill") {
    p.drawEllipse(QPointF(c.x(), c.y() - 3.5), 3.6, 3.6);
    QPainterPath body;
    body.moveTo(c.x() - 6.5, c.y() + 7.5);
    body.cubicTo(c.x() - 6.5, c.y() + 0.5, c.x() + 6.5, c.y() + 0.5, c.x() + 6.5, c.y() + 7.5);
    body.closeSubpath();
    p.drawPath(body);
  } else if (symbol_ == "sparkle") {
    QPainterPath star;
    const double a = 7.5, b = 1.8;
    star.moveTo(c.x(), c.y() - a);
    star.quadTo(c.x() + b, c.y() - b, c.x() + a, c.y());
    star.quadTo(c.x() + b, c.y() + b, c.x(), c.y() + a);
    star.quadTo(c.x() - b, c.y() + b, c.x() - a, c.y());
    star.quadTo(c.x() - b, c.y() - b, c.x(), c.y() - a);
    p.drawPath(star);
  } else if (symbol_ == "agent") {
    p.setPen(mark);
    p.setFont(palette_.font(14.5, QFont::DemiBold));
    p.drawText(r, Qt::AlignCenter, initial_.isEmpty() ? QStringLiteral("\u2022") : initial_);
  } else {
    // Outline symbols: info, photo, checkpoint arrows, side-answer bubbles.
    p.setBrush(Qt::NoBrush);
    p.setPen(pen);
    if (symbol_ == "info.circle") {
      p.drawEllipse(c, 6.5, 6.5);
      p.drawLine(QPointF(c.x(), c.y() - 0.5), QPointF(c.x(), c.y() + 3.5));
      p.drawPoint(QPointF(c.x(), c.y() - 3.2));
    } else if (symbol_ == "photo") {
      p.drawRoundedRect(QRectF(c.x() - 7, c.y() - 5.5, 14, 11), 2, 2);
      p.drawPolyline(QPolygonF({QPointF(c.x() - 6, c.y() + 4), QPointF(c.x() - 2, c.y()), QPointF(c.x() + 1, c.y() + 2.5),
                                QPointF(c.x() + 3.5, c.y() + 0.5), QPointF(c.x() + 6, c.y() + 4)}));
    } else if (symbol_ == "arrow.triangle.2.circlepath") {
      p.drawArc(QRectF(c.x() - 6, c.y() - 6, 12, 12), 30 * 16, 150 * 16);
      p.drawArc(QRectF(c.x() - 6, c.y() - 6, 12, 12), 210 * 16, 150 * 16);
      p.drawLine(QPointF(c.x() + 5.2, c.y() - 3), QPointF(c.x() + 6.8, c.y() - 0.2));
      p.drawLine(QPointF(c.x() - 5.2, c.y() + 3), QPointF(c.x() - 6.8, c.y() + 0.2));
    } else {
      p.drawRoundedRect(QRectF(c.x() - 7, c.y() - 6, 9.5, 7.5), 2.5, 2.5);
      p.drawRoundedRect(QRectF(c.x() - 2.5, c.y() - 1.5, 9.5, 7.5), 2.5, 2.5);
    }
  }
}

// ---- row ----

ConversationRowWidget::ConversationRowWidget(const WorkspacePalette& palette, std::shared_ptr<RowSlots> slots,
                                             QWidget* parent)
    : QWidget(parent), palette_(palette), slots_(std::move(slots)) {
  setAttribute(Qt::WA_Hover);
  fade_ = new QVariantAnimation(this);
  fade_->setDuration(150);
  fade_->setEasingCurve(QEasingCurve::OutCubic);
  connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    footerOpacity_ = v.toDouble();
    applyFooter();
  });
}

bool ConversationRowWidget::setRow(const ConversationItem& item, const RowFacts& facts, const RowAuthor& author,
                                   const RowEnvironment& env) {
  const bool same = built_ && item == item_ && facts.runMs == facts_.runMs && facts.highlighted == facts_.highlighted &&
                    facts.isLastInTranscript == facts_.isLastInTranscript && facts.liveStatus == facts_.liveStatus &&
                    facts.isStreamingProse == facts_.isStreamingProse && author.author == author_.author &&
                    author.authorIsEarlier == author_.authorIsEarlier &&
                    env.defaultAssistantModelName == env_.defaultAssistantModelName &&
                    env.directorInstalled == env_.directorInstalled;
  if (same) return false;
  item_ = item;
  facts_ = facts;
  author_ = author;
  env_ = env;
  rebuild();
  return true;
}

QWidget* ConversationRowWidget::makeHeading() {
  auto* heading = new QWidget;
  heading->setMinimumHeight(27);
  auto* h = new QHBoxLayout(heading);
  h->setContentsMargins(0, 0, 0, 22);
  h->setSpacing(6);
  auto* title = textLabel(q(*layout_.heading), palette_.font(14, QFont::Bold), palette_.color(Ink::rowHeading), false);
  title->setObjectName(QStringLiteral("rowHeading"));
  h->addWidget(title);
  h->addStretch(1);
  h->addSpacing(12);
  headingTime_ = nullptr;
  if (layout_.headingTime) {
    headingTime_ = textLabel(q(*layout_.headingTime), digitsFont(palette_, 10.5), palette_.color(Ink::panelDetail), false);
    h->addWidget(headingTime_);
  }
  heading->setAccessibleName(q(*layout_.heading));
  return heading;
}

void ConversationRowWidget::rebuild() {
  const RowLayout next = column::rowLayout(item_, facts_, author_, env_);
  const bool reuseBody = built_ && body_ && next.kind == layout_.kind && next.body == layout_.body;
  layout_ = next;

  // Keep the body across updates: a streaming reply keeps its parsed blocks.
  QWidget* keptBody = nullptr;
  if (reuseBody) {
    const std::string* text = nullptr;
    if (auto* u = std::get_if<ConversationItem::User>(&item_.role)) text = &u->text;
    else if (auto* a = std::get_if<ConversationItem::Assistant>(&item_.role)) text = &a->text;
    else if (auto* n = std::get_if<ConversationItem::Notice>(&item_.role)) text = &n->text;
    if (text && slots_->updateBody(body_, item_, *text)) {
      keptBody = body_;
      keptBody->setParent(nullptr);
    }
  }
  // Drop everything else.
  for (QObject* child : children()) {
    if (auto* w = qobject_cast<QWidget*>(child)) w->deleteLater(), w->hide(), w->setParent(nullptr);
  }
  delete layout();
  body_ = nullptr;
  footer_ = nullptr;
  footerParts_ = footerRun_ = headingTime_ = nullptr;
  footerDot_ = nullptr;
  avatar_ = nullptr;
  column_ = nullptr;
  built_ = true;

  outer_ = new QHBoxLayout(this);
  outer_->setSpacing(13);
  setObjectName(q(layout_.targetId));

  if (layout_.kind == RowLayout::Kind::rollup) {
    outer_->setContentsMargins(40, 0, 0, 20);
    RollupInputs in;
    in.id = layout_.rollupId;
    in.events = std::get<ConversationItem::ActivityGroup>(item_.role).events;
    in.usage = item_.usage;
    in.liveStatus = facts_.liveStatus;
    in.isLast = facts_.isLastInTranscript;
    in.highlighted = facts_.highlighted;
    outer_->addWidget(slots_->makeRollup(in, palette_));
    delete keptBody;
    update();
    return;
  }
  if (layout_.kind == RowLayout::Kind::sprint) {
    outer_->setContentsMargins(0, 12, 0, 26);
    outer_->addWidget(slots_->makeSprint(std::get<SprintBoundary>(item_.role), facts_.highlighted, palette_));
    delete keptBody;
    update();
    return;
  }

  outer_->setContentsMargins(0, 14, 0, 34);
  avatarBox_ = new QWidget;
  auto* avatarColumn = new QVBoxLayout(avatarBox_);
  avatarColumn->setContentsMargins(0, layout_.isUser ? 14 : 0, 0, 0);
  avatar_ = new RowAvatar(palette_);
  std::optional<std::string> agentName;
  if (author_.author) agentName = author_.author->displayName;
  avatar_->setAvatar(layout_.avatar, layout_.isUser, agentName);
  avatarColumn->addWidget(avatar_);
  avatarColumn->addStretch(1);
  outer_->addWidget(avatarBox_, 0, Qt::AlignTop);

  column_ = new QWidget;
  column_->setObjectName(q(layout_.targetId));
  columnLayout_ = new QVBoxLayout(column_);
  columnLayout_->setSpacing(0);
  if (layout_.isUser) columnLayout_->setContentsMargins(16, 14, 16, 14);
  else columnLayout_->setContentsMargins(0, 0, 0, 0);
  outer_->addWidget(column_, 1);

  auto addBody = [&](const std::string& text, int top, int bottom) {
    body_ = keptBody ? keptBody : slots_->makeBody(item_, text, palette_);
    keptBody = nullptr;
    auto* holder = new QWidget;
    auto* v = new QVBoxLayout(holder);
    v->setContentsMargins(0, top, 0, bottom);
    v->addWidget(body_);
    columnLayout_->addWidget(holder);
    if (auto* markdown = qobject_cast<transcript::views::MarkdownText*>(body_))
      connect(markdown, &transcript::views::MarkdownText::parseApplied, this, &ConversationRowWidget::heightMayHaveChanged);
  };

  if (layout_.heading) columnLayout_->addWidget(makeHeading());
  switch (layout_.body) {
    case RowLayout::Body::user:
      addBody(std::get<ConversationItem::User>(item_.role).text, 3, 0);
      break;
    case RowLayout::Body::assistant: {
      const auto& reply = std::get<ConversationItem::Assistant>(item_.role);
      if (layout_.showsProse) addBody(reply.text, 3, layout_.showsInlineRollup ? 14 : 0);
      break;
    }
    case RowLayout::Body::notice:
      addBody(std::get<ConversationItem::Notice>(item_.role).text, 0, 0);
      break;
    case RowLayout::Body::checkpoint:
      columnLayout_->addWidget(
          textLabel(q(*layout_.checkpointText), palette_.font(13), palette_.color(Ink::panelDetail), true));
      break;
    case RowLayout::Body::sideAnswer:
      columnLayout_->addWidget(slots_->makeSideAnswer(std::get<SideAnswerItem>(item_.role), palette_));
      break;
    case RowLayout::Body::none:
      break;
  }
  delete keptBody;
  if (layout_.showsInlineRollup) {
    RollupInputs in;
    in.id = layout_.inlineRollupId;
    if (auto* reply = std::get_if<ConversationItem::Assistant>(&item_.role))
      for (const auto& tool : reply->tools) in.events.push_back(tool);
    else if (auto* call = item_.toolCall())
      in.events.push_back(ToolEntry{item_.id, *call});
    in.usage = item_.usage;
    in.isLast = layout_.inlineRollupIsLast;
    in.highlighted = item_.toolCall() && facts_.highlighted;
    columnLayout_->addWidget(slots_->makeRollup(in, palette_));
  }
  if (layout_.note) {
    auto* note = textLabel(q(*layout_.note), palette_.font(13),
                           palette_.color(layout_.noteIsTerminal ? Ink::error : Ink::panelDetail), true);
    note->setObjectName(QStringLiteral("rowNote"));
    note->setContentsMargins(0, 6, 0, 0);
    columnLayout_->addWidget(note);
  }

  if (layout_.footer && layout_.footer->present()) {
    footer_ = new QWidget(this);
    auto* h = new QHBoxLayout(footer_);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    const QFont font = digitsFont(palette_, 10.5);
    if (!layout_.footer->parts.empty()) {
      footerParts_ = textLabel(q(layout_.footer->parts), font, palette_.color(Ink::panelDetail), false);
      footerParts_->setObjectName(layout_.footer->usageId ? q(*layout_.footer->usageId) : QStringLiteral("rowFooter"));
      h->addWidget(footerParts_);
    }
    if (layout_.footer->run) {
      footerRun_ = textLabel(q(*layout_.footer->run), font, palette_.color(Ink::panelDetail), false);
      footerRun_->setObjectName(QStringLiteral("rowRunTime"));
      footerRun_->setToolTip(q(layout_.footer->runHelp));
      setLabelAlpha(footerRun_, palette_.color(Ink::panelDetail), 0.75);
      h->addWidget(footerRun_);
    }
    if (layout_.footer->streamingDot) {
      footerDot_ = new transcript::views::LiveStatusDot(palette_.color(Ink::accent));
      h->addWidget(footerDot_);
    }
    footer_->show();
  }
  applyFooter();
  placeFooter();
  update();
}

void ConversationRowWidget::applyFooter() {
  setLabelAlpha(footerParts_, palette_.color(Ink::panelDetail), footerOpacity_);
  setLabelAlpha(headingTime_, palette_.color(Ink::panelDetail), footerOpacity_);
}

void ConversationRowWidget::placeFooter() {
  if (!footer_ || !column_) return;
  footer_->adjustSize();
  const QRect c = column_->geometry();
  footer_->move(c.right() + 1 - footer_->width(), c.bottom() + 1 + 7);
  footer_->raise();
}

void ConversationRowWidget::resizeEvent(QResizeEvent*) { placeFooter(); }

void ConversationRowWidget::setHovering(bool hovering) {
  if (hovering_ == hovering) return;
  hovering_ = hovering;
  fade_->stop();
  fade_->setStartValue(footerOpacity_);
  fade_->setEndValue(hovering ? 0.7 : 0.0);
  fade_->start();
}

void ConversationRowWidget::enterEvent(QEnterEvent*) { setHovering(true); }
void ConversationRowWidget::leaveEvent(QEvent*) { setHovering(false); }

void ConversationRowWidget::contextMenuEvent(QContextMenuEvent* event) {
  if (!layout_.offersDirector || !body_ || !body_->geometry().isValid()) return QWidget::contextMenuEvent(event);
  QMenu menu(this);
  const std::string text = trimmed(std::get<ConversationItem::Assistant>(item_.role).text);
  QAction* open = menu.addAction(QStringLiteral("Open in Zantheric Director"));
  if (menu.exec(event->globalPos()) == open) {
    const QUrl url(q(column::directorUrl(text)), QUrl::StrictMode);
    if (url.isValid()) QDesktopServices::openUrl(url);  // only on the user's click
  }
}

void ConversationRowWidget::paintEvent(QPaintEvent*) {
  if (!column_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF c = QRectF(column_->geometry());
  if (layout_.isUser) {
    const QRectF r = c.adjusted(0.5, 0.5, -0.5, -0.5);
    p.setBrush(palette_.color(facts_.highlighted ? Ink::selection : Ink::userCardFill));
    p.setPen(QPen(palette_.color(facts_.highlighted ? Ink::accent : Ink::userCardBorder), facts_.highlighted ? 1.5 : 1));
    p.drawRoundedRect(r, 10, 10);
  } else if (facts_.highlighted) {
    const QRectF r = c.adjusted(-7 + 0.5, -7 + 0.5, 7 - 0.5, 7 - 0.5);
    p.setBrush(palette_.color(Ink::selection));
    p.setPen(QPen(palette_.color(Ink::accent), 1));
    p.drawRoundedRect(r, 8, 8);
  }
}

}  // namespace velinto::conversation::views
