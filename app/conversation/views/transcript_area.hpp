// TranscriptArea: the scrolling transcript of a conversation column. It shows the active
// conversation's rows in a `ConversationRowsView`, feeds the view's measurements and the
// reader's scroll phases to the column's `TranscriptScroll`, follows the tail while that
// says so, puts the reading place back after older history arrives, scrolls to rows the
// conversation asks for, and offers the jump button and the "Jump to the newest message"
// bar while the reader is away from the tail.
//
//   TranscriptScroll scroll;
//   auto* area = new TranscriptArea(palette, model, scroll, std::make_shared<RowSlots>());
//   area->setIdentity(conversationId);   // a new identity follows the tail again
//
// GUI thread only; the model must live on the GUI thread's executor.
#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "app/conversation/column/rows_window.hpp"
#include "app/conversation/conversation_model.hpp"
#include "app/conversation/transcript_scroll.hpp"
#include "app/conversation/views/rows_view.hpp"

class QPushButton;
class QToolButton;
class QTimer;

namespace velinto::conversation::views {

class TranscriptArea : public QWidget {
  Q_OBJECT

 public:
  TranscriptArea(const qt::WorkspacePalette& palette, ConversationModel& model, TranscriptScroll& scroll,
                 std::shared_ptr<RowSlots> slots, QWidget* parent = nullptr);
  ~TranscriptArea() override;

  void setIdentity(const std::string& identity);
  void setEnvironment(const RowEnvironment& env);
  ConversationRowsView* rows() const { return rows_; }
  QToolButton* jumpButton() const { return jump_; }
  QPushButton* topBar() const { return topBar_; }
  const column::RowsWindow& window() const { return window_; }
  // Publications drawn so far (tests).
  long publications() const { return publications_; }
  // Draws the model's current state now instead of at the next turn of the event loop.
  void publishNow();

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void modelChanged(ModelField field);
  void scrollChanged(TranscriptScroll::Field field);
  void schedulePublish();
  column::HistoryState history() const;
  column::Items items() const;
  void syncControls();
  void placeJumpButton();
  void restoreHistory();
  void jumpToTarget();
  // Two scrolls to `id`, one turn of the event loop and 35 ms apart, each only while the
  // recorded drag, jump and session are still current.
  void scrollTwice(std::string id, bool centred);
  void loadEarlier();
  void showEarlier();

  qt::WorkspacePalette palette_;
  ConversationModel& model_;
  TranscriptScroll& scroll_;
  RowEnvironment env_;
  column::RowsWindow window_;
  ConversationRowsView* rows_ = nullptr;
  QToolButton* jump_ = nullptr;
  QPushButton* topBar_ = nullptr;
  QWidget* topBarBox_ = nullptr;
  QTimer* publishTimer_ = nullptr;
  base::Subscription modelSub_, scrollSub_;
  bool following_ = true;
  long publications_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velinto::conversation::views
