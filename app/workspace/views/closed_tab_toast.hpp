// ClosedTabToast: the capsule near the bottom of the window that offers to bring back the
// tab just closed ("Undo"), for 5 seconds per offer, and that also shows a one-line status
// (the outcome of stopping a session or killing its processes) for the same time. It lays
// itself over its parent, centred, 96 points above the bottom edge.
//
//   auto* toast = new views::ClosedTabToast(model, window);
//   menuActions.report = [toast](const std::string& s) { toast->showStatus(s); };
#pragma once

#include "app/workspace/chrome/closed_tab_toast.hpp"

#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;
class QTimer;

namespace velinto::workspace::views {

class ClosedTabToast : public QWidget {
 public:
  ClosedTabToast(WorkspaceModel& model, QWidget* parent, chrome::Clock clock = chrome::steadyClock());
  ~ClosedTabToast() override;

  void showStatus(const std::string& text);
  QString text() const;
  QPushButton* undoButton() const { return undo_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void place();

  chrome::ClosedTabToastState state_;
  QLabel* label_;
  QPushButton* undo_;
  QTimer* timer_;
  QTimer* statusTimer_;
  std::optional<std::string> status_;
  base::Subscription modelChanged_;
};

}  // namespace velinto::workspace::views
