// ConversationRowsView: the transcript's rows as a virtualised list. Only the rows near
// the viewport have widgets; every other row is a height in a `RowHeights` index, measured
// once per width or estimated from its text until it comes into view. The reader's place
// is kept as a row and an offset into it, so rows that grow above (history arriving,
// estimates corrected) never move what the reader sees; while the transcript follows its
// tail the view stays pinned to the bottom instead.
//
//   auto* rows = new ConversationRowsView(palette, slots);
//   rows->publish(publication);          // the window of items, live facts, top control
//   rows->setStickToBottom(following && !userScrolling);
//   connect(rows, &ConversationRowsView::metricsChanged, ...);   // feed TranscriptScroll
//
// A publication costs the rows near the viewport and the changed tail, never the length of
// the transcript. GUI thread only.
#pragma once

#include <QAbstractScrollArea>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/conversation/column/row_heights.hpp"
#include "app/conversation/column/rows_window.hpp"
#include "app/conversation/transcript_scroll.hpp"
#include "app/conversation/views/conversation_row.hpp"

class QTimer;

namespace velinto::conversation::views {

class TopControlView;

struct RowsPublication {
  column::Items items;
  std::size_t first = 0;  // items hidden above the window
  column::RowsWindow::LiveInputs live;
  RowEnvironment env;
  std::optional<column::AgentIdentity> sessionAgent;
  column::TopControl top;
};

class ConversationRowsView : public QAbstractScrollArea {
  Q_OBJECT

 public:
  ConversationRowsView(const qt::WorkspacePalette& palette, std::shared_ptr<RowSlots> slots, QWidget* parent = nullptr);
  ~ConversationRowsView() override;

  void publish(RowsPublication publication);
  // Pinned to the bottom while the transcript follows and the reader is not scrolling.
  void setStickToBottom(bool stick);
  bool stickToBottom() const { return stick_; }
  void scrollToBottom();
  // Puts the row showing `id` (itself or folded into it) at the top or the centre; false
  // when no shown row has it.
  bool scrollToRow(const std::string& id, bool centred);
  void scrollBy(std::int64_t dy);
  // Padding around the rows and the widest the text column gets.
  void setInsets(int side, int top, int bottom);
  void setMaxMeasure(int width);

  TranscriptMetrics metrics() const { return metrics_; }
  std::size_t rowCount() const { return heights_.size() > 0 ? end_ - first_ : 0; }
  // The ids of the rows that have a widget on screen, top to bottom.
  std::vector<std::string> shownRowIds() const;
  ConversationRowWidget* rowWidget(const std::string& id) const;
  QWidget* topControl() const;
  // Rows measured since the view was made: a counter for tests and benchmarks.
  long measuredRows() const { return measured_; }
  long builtRows() const { return built_; }

 Q_SIGNALS:
  void metricsChanged(conversation::TranscriptMetrics before, conversation::TranscriptMetrics after);
  void scrollPhaseChanged(conversation::ScrollPhase from, conversation::ScrollPhase to);
  void loadEarlierClicked();
  void showEarlierClicked();
  void endPressed();

 protected:
  void resizeEvent(QResizeEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  bool viewportEvent(QEvent*) override;
  void scrollContentsBy(int, int) override {}

 private:
  struct Row {
    std::string id;
    int measuredWidth = -1;  // -1: the height is an estimate
  };
  struct Measured {
    int width;
    int height;
  };
  const ConversationItem& item(std::size_t abs) const { return pub_.items.turn(abs); }
  std::int64_t rowsTop() const;
  std::int64_t rowTop(std::size_t abs) const;
  std::int64_t contentHeight() const;
  std::int64_t maxPos() const;
  int contentWidth() const;
  int estimate(const ConversationItem& item) const;
  void rebuildIndex();
  void refreshTail(std::size_t from);
  void recordAnchor();
  void restoreAnchor();
  void relayout();
  void scheduleRelayout();
  ConversationRowWidget* widgetFor(std::size_t abs);
  bool syncWidget(ConversationRowWidget* w, std::size_t abs);  // true when the row changed
  int measure(ConversationRowWidget* w) const;
  void release(const std::string& id);
  void setPhase(ScrollPhase phase);
  void userScroll(std::int64_t dy);
  void updateTopControl();
  void syncScrollBar();
  // Run times of the runs around row `abs`, computed for the rows near it only.
  void ensureRuns(std::size_t abs);

  qt::WorkspacePalette palette_;
  std::shared_ptr<RowSlots> slots_;
  RowsPublication pub_;
  std::size_t first_ = 0, end_ = 0;   // absolute item indexes of the window
  std::size_t origin_ = 0;            // absolute index of heights_ row 0
  std::size_t tailFrom_ = 0;          // rows from here may change in the next publication
  column::RowHeights heights_;
  std::vector<Row> rows_;             // parallel to heights_
  std::unordered_map<std::string, std::size_t> indexOf_;     // id -> absolute index
  std::unordered_map<std::string, Measured> measuredById_;  // heights kept across rebuilds
  std::map<std::string, std::int64_t> runs_;
  std::size_t runsFrom_ = 0, runsTo_ = 0;  // the rows whose runs are in runs_

  std::unordered_map<std::string, ConversationRowWidget*> live_;
  std::list<ConversationRowWidget*> spare_;  // recently hidden rows, newest first
  TopControlView* top_ = nullptr;
  int topHeight_ = 0;

  std::int64_t pos_ = 0;
  std::optional<std::string> anchorId_;
  std::int64_t anchorOffset_ = 0;
  bool stick_ = true;
  int side_ = 20, topPad_ = 48, bottomPad_ = 72, maxMeasure_ = 860;
  int lastWidth_ = -1;
  bool inRelayout_ = false;
  bool programmatic_ = false;
  TranscriptMetrics metrics_;
  ScrollPhase phase_ = ScrollPhase::idle;
  QTimer* idleTimer_ = nullptr;
  QTimer* relayoutTimer_ = nullptr;
  long measured_ = 0, built_ = 0;
};

}  // namespace velinto::conversation::views
