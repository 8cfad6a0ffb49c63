// MarkdownText: one Markdown text of the transcript drawn as blocks: headings, list items
// with markers and indentation, code blocks in boxes that scroll sideways, tables as
// grids, paragraphs, quotes and rules, all selectable. The Markdown is parsed on Qt's
// thread pool; while a reply streams and blocks already show, a new parse starts once the
// text has been quiet for 150 ms, and blocks that did not change keep their layout.
//
//   auto* text = new MarkdownText(palette, 15);
//   text->setSource(reply.text);            // plain text shows until the blocks arrive
//   layout->addWidget(text);
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/qt/workspace_palette.hpp"
#include "app/transcript/chat_markdown.hpp"

class QLabel;
class QTimer;
class QVBoxLayout;

namespace velinto::transcript::views {

class MarkdownSegment;
class ProseView;

class MarkdownText : public QWidget {
  Q_OBJECT

 public:
  using Parser = std::function<std::vector<ChatMarkdown::Block>(std::string_view, const base::CancelToken*)>;
  using LinkOpener = std::function<void(const QString&)>;

  // `size` is the base text size in logical pixels; `color` the body colour (the
  // palette's body and quote colours when absent).
  explicit MarkdownText(qt::WorkspacePalette palette, qreal size = 15, std::optional<QColor> color = {},
                        QWidget* parent = nullptr);
  ~MarkdownText() override;

  void setSource(std::string source);
  const std::string& source() const { return source_; }
  const std::vector<ChatMarkdown::Block>& blocks() const { return blocks_; }
  const std::optional<std::string>& parsingError() const { return parsingError_; }

  // Opens a live link (http, https, mailto) the user clicked or pressed Return on; the
  // default hands it to the desktop. Other targets never reach it.
  void setLinkOpener(LinkOpener opener) { opener_ = std::move(opener); }

  // Parses started so far (tests count them to check the coalescing).
  int parsesStarted() const { return parsesStarted_; }
  // Stands in for the Markdown parser (tests use it to make a parse fail or stall).
  void setParser(Parser parser) { parser_ = std::move(parser); }

 Q_SIGNALS:
  // A parse result (blocks or an error) has been applied.
  void parseApplied();

 private:
  struct Job;
  void scheduleParse();
  void startParse();
  void applyResult(std::uint64_t generation, std::vector<ChatMarkdown::Block> blocks,
                   std::optional<std::string> error);
  void showPlain();
  void showBlocks();
  void openLink(const QString& target);

  qt::WorkspacePalette palette_;
  qreal size_;
  std::optional<QColor> color_;
  std::string source_;
  std::vector<ChatMarkdown::Block> blocks_;
  std::optional<std::string> parsingError_;
  Parser parser_;
  LinkOpener opener_;
  int parsesStarted_ = 0;
  std::uint64_t generation_ = 0;
  std::shared_ptr<Job> job_;
  QTimer* quiet_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
  ProseView* plain_ = nullptr;
  QLabel* errorLine_ = nullptr;
  std::vector<MarkdownSegment*> segments_;
};

}  // namespace velinto::transcript::views
