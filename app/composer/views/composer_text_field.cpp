#include "app/composer/views/composer_text_field.hpp"

#include <QAbstractTextDocumentLayout>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <cmath>

#include "app/composer/composer_rules.hpp"

namespace velinto::composer::views {

ComposerTextField::ComposerTextField(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName("composer.field");
  setFrameShape(QFrame::NoFrame);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setTabChangesFocus(true);
  setUndoRedoEnabled(true);
  setAcceptDrops(true);
  setBackgroundVisible(false);
  viewport()->setAutoFillBackground(false);
  setAttribute(Qt::WA_InputMethodEnabled, true);
  document()->setDocumentMargin(0);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  QPalette p = palette();
  p.setColor(QPalette::Base, Qt::transparent);
  QPlainTextEdit::setPalette(p);
  setPalette(qt::WorkspacePalette{}, 13);
  // A thin scroller without arrows, in the palette's field-line colour.
  verticalScrollBar()->setObjectName("composer.field.scroller");
  editFlush_ = new QTimer(this);
  editFlush_->setSingleShot(true);
  editFlush_->setInterval(150);
  connect(editFlush_, &QTimer::timeout, this, [this] { flushEdit(); });
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    if (!syncing_) userEdited();
    relayout();
  });
}

void ComposerTextField::showDraft(const QString& identity, const QString& text) {
  syncing_ = true;
  if (identity != identity_) {
    const QString shown = pendingEdit_ ? toPlainText() : boundText_;
    pendingEdit_ = false;
    editFlush_->stop();
    if (!identity_.isEmpty() && shown != boundText_ && onDraftLeft) onDraftLeft(identity_, shown);
    identity_ = identity;
    preedit_.clear();
    setPlainText(text);  // also clears the undo stack: undo never crosses drafts
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    setTextCursor(end);
    boundText_ = text;
    if (onHistoryReset) onHistoryReset();
  } else if (pendingEdit_) {
    // The field is ahead of the draft: its held-back edit goes out next and wins.
  } else if (!composing() && boundText_ != text) {
    if (onHistoryReset) onHistoryReset();
    QTextCursor old = textCursor();
    const int location = old.selectionStart(), length = old.selectionEnd() - old.selectionStart();
    QTextCursor all(document());
    all.select(QTextCursor::Document);
    all.insertText(text);
    const int total = document()->characterCount() - 1;
    const int start = std::min(total, location);
    QTextCursor c(document());
    c.setPosition(start);
    c.setPosition(start + std::min(total - start, length), QTextCursor::KeepAnchor);
    setTextCursor(c);
    boundText_ = text;
    QMetaObject::invokeMethod(this, [this] { ensureCursorVisible(); }, Qt::QueuedConnection);
  } else if (!composing()) {
    boundText_ = text;
  }
  syncing_ = false;
  relayout();
}

void ComposerTextField::setPrompt(const QString& prompt) {
  if (prompt == prompt_) return;
  prompt_ = prompt;
  setAccessibleName(prompt);
  if (document()->isEmpty()) viewport()->update();
}

void ComposerTextField::setPalette(const qt::WorkspacePalette& palette, qreal fontSize) {
  const QFont font = palette.font(fontSize);
  const QColor text = palette.color(qt::Ink::fieldText);
  const QColor placeholder = palette.color(qt::Ink::placeholder);
  const QString key = font.key() + "|" + text.name(QColor::HexArgb) + "|" + placeholder.name(QColor::HexArgb);
  if (key == styleKey_) return;  // re-renders with the same look touch nothing
  styleKey_ = key;
  setFont(font);
  QPalette p = QPlainTextEdit::palette();
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Base, Qt::transparent);
  QPlainTextEdit::setPalette(p);
  placeholderColor_ = placeholder;
  verticalScrollBar()->setStyleSheet(
      QStringLiteral("QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
                     "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; }"
                     "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
                     "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
          .arg(palette.color(qt::Ink::fieldLine).name()));
  cachedRevision_ = -1;
  relayout();
}

void ComposerTextField::setMinimumLines(qreal lines) {
  if (lines == minimumLines_) return;
  minimumLines_ = lines;
  relayout();
}

void ComposerTextField::setMaximumFieldHeight(std::optional<qreal> height) {
  if (height == maximumHeight_) return;
  maximumHeight_ = height;
  relayout();
}

qreal ComposerTextField::lineHeight() const {
  QFontMetricsF m(font());
  return std::ceil(std::max(m.ascent() + m.descent() + m.leading(), 1.0));
}

qreal ComposerTextField::contentHeight() const {
  const int width = viewport()->width();
  const QString fontKey = font().key();
  const int revision = document()->revision();
  if (revision == cachedRevision_ && width == cachedWidth_ && fontKey == cachedFontKey_) return cachedHeight_;
  // Only the part up to the maximum matters: past it the field scrolls. Summing stops
  // there, so a long draft costs no more than a screenful.
  const qreal limit = fieldMaximumHeight(lineHeight(), maximumHeight_) + 1;
  qreal height = 0;
  for (QTextBlock b = document()->firstBlock(); b.isValid() && height <= limit; b = b.next())
    height += blockBoundingRect(b).height();
  if (height <= 0.5) height = lineHeight();
  cachedRevision_ = revision;
  cachedWidth_ = width;
  cachedFontKey_ = fontKey;
  cachedHeight_ = std::ceil(height);
  return cachedHeight_;
}

int ComposerTextField::fieldHeight() const {
  const qreal h = composer::fieldHeight(lineHeight(), minimumLines_, maximumHeight_, contentHeight());
  return static_cast<int>(std::ceil(h));
}

QSize ComposerTextField::sizeHint() const { return {QPlainTextEdit::sizeHint().width(), fieldHeight()}; }
QSize ComposerTextField::minimumSizeHint() const { return {80, fieldHeight()}; }

void ComposerTextField::relayout() {
  // The scroller shows only once the text is taller than the field may grow.
  const bool overflowing =
      contentHeight() > composer::fieldMaximumHeight(lineHeight(), maximumHeight_) + 0.5;
  setVerticalScrollBarPolicy(overflowing ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  if (!overflowing && verticalScrollBar()->value() != 0) verticalScrollBar()->setValue(0);
  const int h = fieldHeight();
  if (h != lastAskedHeight_) {
    lastAskedHeight_ = h;
    setFixedHeight(h);
    updateGeometry();
    QMetaObject::invokeMethod(this, [this] { ensureCursorVisible(); }, Qt::QueuedConnection);
  }
}

void ComposerTextField::userEdited() {
  if (!replacingFromHistory_ && onHistoryReset) onHistoryReset();
  pendingEdit_ = true;
  if (document()->characterCount() <= kImmediateLimit) {
    flushEdit();
  } else {
    editFlush_->start();
  }
}

void ComposerTextField::flushEdit() {
  if (!pendingEdit_) return;
  pendingEdit_ = false;
  editFlush_->stop();
  const QString text = toPlainText();
  if (text == boundText_) return;
  boundText_ = text;
  if (onTextEdited) onTextEdited(text);
}

void ComposerTextField::keyPressEvent(QKeyEvent* event) {
  if (composing()) {
    // The composition owns Return: it never sends and never breaks the line under it.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      event->accept();
      return;
    }
    QPlainTextEdit::keyPressEvent(event);
    return;
  }
  KeyPress press;
  const auto mods = event->modifiers();
  press.shift = mods & Qt::ShiftModifier;
  press.ctrl = mods & Qt::ControlModifier;
  press.alt = mods & Qt::AltModifier;
  press.meta = mods & Qt::MetaModifier;
  press.sendWithCtrlReturn = sendWithCtrlReturn_;
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: press.command = KeyCommand::newline; break;
    case Qt::Key_Up: press.command = KeyCommand::up; break;
    case Qt::Key_Down: press.command = KeyCommand::down; break;
    default: QPlainTextEdit::keyPressEvent(event); return;
  }
  if (press.command == KeyCommand::newline && onNewlineCommand) onNewlineCommand();
  switch (keyAction(press)) {
    case KeyAction::submit:
      event->accept();
      flushEdit();
      if (onSubmit) onSubmit();
      return;
    case KeyAction::newline:
      event->accept();
      textCursor().insertText(QStringLiteral("\n"));
      QMetaObject::invokeMethod(this, [this] { ensureCursorVisible(); }, Qt::QueuedConnection);
      return;
    case KeyAction::olderPrompt:
    case KeyAction::newerPrompt:
      if (onBrowseHistory && onBrowseHistory(keyAction(press) == KeyAction::olderPrompt)) {
        event->accept();
        return;
      }
      break;
    case KeyAction::none: break;
  }
  QPlainTextEdit::keyPressEvent(event);
}

void ComposerTextField::inputMethodEvent(QInputMethodEvent* event) {
  preedit_ = event->preeditString();
  QPlainTextEdit::inputMethodEvent(event);
  viewport()->update();
}

void ComposerTextField::focusInEvent(QFocusEvent* event) {
  QPlainTextEdit::focusInEvent(event);
  if (onFocusChange) onFocusChange(true);
}

void ComposerTextField::focusOutEvent(QFocusEvent* event) {
  flushEdit();
  QPlainTextEdit::focusOutEvent(event);
  if (onFocusChange) onFocusChange(false);
}

void ComposerTextField::paintEvent(QPaintEvent* event) {
  QPlainTextEdit::paintEvent(event);
  if (!document()->isEmpty() || composing() || prompt_.isEmpty()) return;
  QPainter painter(viewport());
  painter.setFont(font());
  painter.setPen(placeholderColor_);
  const QRect area = viewport()->rect();
  const QString shown = QFontMetrics(font()).elidedText(prompt_, Qt::ElideRight, area.width());
  painter.drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
}

void ComposerTextField::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  relayout();
}

bool ComposerTextField::canInsertFromMimeData(const QMimeData* source) const {
  if (source->hasUrls() || source->hasImage()) return true;
  return QPlainTextEdit::canInsertFromMimeData(source);
}

void ComposerTextField::insertFromMimeData(const QMimeData* source) {
  if (onPaste && onPaste(*source)) return;
  if (source->hasText()) textCursor().insertText(source->text());  // always as plain text
}

bool ComposerTextField::replaceFromHistory(const QString& text, int selectionStart, int selectionLength) {
  if (isReadOnly() || composing()) return false;
  if (toPlainText() != text) {
    replacingFromHistory_ = true;
    QTextCursor all(document());
    all.beginEditBlock();
    all.select(QTextCursor::Document);
    all.insertText(text);
    all.endEditBlock();
    replacingFromHistory_ = false;
  }
  const int total = document()->characterCount() - 1;
  const int start = std::clamp(selectionStart, 0, total);
  QTextCursor c(document());
  c.setPosition(start);
  c.setPosition(std::clamp(start + selectionLength, start, total), QTextCursor::KeepAnchor);
  setTextCursor(c);
  ensureCursorVisible();
  return true;
}

namespace {

int lineOf(const QTextCursor& c) {
  const QTextLayout* layout = c.block().layout();
  if (!layout || layout->lineCount() == 0) return 0;
  return layout->lineForTextPosition(c.positionInBlock()).lineNumber();
}

}  // namespace

bool ComposerTextField::caretOnFirstLine() const {
  QTextCursor c = textCursor();
  return c.block() == document()->firstBlock() && lineOf(c) == 0;
}

bool ComposerTextField::caretOnLastLine() const {
  QTextCursor c = textCursor();
  if (c.block() != document()->lastBlock()) return false;
  const QTextLayout* layout = c.block().layout();
  return !layout || layout->lineCount() == 0 || lineOf(c) == layout->lineCount() - 1;
}

}  // namespace velinto::composer::views
