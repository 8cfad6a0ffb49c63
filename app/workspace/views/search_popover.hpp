// SearchPopover: the popup under the top bar's search control. One field ("Search this
// workspace", focused on open) over the newest titled turns loaded when it opened and the
// workspaces; Return runs the first hit, Escape closes, rows are chosen with the pointer.
//
//   auto* search = new SearchPopover(model, {.turns = snapshotTurns, .jumpToTurn = jump}, window);
//   search->popup(anchor->mapToGlobal(QPoint(0, anchor->height())));
#pragma once

#include "app/workspace/chrome/search_hits.hpp"

#include <QFrame>

#include <functional>

class QLineEdit;
class QLabel;
class QVBoxLayout;
class QScrollArea;

namespace velinto::workspace::views {

struct SearchPopoverServices {
  std::function<std::vector<chrome::SearchTurn>()> turns{};  // the conversation's turns, oldest first
  std::function<bool()> olderHistory{};                      // older pages are not loaded yet
  std::function<void(const std::string&)> jumpToTurn{};      // scroll the transcript to a turn
  std::function<void()> showConversation{};                  // bring the conversation pane forward
};

class SearchPopover : public QFrame {
 public:
  SearchPopover(WorkspaceModel& model, SearchPopoverServices services, QWidget* parent = nullptr);
  // Takes a fresh snapshot of the turns, clears the query, shows at `globalPos`, focuses.
  void popup(const QPoint& globalPos);

  QLineEdit* field() const { return field_; }
  const std::vector<chrome::SearchHit>& hits() const { return hits_; }
  QWidget* hitRow(std::size_t index) const;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void refresh();
  void run(const chrome::SearchHit& hit);

  WorkspaceModel& model_;
  SearchPopoverServices services_;
  std::vector<chrome::SearchTurn> snapshot_;
  std::vector<chrome::SearchHit> hits_;
  QLineEdit* field_;
  QLabel* note_;
  QLabel* nothing_;
  QScrollArea* scroll_;
  QWidget* list_;
  QVBoxLayout* listLayout_;
  std::vector<QWidget*> rows_;
  base::Subscription modelChanged_;
};

}  // namespace velinto::workspace::views
