#include "app/transcript/views/markdown_blocks.hpp"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextTable>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace velinto::transcript::views {
namespace {

using Block = ChatMarkdown::Block;
using Kind = Block::Kind;

// Line feeds inside a block (hard breaks, a list item's second paragraph) stay inside one
// text block, so each Markdown block is exactly one block of the document.
QString blockText(const std::string& text) {
  QString s = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
  s.replace(QLatin1Char('\n'), QChar::LineSeparator);
  return s;
}

bool sameContent(const Block& a, const Block& b) {
  return a.kind == b.kind && a.level == b.level && a.marker == b.marker && a.depth == b.depth &&
         a.language == b.language && a.row == b.row && a.column == b.column && a.runs == b.runs;
}

qreal lineSpacingFor(qreal size) { return size > 14.5 ? 3.5 : 2.5; }

QTextBlockFormat lineFormat(qreal size) {
  QTextBlockFormat f;
  f.setLineHeight(lineSpacingFor(size), QTextBlockFormat::LineDistanceHeight);
  return f;
}

void insertRuns(QTextCursor& c, const std::vector<ChatMarkdown::Run>& runs, const MarkdownStyle& style, qreal size,
                QFont::Weight weight, const QColor& base) {
  for (const auto& run : runs) {
    if (!run.text.empty()) c.insertText(blockText(run.text), style.runFormat(run, size, weight, base));
  }
}

void paintBox(QWidget* w, const qt::WorkspacePalette& palette) {
  QPainter p(w);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = QRectF(w->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(palette.color(qt::Ink::hairline), 1));
  p.setBrush(palette.color(qt::Ink::detailFill));
  p.drawRoundedRect(r, 8, 8);
}

// Headings, list items, paragraphs and quotes of one stretch, as the blocks of one document.
class ProseSegment : public MarkdownSegment {
 public:
  ProseSegment(const MarkdownStyle& style, QWidget* parent) : MarkdownSegment(Type::prose, parent), style_(style) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new ProseView(this);
    layout->addWidget(view_);
    connect(view_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { Q_EMIT linkActivated(url.toString()); });
  }

  bool display(const std::vector<Block>& all, std::size_t first, std::size_t last) override {
    std::vector<Shown> next;
    for (std::size_t i = first; i <= last; ++i) next.push_back({all[i], i == first ? 0 : ChatMarkdown::blockTopSpacing(all, i)});
    std::size_t k = 0;
    while (k < shown_.size() && k < next.size() && shown_[k].top == next[k].top && sameContent(shown_[k].block, next[k].block)) ++k;
    if (k == shown_.size() && k == next.size()) return true;
    QTextDocument* doc = view_->document();
    QTextCursor c(doc);
    c.beginEditBlock();
    if (k == 0) {
      c.select(QTextCursor::Document);
      c.removeSelectedText();
      c.setBlockFormat(QTextBlockFormat());
    } else {
      // Keep blocks 0..k-1 with their layout; drop the rest and write it anew.
      QTextBlock from = doc->findBlockByNumber(static_cast<int>(k));
      c.movePosition(QTextCursor::End);
      if (from.isValid()) {
        c.setPosition(from.position() - 1);
        c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        c.removeSelectedText();
      }
    }
    for (std::size_t i = k; i < next.size(); ++i) {
      if (i > 0) c.insertBlock();
      write(c, next[i]);
    }
    c.endEditBlock();
    shown_ = std::move(next);
    return true;
  }

  ProseView* view() const { return view_; }

 private:
  struct Shown {
    Block block;
    double top;
  };

  void write(QTextCursor& c, const Shown& shown) {
    const Block& b = shown.block;
    qreal size = style_.size;
    QFont::Weight weight = QFont::Normal;
    QColor base = style_.body();
    QTextBlockFormat bf;
    if (b.kind == Kind::heading) {
      size = std::max(style_.size + 3.5 - b.level, style_.size - 1);
      weight = QFont::Bold;
      base = style_.palette.color(qt::Ink::rowHeading);
      bf.setHeadingLevel(b.level);
    } else if (b.kind == Kind::quote) {
      bf.setLeftMargin(12);
      base = style_.quote();
    }
    bf.setTopMargin(shown.top);
    bf.setLineHeight(lineSpacingFor(size), QTextBlockFormat::LineDistanceHeight);
    if (b.kind == Kind::list) {
      // The marker sits right-aligned in a column of at least 15 px, the text 7 px after it;
      // wrapped lines start under the text.
      QTextCharFormat marker;
      marker.setFont(style_.palette.font(style_.size));
      marker.setForeground(style_.palette.color(qt::Ink::detail));
      QFontMetricsF metrics(marker.font());
      const QString text = QString::fromStdString(b.marker);
      const qreal width = metrics.horizontalAdvance(text);
      bf.setLeftMargin(b.depth * 15.0 + std::max<qreal>(15, width) + 7);
      bf.setTextIndent(-(width + 7));
      c.setBlockFormat(bf);
      c.insertText(text, marker);
      QTextCharFormat gap = marker;
      QFont gapFont = marker.font();
      gapFont.setLetterSpacing(QFont::AbsoluteSpacing, 7 - metrics.horizontalAdvance(QLatin1Char(' ')));
      gap.setFont(gapFont);
      c.insertText(QStringLiteral(" "), gap);
    } else {
      c.setBlockFormat(bf);
    }
    insertRuns(c, b.runs, style_, size, weight, base);
  }

  MarkdownStyle style_;
  ProseView* view_;
  std::vector<Shown> shown_;
};

// A code block: its language above, the code in a box that scrolls sideways.
class CodeBox : public MarkdownSegment {
 public:
  CodeBox(const MarkdownStyle& style, QWidget* parent) : MarkdownSegment(Type::code, parent), style_(style) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    hint_ = new QLabel(this);
    hint_->setTextFormat(Qt::PlainText);
    hint_->setContentsMargins(14, 9, 14, 0);
    hint_->setFont(style.palette.font(style.size - 3, QFont::DemiBold));
    QPalette hp = hint_->palette();
    hp.setColor(QPalette::WindowText, style.palette.color(qt::Ink::panelDetail));
    hint_->setPalette(hp);
    layout->addWidget(hint_);
    code_ = new ProseView(this, false);
    code_->setPadding(14, 10, 14, 18);
    layout->addWidget(code_);
  }

  bool display(const std::vector<Block>& all, std::size_t first, std::size_t) override {
    const Block& b = all[first];
    if (shown_ && sameContent(*shown_, b)) return true;
    shown_ = b;
    const bool hasHint = b.language && !b.language->empty();
    hint_->setVisible(hasHint);
    hint_->setText(hasHint ? QString::fromStdString(*b.language) : QString());
    QTextCursor c(code_->document());
    c.select(QTextCursor::Document);
    c.removeSelectedText();
    QTextCharFormat f;
    f.setFont(qt::WorkspacePalette::monospaced(style_.size - 1.5));
    f.setForeground(style_.palette.color(qt::Ink::fieldText));
    c.setBlockFormat(lineFormat(2));
    c.insertText(QString::fromUtf8(b.plainText().c_str()), f);
    return true;
  }

 protected:
  void paintEvent(QPaintEvent*) override { paintBox(this, style_.palette); }

 private:
  MarkdownStyle style_;
  QLabel* hint_;
  ProseView* code_;
  std::optional<Block> shown_;
};

// The cells of one table as a grid: one grid row per row number, cells in block order.
class TableBox : public MarkdownSegment {
 public:
  TableBox(const MarkdownStyle& style, QWidget* parent) : MarkdownSegment(Type::table, parent), style_(style) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    grid_ = new ProseView(this, false);
    grid_->setPadding(14, 12, 14, 18);
    layout->addWidget(grid_);
    connect(grid_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { Q_EMIT linkActivated(url.toString()); });
  }

  bool display(const std::vector<Block>& all, std::size_t first, std::size_t last) override {
    std::vector<Block> cells(all.begin() + static_cast<std::ptrdiff_t>(first), all.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    if (cells.size() == shown_.size() && std::equal(cells.begin(), cells.end(), shown_.begin(), sameContent)) return true;
    // A grid of many thousand rows would hold the GUI thread for seconds: the first
    // kMaxTableRows rows are drawn and a line says how many more the table has.
    std::map<int, std::vector<const Block*>> rows;
    std::set<int> hiddenRows;
    for (const auto& cell : cells) {
      auto it = rows.find(cell.row);
      if (it == rows.end() && rows.size() >= kMaxTableRows) {
        hiddenRows.insert(cell.row);
        continue;
      }
      rows[cell.row].push_back(&cell);
    }
    const std::size_t hidden = hiddenRows.size();
    int columns = 1;
    for (const auto& [row, inRow] : rows) columns = std::max(columns, static_cast<int>(inRow.size()));

    // Built apart from the view and handed over whole: no layout runs while cells fill.
    auto* doc = new QTextDocument(grid_);
    doc->setDocumentMargin(0);
    doc->setUndoRedoEnabled(false);
    QTextCursor c(doc);
    c.beginEditBlock();
    QTextTableFormat tf;
    tf.setBorder(0);
    tf.setBorderStyle(QTextFrameFormat::BorderStyle_None);
    tf.setCellSpacing(0);
    tf.setCellPadding(0);
    tf.setMargin(0);
    QTextTable* table = c.insertTable(static_cast<int>(rows.size()), columns, tf);
    const qreal size = style_.size - 1;
    int r = 0;
    for (const auto& [row, inRow] : rows) {
      for (int col = 0; col < static_cast<int>(inRow.size()); ++col) {
        // The gaps between columns and rows are the cell text's own margins: setting a
        // format on each cell costs far more in a large grid.
        QTextCursor cc = table->cellAt(r, col).firstCursorPosition();
        QTextBlockFormat bf = lineFormat(size);
        bf.setRightMargin(col + 1 < columns ? 18 : 0);
        bf.setBottomMargin(r + 1 < static_cast<int>(rows.size()) ? 8 : 0);
        cc.setBlockFormat(bf);
        insertRuns(cc, inRow[col]->runs, style_, size, row == 0 ? QFont::DemiBold : QFont::Normal, style_.body());
      }
      ++r;
    }
    if (hidden > 0) {
      c.movePosition(QTextCursor::End);
      QTextBlockFormat more = lineFormat(size);
      more.setTopMargin(8);
      c.insertBlock(more);
      QTextCharFormat f;
      f.setFont(style_.palette.font(size));
      f.setForeground(style_.palette.color(qt::Ink::panelDetail));
      c.insertText(QStringLiteral("\u2026 %1 more rows").arg(QLocale(QLocale::English).toString(qulonglong(hidden))), f);
    }
    c.endEditBlock();
    grid_->replaceDocument(doc);
    shown_ = std::move(cells);
    return true;
  }

 protected:
  void paintEvent(QPaintEvent*) override { paintBox(this, style_.palette); }

 private:
  static constexpr std::size_t kMaxTableRows = 200;
  MarkdownStyle style_;
  ProseView* grid_;
  std::vector<Block> shown_;
};

class RuleLine : public MarkdownSegment {
 public:
  RuleLine(const MarkdownStyle& style, QWidget* parent) : MarkdownSegment(Type::rule, parent), style_(style) {
    setFixedHeight(9);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  bool display(const std::vector<Block>&, std::size_t, std::size_t) override { return true; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(QRect(0, 4, width(), 1), style_.palette.color(qt::Ink::hairline));
  }

 private:
  MarkdownStyle style_;
};

}  // namespace

QTextCharFormat MarkdownStyle::runFormat(const ChatMarkdown::Run& run, qreal s, QFont::Weight w, const QColor& base) const {
  QTextCharFormat f;
  QColor fg = base;
  const bool strong = run.intents & ChatMarkdown::strong;
  QFont font;
  if (run.intents & ChatMarkdown::code) {
    font = qt::WorkspacePalette::monospaced(s - 0.5, strong ? QFont::DemiBold : QFont::Normal);
    fg = palette.color(qt::Ink::accentInk);
    QColor ground = palette.color(qt::Ink::selection);
    ground.setAlphaF(0.24f);
    f.setBackground(ground);
  } else {
    font = palette.font(s, strong ? QFont::DemiBold : w, run.intents & ChatMarkdown::emphasis);
  }
  if (s > 15.5) font.setLetterSpacing(QFont::AbsoluteSpacing, -0.3);
  f.setFont(font);
  if (!run.link.empty() && ChatMarkdown::isLiveLink(run.link)) {
    fg = palette.color(qt::Ink::accentInk);
    f.setFontUnderline(true);
    f.setAnchor(true);
    f.setAnchorHref(QString::fromStdString(run.link));
  }
  f.setForeground(fg);
  return f;
}

ProseView::ProseView(QWidget* parent, bool wrap) : QTextBrowser(parent), wrap_(wrap) {
  setFrameShape(QFrame::NoFrame);
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setUndoRedoEnabled(false);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse |
                          Qt::LinksAccessibleByKeyboard);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(wrap ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
  setLineWrapMode(wrap ? QTextEdit::WidgetWidth : QTextEdit::NoWrap);
  document()->setDocumentMargin(0);
  viewport()->setAutoFillBackground(false);
  QPalette p = palette();
  p.setColor(QPalette::Base, Qt::transparent);
  setPalette(p);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, [this] { updateGeometry(); });
}

int ProseView::heightForWidth(int width) const {
  QTextDocument* doc = document();
  const int inner = std::max(1, width - padding_.left() - padding_.right());
  int bar = 0;
  if (wrap_) {
    if (doc->textWidth() != inner) doc->setTextWidth(inner);
  } else if (doc->idealWidth() > inner) {
    bar = horizontalScrollBar()->sizeHint().height();
  }
  return static_cast<int>(std::ceil(doc->size().height())) + padding_.top() + padding_.bottom() + bar;
}

QSize ProseView::sizeHint() const {
  const int w = width() > 0 ? width() : 400;
  return {w, heightForWidth(w)};
}

void ProseView::replaceDocument(QTextDocument* doc) {
  // setDocument deletes the previous document when this view owns it.
  doc->setParent(this);
  setDocument(doc);
  connect(doc->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, [this] { updateGeometry(); });
  updateGeometry();
}

QSize ProseView::minimumSizeHint() const { return {0, 0}; }

QVariant ProseView::loadResource(int, const QUrl&) { return {}; }

void ProseView::setPadding(int left, int top, int right, int bottom) {
  padding_ = QMargins(left, top, right, bottom);
  setViewportMargins(padding_);
  updateGeometry();
}

void ProseView::resizeEvent(QResizeEvent* event) {
  QTextBrowser::resizeEvent(event);
  updateGeometry();
}

void ProseView::wheelEvent(QWheelEvent* event) {
  // Vertical wheel turns belong to the transcript around this text, not to the text.
  if (wrap_ || std::abs(event->angleDelta().y()) >= std::abs(event->angleDelta().x())) {
    event->ignore();
    return;
  }
  QTextBrowser::wheelEvent(event);
}

MarkdownSegment* makeSegment(MarkdownSegment::Type type, const MarkdownStyle& style, QWidget* parent) {
  switch (type) {
    case MarkdownSegment::Type::prose: return new ProseSegment(style, parent);
    case MarkdownSegment::Type::code: return new CodeBox(style, parent);
    case MarkdownSegment::Type::table: return new TableBox(style, parent);
    case MarkdownSegment::Type::rule: return new RuleLine(style, parent);
  }
  return nullptr;
}

MarkdownSegment::Type segmentType(const ChatMarkdown::Block& block) {
  switch (block.kind) {
    case Kind::code: return MarkdownSegment::Type::code;
    case Kind::table: return MarkdownSegment::Type::table;
    case Kind::rule: return MarkdownSegment::Type::rule;
    default: return MarkdownSegment::Type::prose;
  }
}

std::size_t segmentEnd(const std::vector<ChatMarkdown::Block>& blocks, std::size_t first) {
  const auto type = segmentType(blocks[first]);
  std::size_t last = first;
  if (type == MarkdownSegment::Type::prose) {
    while (last + 1 < blocks.size() && segmentType(blocks[last + 1]) == type) ++last;
  } else if (type == MarkdownSegment::Type::table) {
    while (last + 1 < blocks.size() && blocks[last + 1].kind == Kind::table && blocks[last + 1].tableId == blocks[first].tableId) ++last;
  }
  return last;
}

}  // namespace velinto::transcript::views
