// ComposerTextField: the composer's prompt editor. A plain-text editor that keeps one
// draft at a time (a draft switch hands the old draft its last edit and clears undo),
// sizes itself between a minimum number of lines and a maximum height and then scrolls,
// draws a themed placeholder, maps Return to send or newline and Up/Down to prompt
// recall, and offers every paste and drop to the composer first so files and images
// become attachments. An open input-method composition (preedit) keeps Return and the
// arrows and is never overwritten from outside.
//
//   auto* field = new ComposerTextField;
//   field->onSubmit = [&] { composer.send("auto", key, false); };
//   field->onTextEdited = [&](const QString& text) { composer.setDraft(key, text); };
//   field->showDraft("W/S/-", "hello");
#pragma once

#include <QPlainTextEdit>
#include <QTimer>

#include <functional>
#include <optional>

#include "app/qt/workspace_palette.hpp"

class QMimeData;

namespace velinto::composer::views {

class ComposerTextField : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit ComposerTextField(QWidget* parent = nullptr);

  // ---- values the composer applies on every update ----
  // Shows the draft named `identity`. Another identity is a draft switch: the draft shown
  // before receives the field's last edit (onDraftLeft), undo is cleared and the caret goes
  // to the end. The same identity with other text is an outside change (the composer
  // cleared the draft): the selection is kept where it fits, unless a composition is open.
  void showDraft(const QString& identity, const QString& text);
  const QString& identity() const { return identity_; }
  void setPrompt(const QString& prompt);
  const QString& prompt() const { return prompt_; }
  void setPalette(const qt::WorkspacePalette& palette, qreal fontSize);
  void setSendWithCtrlReturn(bool on) { sendWithCtrlReturn_ = on; }
  void setMinimumLines(qreal lines);
  void setMaximumFieldHeight(std::optional<qreal> height);

  // ---- callbacks ----
  std::function<void()> onSubmit;
  std::function<void(const QString&)> onTextEdited;                       // every user edit
  std::function<void(const QString& identity, const QString&)> onDraftLeft;  // a switch's last edit
  std::function<void(bool)> onFocusChange;
  // Offered every paste and drop first; true means it took the data.
  std::function<bool(const QMimeData&)> onPaste;
  // Prompt recall: true when the key browsed (older for Up, newer for Down).
  std::function<bool(bool older)> onBrowseHistory;
  // Any Return: a running load of earlier history is abandoned.
  std::function<void()> onNewlineCommand;
  // The recall ends: a user edit, an outside change of the text or a draft switch.
  std::function<void()> onHistoryReset;

  // ---- state ----
  bool composing() const { return !preedit_.isEmpty(); }
  // Hands an edit still held back to onTextEdited now (see kImmediateLimit).
  void flushEdit();
  // Drafts up to this many characters reach onTextEdited at every keystroke; longer ones
  // once typing pauses (and always before a send or a draft switch), so a keystroke in a
  // long draft costs what it costs in a plain editor.
  static constexpr int kImmediateLimit = 20000;
  qreal lineHeight() const;
  // The height the field asks for at its current width.
  int fieldHeight() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Writes recalled text as one undo step and puts the caret at its end.
  bool replaceFromHistory(const QString& text, int selectionStart, int selectionLength);
  bool caretOnFirstLine() const;
  bool caretOnLastLine() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;

 private:
  void userEdited();
  void relayout();
  qreal contentHeight() const;

  QString identity_;
  QString boundText_;  // the draft's text as last given or last edited
  QString styleKey_;
  bool replacingFromHistory_ = false;
  bool pendingEdit_ = false;
  QTimer* editFlush_ = nullptr;
  QString prompt_;
  QString preedit_;
  QColor placeholderColor_;
  qreal minimumLines_ = 1;
  std::optional<qreal> maximumHeight_;
  bool sendWithCtrlReturn_ = false;
  bool syncing_ = false;
  // Height cache: valid for one document revision, width and font.
  mutable int cachedRevision_ = -1;
  mutable int cachedWidth_ = -1;
  mutable QString cachedFontKey_;
  mutable qreal cachedHeight_ = 0;
  int lastAskedHeight_ = 0;
};

}  // namespace velinto::composer::views
