// The small drawings the chrome shares: a tab's activity mark (a spinning ring while it
// works, a dot while it waits or failed), the agent marks inside it, and flat glyph buttons
// (plus, close, terminal, ...) drawn in the palette's inks, so every row and strip looks
// alike.
//
//   paintActivityMark(p, markRect, ActivityState::working, spinner.phase(), palette);
//   paintTabMark(p, markRect, tab.mark, tint, palette);
//   auto* plus = new GlyphButton(Glyph::plus, 30, this);
#pragma once

#include "app/qt/workspace_palette.hpp"
#include "app/workspace/chrome/tab_strip_state.hpp"

#include <QAbstractButton>

class QPainter;

namespace velinto::workspace::views {

// The palette of the app's current appearance.
qt::WorkspacePalette chromePalette();

// The mark around an agent mark, centred in `rect` (its diameter): working draws a faint
// ring with an arc at `phase` (0..1 of a turn); waiting an accent dot and error an error dot
// at the top trailing corner; done and idle nothing.
void paintActivityMark(QPainter& p, const QRectF& rect, ActivityState state, double phase,
                       const qt::WorkspacePalette& palette);
// The agent, globe or terminal mark, centred in `rect`.
void paintTabMark(QPainter& p, const QRectF& rect, const chrome::TabMark& mark, const QColor& tint,
                  const qt::WorkspacePalette& palette);

// The app's glyph (bolt and bars) filling `rect`, in its dark or light variant.
void paintVelintoGlyph(QPainter& p, const QRectF& rect, bool dark);

enum class Glyph { plus, close, terminal, ellipsis, search, sidebar, inspector, refresh, gear, stop };

// A flat button showing one glyph in `size` by `size` points; the hover fill is the
// palette's selection ink, and `highlighted` draws the glyph in the accent.
class GlyphButton : public QAbstractButton {
 public:
  GlyphButton(Glyph glyph, int size, QWidget* parent = nullptr);
  void setHighlighted(bool on);
  void setGlyphOpacity(double opacity);  // 0 hides it and lets clicks through
  double glyphOpacity() const { return opacity_; }
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  Glyph glyph_;
  int size_;
  bool highlighted_ = false;
  bool hovered_ = false;
  double opacity_ = 1.0;
};

}  // namespace velinto::workspace::views
