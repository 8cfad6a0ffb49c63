// The one kit every view of the app shares: palette roles, fonts, the app's style, and
// the checks screenshot tests make of what was drawn. A view asks the kit for a colour or
// a font instead of choosing its own.
//
//   painter.fillRect(r, kit::color(kit::Role::terminalBackground));
//   painter.setFont(kit::monospaceFont());
//   EXPECT_GT(kit::inkPixels(shot, area, kit::color(kit::Role::terminalBackground)), 100);
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>

class QApplication;
class QWidget;

namespace velinto::qt::kit {

enum class Role {
  windowBackground,
  panelBackground,
  text,
  secondaryText,
  accent,
  separator,
  terminalBackground,
  terminalForeground,
  terminalCursor,
  terminalSelection,
};

QColor color(Role role);

// The 16 colours of terminal palettes (0-7 normal, 8-15 bright), then the 6x6x6 cube and
// the grey ramp: index 0-255.
QColor terminalColor(int index);

// A monospaced font with fallbacks for CJK and colour emoji, so those draw as glyphs.
QFont monospaceFont(qreal pointSize = 11);
QFont uiFont(qreal pointSize = 10);

// Fusion style with the kit's palette; call once after the QApplication is made.
void applyAppStyle(QApplication& app);

// Screenshot checks. The whole screen as it is shown (under Xvfb, the virtual screen), or
// the widget's own rendering when no screen can be grabbed.
QImage grabWindow(QWidget* window);
// How many pixels of `area` differ clearly from `background`: text drawn there shows up
// as ink, an empty area as zero.
int inkPixels(const QImage& image, const QRect& area, const QColor& background);

}  // namespace velinto::qt::kit
