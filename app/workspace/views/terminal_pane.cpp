#include "app/workspace/views/terminal_pane.hpp"

#include "app/terminal/views/terminal_surface.hpp"
#include "app/workspace/views/marks.hpp"

#include <QLabel>
#include <QStackedLayout>

namespace velinto::workspace::views {

TerminalPane::TerminalPane(terminal::TerminalHost& host, const std::string& surface, QWidget* parent)
    : QWidget(parent), host_(host) {
  stack_ = new QStackedLayout(this);
  message_ = new QLabel("This surface has no owned terminal.", this);
  message_->setAlignment(Qt::AlignCenter);
  message_->setFont(chromePalette().font(14));
  stack_->addWidget(message_);
  output_ = host_.onOutput([this](const std::string& id) {
    if (terminal_ && id == surface_) terminal_->outputArrived();
  });
  setSurface(surface);
}

void TerminalPane::setSurface(const std::string& surface) {
  surface_ = surface;
  if (terminal_) {
    // A new renderer for every change of tab, starting from a blank screen.
    stack_->removeWidget(terminal_);
    terminal_->deleteLater();
    terminal_ = nullptr;
  }
  auto ring = host_.ring(surface);
  if (!ring) {
    stack_->setCurrentWidget(message_);
    return;
  }
  auto& host = host_;
  terminal_ = new terminal::views::TerminalSurface(
      std::make_shared<terminal::TerminalRenderer>(ring),
      {.send = [&host, surface](const std::string& bytes) { return host.send(bytes, surface); },
       .resize = [&host, surface](int rows, int cols) {
         host.resize(surface, static_cast<uint16_t>(rows), static_cast<uint16_t>(cols));
       }},
      this);
  stack_->addWidget(terminal_);
  stack_->setCurrentWidget(terminal_);
}

}  // namespace velinto::workspace::views
