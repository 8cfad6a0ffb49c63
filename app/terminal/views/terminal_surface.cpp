#include "terminal_surface.hpp"

#include "app/qt/kit.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QTimer>

namespace velinto::terminal::views {

namespace kit = velinto::qt::kit;

namespace {

constexpr double kColumnWidth = 7.8;
constexpr int kRowHeight = 16;
constexpr int kMargin = 10;

KeyPress::Key keyOf(int key) {
  using K = KeyPress::Key;
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return K::returnKey;
    case Qt::Key_Backspace: return K::backspace;
    case Qt::Key_Delete: return K::forwardDelete;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return K::tab;
    case Qt::Key_Escape: return K::escape;
    case Qt::Key_Up: return K::up;
    case Qt::Key_Down: return K::down;
    case Qt::Key_Right: return K::right;
    case Qt::Key_Left: return K::left;
    case Qt::Key_Home: return K::home;
    case Qt::Key_End: return K::end;
    case Qt::Key_PageUp: return K::pageUp;
    case Qt::Key_PageDown: return K::pageDown;
    default: return K::other;
  }
}

// On Linux the Control key is the terminal's own; the app's menu keys that use it give
// way while a terminal has focus, so Ctrl-W, Ctrl-T and the like reach the shell.
bool isTerminalControlKey(const QKeyEvent* e) {
  return e->modifiers() == Qt::ControlModifier && e->key() >= Qt::Key_A && e->key() <= Qt::Key_Z;
}

}  // namespace

TerminalSurface::TerminalSurface(std::shared_ptr<TerminalRenderer> renderer, TerminalSurfaceActions actions,
                                 QWidget* parent)
    : QWidget(parent), renderer_(std::move(renderer)), actions_(std::move(actions)) {
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFont(kit::monospaceFont());
  QFont f = kit::monospaceFont();
  f.setPixelSize(13);  // Noto Sans Mono at 13 px advances 7.8 px a column
  setFont(f);
  setMinimumSize(200, 120);

  poll_ = new QTimer(this);
  poll_->setInterval(200);
  connect(poll_, &QTimer::timeout, this, [this] { pump(); });
  frame_ = new QTimer(this);
  frame_->setSingleShot(true);
  frame_->setInterval(0);
  connect(frame_, &QTimer::timeout, this, [this] { pump(); });
  changed_ = renderer_->onChanged([this] { update(); });
}

TerminalSurface::~TerminalSurface() = default;

std::pair<int, int> TerminalSurface::gridSizeFor(QSize size) {
  int cols = static_cast<int>((size.width() - 2 * kMargin) / kColumnWidth);
  int rows = static_cast<int>((size.height() - 2 * kMargin) * 0.0625);
  return {std::clamp(rows, 12, 120), std::clamp(cols, 40, 240)};
}

void TerminalSurface::outputArrived() {
  if (!frame_->isActive()) frame_->start();
}

void TerminalSurface::pump() { renderer_->pump(); }

void TerminalSurface::applySize() {
  auto [rows, cols] = gridSizeFor(size());
  renderer_->resize(rows, cols);
  if (actions_.resize) actions_.resize(rows, cols);
  update();
}

void TerminalSurface::showEvent(QShowEvent*) {
  applySize();
  pump();
  poll_->start();
  setFocus();
}

void TerminalSurface::hideEvent(QHideEvent*) { poll_->stop(); }

void TerminalSurface::resizeEvent(QResizeEvent*) {
  if (isVisible()) applySize();
}

void TerminalSurface::mousePressEvent(QMouseEvent*) { setFocus(); }

void TerminalSurface::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), kit::color(kit::Role::terminalBackground));
  const MiniTerm& term = renderer_->term();
  const QFontMetricsF metrics(font());
  const double ascent = metrics.ascent() + (kRowHeight - metrics.height()) / 2;

  // The cursor, under the text.
  if (hasFocus()) {
    QRectF cell(kMargin + term.cursorCol() * kColumnWidth, kMargin + term.cursorRow() * kRowHeight, kColumnWidth, kRowHeight);
    painter.fillRect(cell, kit::color(kit::Role::terminalCursor));
  }
  painter.setPen(kit::color(kit::Role::terminalForeground));
  for (int r = 0; r < term.rows(); ++r) {
    std::string row = term.rowText(r);
    auto end = row.find_last_not_of(' ');
    if (end == std::string::npos) continue;
    row.resize(end + 1);
    painter.drawText(QPointF(kMargin, kMargin + r * kRowHeight + ascent), QString::fromStdString(row));
  }
  if (hasFocus() && term.cursorCol() < static_cast<int>(term.rowText(term.cursorRow()).size())) {
    // Redraw the character under the block cursor in the background colour.
    std::string under = term.cellText(term.cursorRow(), term.cursorCol());
    if (under != " ") {
      painter.setPen(kit::color(kit::Role::terminalBackground));
      painter.drawText(QPointF(kMargin + term.cursorCol() * kColumnWidth, kMargin + term.cursorRow() * kRowHeight + ascent),
                       QString::fromStdString(under));
    }
  }
}

bool TerminalSurface::event(QEvent* e) {
  if (e->type() == QEvent::ShortcutOverride && isTerminalControlKey(static_cast<QKeyEvent*>(e))) {
    e->accept();
    return true;
  }
  // Tab and Shift-Tab belong to the child, not to focus changes.
  if (e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
      keyPressEvent(k);
      return true;
    }
  }
  return QWidget::event(e);
}

void TerminalSurface::keyPressEvent(QKeyEvent* e) {
  KeyPress press;
  press.key = keyOf(e->key());
  press.control = e->modifiers() & Qt::ControlModifier;
  press.shift = (e->modifiers() & Qt::ShiftModifier) || e->key() == Qt::Key_Backtab;
  // The app's Command keys are menu shortcuts: Qt hands them to the menus before the
  // terminal sees them, so no press here carries the Command modifier.
  press.characters = e->text().toStdString();
  if (press.control && press.characters.size() == 1 && static_cast<unsigned char>(press.characters[0]) < 0x20) {
    // Qt reports Ctrl-C as the control character; the letter is what the table wants.
    if (e->key() >= Qt::Key_A && e->key() <= Qt::Key_Z) press.characters = std::string(1, static_cast<char>('a' + (e->key() - Qt::Key_A)));
  }
  auto bytes = keyBytes(press);
  if (!bytes) {
    QWidget::keyPressEvent(e);
    return;
  }
  if (actions_.send && !actions_.send(*bytes)) QApplication::beep();
  e->accept();
}

}  // namespace velinto::terminal::views
