#include "app/transcript/views/markdown_text.hpp"

#include <QDesktopServices>
#include <QLabel>
#include <QThreadPool>
#include <QTimer>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

#include <mutex>

#include "app/transcript/views/markdown_blocks.hpp"
#include "base/cancel.hpp"

namespace velinto::transcript::views {

// One parse on the thread pool. The view clears `receiver` when it goes away, so a late
// result is never delivered to a dead view.
struct MarkdownText::Job {
  std::mutex mutex;
  MarkdownText* receiver = nullptr;
  base::CancelToken token;
};

namespace {

constexpr int kQuietMs = 150;

}  // namespace

MarkdownText::MarkdownText(qt::WorkspacePalette palette, qreal size, std::optional<QColor> color, QWidget* parent)
    : QWidget(parent), palette_(palette), size_(size), color_(color) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);

  plain_ = new ProseView(this);
  layout_->addWidget(plain_);
  errorLine_ = new QLabel(this);
  errorLine_->setTextFormat(Qt::PlainText);
  errorLine_->setWordWrap(true);
  errorLine_->setContentsMargins(0, 10, 0, 0);
  errorLine_->setFont(palette_.font(size_ - 3));
  QPalette ep = errorLine_->palette();
  ep.setColor(QPalette::WindowText, palette_.color(qt::Ink::error));
  errorLine_->setPalette(ep);
  errorLine_->hide();
  layout_->addWidget(errorLine_);

  quiet_ = new QTimer(this);
  quiet_->setSingleShot(true);
  quiet_->setInterval(kQuietMs);
  connect(quiet_, &QTimer::timeout, this, &MarkdownText::startParse);
  connect(plain_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { openLink(url.toString()); });
  opener_ = [](const QString& target) { QDesktopServices::openUrl(QUrl(target)); };
  showPlain();
}

MarkdownText::~MarkdownText() {
  if (job_) {
    std::lock_guard lock(job_->mutex);
    job_->receiver = nullptr;
    job_->token.cancel();
  }
}

void MarkdownText::setSource(std::string source) {
  if (source == source_ && parsesStarted_ > 0) return;
  source_ = std::move(source);
  if (blocks_.empty()) showPlain();
  scheduleParse();
}

void MarkdownText::scheduleParse() {
  // A change supersedes the parse in flight: stop it and drop whatever it still sends.
  ++generation_;
  if (job_) job_->token.cancel();
  if (!blocks_.empty()) {
    quiet_->start();  // restarts: the parse waits for 150 ms without a change
  } else {
    quiet_->stop();
    startParse();
  }
}

void MarkdownText::startParse() {
  auto job = std::make_shared<Job>();
  job->receiver = this;
  job_ = job;
  const std::uint64_t generation = ++generation_;
  ++parsesStarted_;
  QThreadPool::globalInstance()->start([job, generation, source = source_, parser = parser_] {
    std::vector<ChatMarkdown::Block> blocks;
    std::optional<std::string> error;
    try {
      blocks = parser ? parser(source, &job->token) : ChatMarkdown::blocks(source, &job->token);
    } catch (const ChatMarkdown::Cancelled&) {
      return;
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard lock(job->mutex);
    if (!job->receiver || job->token.cancelled()) return;
    MarkdownText* receiver = job->receiver;
    QMetaObject::invokeMethod(
        receiver,
        [receiver, generation, blocks = std::move(blocks), error]() mutable {
          receiver->applyResult(generation, std::move(blocks), std::move(error));
        },
        Qt::QueuedConnection);
  });
}

void MarkdownText::applyResult(std::uint64_t generation, std::vector<ChatMarkdown::Block> blocks,
                               std::optional<std::string> error) {
  if (generation != generation_) return;
  if (error) {
    blocks_.clear();
    parsingError_ = *error;
    showPlain();
  } else {
    blocks_ = std::move(blocks);
    parsingError_.reset();
    if (blocks_.empty()) showPlain();
    else showBlocks();
  }
  Q_EMIT parseApplied();
}

void MarkdownText::showPlain() {
  for (auto* segment : segments_) segment->deleteLater();
  for (auto* segment : segments_) layout_->removeWidget(segment);
  segments_.clear();
  QTextDocument* doc = plain_->document();
  QTextCursor c(doc);
  c.select(QTextCursor::Document);
  c.removeSelectedText();
  QTextBlockFormat bf;
  bf.setLineHeight(3.5, QTextBlockFormat::LineDistanceHeight);
  c.setBlockFormat(bf);
  QTextCharFormat f;
  f.setFont(palette_.font(size_));
  f.setForeground(color_ ? *color_ : palette_.color(qt::Ink::bodyText));
  c.insertText(QString::fromUtf8(source_.data(), static_cast<int>(source_.size())), f);
  plain_->show();
  errorLine_->setVisible(parsingError_.has_value());
  if (parsingError_) errorLine_->setText(QStringLiteral("Markdown: ") + QString::fromStdString(*parsingError_));
}

void MarkdownText::showBlocks() {
  plain_->hide();
  errorLine_->hide();
  const MarkdownStyle style{palette_, size_, color_};
  std::vector<MarkdownSegment*> next;
  std::vector<double> tops;
  std::size_t index = 0;
  for (std::size_t first = 0; first < blocks_.size(); ++index) {
    const std::size_t last = segmentEnd(blocks_, first);
    const auto type = segmentType(blocks_[first]);
    MarkdownSegment* segment = nullptr;
    if (index < segments_.size() && segments_[index]->type() == type) {
      segment = segments_[index];
      segments_[index] = nullptr;
    } else {
      segment = makeSegment(type, style, this);
      connect(segment, &MarkdownSegment::linkActivated, this, &MarkdownText::openLink);
    }
    segment->display(blocks_, first, last);
    next.push_back(segment);
    tops.push_back(ChatMarkdown::blockTopSpacing(blocks_, first));
    first = last + 1;
  }
  for (auto* old : segments_) {
    if (old) {
      layout_->removeWidget(old);
      old->deleteLater();
    }
  }
  // Lay the kept and the new segments out again in order; the kept ones keep their text
  // layout, only their place changes.
  while (layout_->count() > 2) delete layout_->takeAt(2);
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (tops[i] > 0) layout_->addSpacing(static_cast<int>(tops[i]));
    layout_->addWidget(next[i]);
    next[i]->show();
  }
  segments_ = std::move(next);
}

void MarkdownText::openLink(const QString& target) {
  if (!ChatMarkdown::isLiveLink(target.toStdString())) return;
  if (opener_) opener_(target);
}

}  // namespace velinto::transcript::views
