// TerminalPane: the app's own terminal of one tab: the tab's output ring shown through a
// TerminalSurface, or "This surface has no owned terminal." when the host has no ring for
// it. The ring is looked up when the pane is made and whenever its tab changes; a ring
// that appears later is picked up only then.
//
//   auto* pane = new TerminalPane(model.host(), tabId, centre);
//   pane->setSurface(otherTab);
#pragma once

#include "app/terminal/terminal_host.hpp"

#include <QWidget>

class QLabel;
class QStackedLayout;

namespace velinto::terminal::views {
class TerminalSurface;
}

namespace velinto::workspace::views {

class TerminalPane : public QWidget {
 public:
  TerminalPane(terminal::TerminalHost& host, const std::string& surface, QWidget* parent = nullptr);
  void setSurface(const std::string& surface);
  terminal::views::TerminalSurface* terminal() const { return terminal_; }  // none: the message shows
  QLabel* message() const { return message_; }

 private:
  terminal::TerminalHost& host_;
  std::string surface_;
  QStackedLayout* stack_;
  QLabel* message_;
  terminal::views::TerminalSurface* terminal_ = nullptr;
  base::Subscription output_;
};

}  // namespace velinto::workspace::views
