// The widgets of a tool call in the transcript: the line that opens it (`CallRow`: chevron,
// tool badge, digest, status group), the pieces other rows share (`ToolBadge`,
// `ToolRowStatusTrailing`, `LiveElapsedBadge`, `LiveStatusDot`) and the detail panel
// under an opened line (`CallDetailView`: metadata, edit diff or arguments, result).
//
//   auto* row = new CallRow(palette, entry, keys, {.isLiveRollup = live});
//   layout->addWidget(row);            // Space, Return or a click toggles entry.id in keys
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/qt/workspace_palette.hpp"
#include "app/transcript/call_row.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace velinto::transcript::views {

// A 6 x 6 dot beside a live status.
class LiveStatusDot : public QWidget {
  Q_OBJECT

 public:
  explicit LiveStatusDot(QColor color, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {6, 6}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor color_;
};

// Counts up the whole seconds since `startedAtMs`. All badges on screen share one
// 1-second timer; hidden badges are not refreshed.
class LiveElapsedBadge : public QWidget {
  Q_OBJECT

 public:
  LiveElapsedBadge(const qt::WorkspacePalette& palette, std::int64_t startedAtMs, QWidget* parent = nullptr);
  ~LiveElapsedBadge() override;
  QString text() const { return text_; }
  QSize sizeHint() const override;
  // The clock the badges read (milliseconds since 1970); tests put in their own.
  static void setClock(std::function<std::int64_t()> nowMs);
  // Badges the shared timer refreshes right now.
  static int refreshedCount();
  void refresh();

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  qt::WorkspacePalette palette_;
  std::int64_t startedAtMs_;
  QString text_;
};

// The tool's label with its symbol, tinted by its action category.
class ToolBadge : public QWidget {
  Q_OBJECT

 public:
  ToolBadge(const qt::WorkspacePalette& palette, const ToolStyle& style, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text() const;
  qt::WorkspacePalette palette_;
  ToolStyle style_;
};

// The status group at the right end of a tool line.
class ToolRowStatusTrailing : public QWidget {
  Q_OBJECT

 public:
  ToolRowStatusTrailing(const qt::WorkspacePalette& palette, const StatusTrailing& status, QWidget* parent = nullptr);
};

// The panel under an opened call: metadata line, edit diff (12 lines until opened) or raw
// arguments, and the result.
class Chevron;

class CallDetailView : public QWidget {
  Q_OBJECT

 public:
  CallDetailView(const qt::WorkspacePalette& palette, const conversation::ToolCall& call, QWidget* parent = nullptr);
  bool showsAllDiffLines() const { return showAll_; }
  void setShowAllDiffLines(bool all);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void buildDiffLines();
  qt::WorkspacePalette palette_;
  conversation::ToolCall call_;
  bool showAll_ = false;
  QWidget* diffLines_ = nullptr;
  QPushButton* showAllButton_ = nullptr;
};

struct CallRowFlags {
  bool isLiveRollup = false;
  bool emphasizeErrors = false;
  bool emphasizeInterrupted = false;
};

// One tool call line; its detail shows while the entry's id is in `keys`. With `onToggle`
// the row only reports its key, else it toggles `keys` itself.
class CallRow : public QWidget {
  Q_OBJECT

 public:
  CallRow(const qt::WorkspacePalette& palette, conversation::ToolEntry entry, ExpandedKeys& keys, CallRowFlags flags,
          std::function<void(const std::string&)> onToggle = {}, QWidget* parent = nullptr);
  QWidget* line() const { return line_; }
  CallDetailView* detail() const { return detail_; }

 private:
  void activate();
  void sync();

  qt::WorkspacePalette palette_;
  conversation::ToolEntry entry_;
  ExpandedKeys& keys_;
  std::function<void(const std::string&)> onToggle_;
  QWidget* line_ = nullptr;
  Chevron* chevron_ = nullptr;
  CallDetailView* detail_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
  QString accessibleLabel_;
  base::Subscription keysSub_;
};

}  // namespace velinto::transcript::views
