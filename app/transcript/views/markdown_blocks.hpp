// The pieces MarkdownText stacks: a run of prose blocks (headings, list items, paragraphs,
// quotes) in one selectable document, a code box, a table grid and a rule. Text reaches
// them only as characters with formats: agent text is never read as HTML and nothing is
// ever loaded for it.
#pragma once

#include <QTextBrowser>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "app/qt/workspace_palette.hpp"
#include "app/transcript/chat_markdown.hpp"

namespace velinto::transcript::views {

// How a text is styled: the palette, the base size and the body colour of a MarkdownText.
struct MarkdownStyle {
  qt::WorkspacePalette palette;
  qreal size = 15;
  std::optional<QColor> color;

  QColor body() const { return color ? *color : palette.color(qt::Ink::bodyText); }
  QColor quote() const { return color ? *color : palette.color(qt::Ink::panelDetail); }
  // The character format of one run at size `s` and base weight `w`: strong is semibold,
  // emphasis italic, code monospaced on a tinted ground; live links underlined in
  // accentInk, other targets plain text.
  QTextCharFormat runFormat(const ChatMarkdown::Run& run, qreal s, QFont::Weight w, const QColor& base) const;
};

// A read-only, selectable text view as tall as its text at the width it is given.
class ProseView : public QTextBrowser {
  Q_OBJECT

 public:
  explicit ProseView(QWidget* parent = nullptr, bool wrap = true);
  bool hasHeightForWidth() const override { return wrap_; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Never fetches anything: images and other resources named by a text stay unloaded.
  QVariant loadResource(int type, const QUrl& name) override;
  void setPadding(int left, int top, int right, int bottom);
  // Shows `doc` (built elsewhere, now owned by this view) in place of the current text.
  void replaceDocument(QTextDocument* doc);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  bool wrap_;
  QMargins padding_;
};

// One piece of the stack, built from the blocks [first, last] of a parse.
class MarkdownSegment : public QWidget {
  Q_OBJECT

 public:
  enum class Type { prose, code, table, rule };
  MarkdownSegment(Type type, QWidget* parent) : QWidget(parent), type_(type) {}
  Type type() const { return type_; }
  // Shows the blocks; returns false when this segment cannot take them (then the caller
  // makes a new one). A prose segment keeps the blocks that did not change.
  virtual bool display(const std::vector<ChatMarkdown::Block>& all, std::size_t first, std::size_t last) = 0;

 Q_SIGNALS:
  void linkActivated(const QString& target);

 private:
  Type type_;
};

MarkdownSegment* makeSegment(MarkdownSegment::Type type, const MarkdownStyle& style, QWidget* parent);

// The segment type of a block, and where each run of blocks of one segment ends: prose
// blocks join, each code block, rule and table (all its cells) stands alone.
MarkdownSegment::Type segmentType(const ChatMarkdown::Block& block);
std::size_t segmentEnd(const std::vector<ChatMarkdown::Block>& blocks, std::size_t first);

}  // namespace velinto::transcript::views
