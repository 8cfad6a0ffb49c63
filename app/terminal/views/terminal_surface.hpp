// TerminalSurface: a terminal tab on screen. It draws its TerminalRenderer's grid in the
// kit's monospaced font, sizes the grid to the widget (7.8 px a column, 16 px a row,
// 10 px margins), and turns key presses into bytes for the child. It pumps the renderer
// five times a second while shown, and at once (at most once a frame) when told that
// output arrived, so typed characters echo without waiting for the next poll.
//
//   auto* view = new TerminalSurface(renderer, {.send = [&](auto b) { return host.send(b, id); },
//                                               .resize = [&](int r, int c) { host.resize(id, r, c); }});
//   host.onOutput(id, [view] { view->outputArrived(); });
#pragma once

#include "app/terminal/terminal_renderer.hpp"

#include <QWidget>

#include <functional>
#include <memory>

class QTimer;

namespace velinto::terminal::views {

struct TerminalSurfaceActions {
  std::function<bool(const std::string& bytes)> send;  // false: refused, the view beeps
  std::function<void(int rows, int cols)> resize;
};

class TerminalSurface : public QWidget {
 public:
  TerminalSurface(std::shared_ptr<TerminalRenderer> renderer, TerminalSurfaceActions actions, QWidget* parent = nullptr);
  ~TerminalSurface() override;

  // Safe to call often: schedules one pump for the next frame.
  void outputArrived();
  const std::shared_ptr<TerminalRenderer>& renderer() const { return renderer_; }
  // The grid size for a widget size (the fixed metrics above).
  static std::pair<int, int> gridSizeFor(QSize size);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void applySize();
  void pump();

  std::shared_ptr<TerminalRenderer> renderer_;
  TerminalSurfaceActions actions_;
  QTimer* poll_;
  QTimer* frame_;
  base::Subscription changed_;
};

}  // namespace velinto::terminal::views
