#include "app/qt/kit.hpp"

#include <QApplication>
#include <QPalette>
#include <QScreen>
#include <QStyleFactory>
#include <QWidget>

#include <cstdlib>

namespace velinto::qt::kit {

QColor color(Role role) {
  switch (role) {
    case Role::windowBackground: return QColor(0x1e, 0x1f, 0x24);
    case Role::panelBackground: return QColor(0x26, 0x28, 0x2e);
    case Role::text: return QColor(0xe6, 0xe6, 0xe9);
    case Role::secondaryText: return QColor(0x9a, 0x9c, 0xa5);
    case Role::accent: return QColor(0x5b, 0x9c, 0xf6);
    case Role::separator: return QColor(0x3a, 0x3c, 0x44);
    case Role::terminalBackground: return QColor(0x16, 0x17, 0x1b);
    case Role::terminalForeground: return QColor(0xdc, 0xdc, 0xdc);
    case Role::terminalCursor: return QColor(0xe8, 0xe8, 0xe8);
    case Role::terminalSelection: return QColor(0x3d, 0x5a, 0x80);
  }
  return {};
}

QColor terminalColor(int index) {
  static const QRgb kBase[16] = {0x1d1f21, 0xcc6666, 0xb5bd68, 0xf0c674, 0x81a2be, 0xb294bb, 0x8abeb7, 0xc5c8c6,
                                 0x666666, 0xd54e53, 0xb9ca4a, 0xe7c547, 0x7aa6da, 0xc397d8, 0x70c0b1, 0xeaeaea};
  if (index < 0 || index > 255) return color(Role::terminalForeground);
  if (index < 16) return QColor::fromRgb(kBase[index]);
  if (index < 232) {
    int i = index - 16;
    auto level = [](int v) { return v == 0 ? 0 : 55 + v * 40; };
    return QColor(level(i / 36), level((i / 6) % 6), level(i % 6));
  }
  int grey = 8 + (index - 232) * 10;
  return QColor(grey, grey, grey);
}

QFont monospaceFont(qreal pointSize) {
  QFont font;
  font.setFamilies({"Noto Sans Mono", "DejaVu Sans Mono", "Noto Sans Mono CJK SC", "Noto Sans CJK SC", "Noto Color Emoji"});
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  font.setPointSizeF(pointSize);
  return font;
}

QFont uiFont(qreal pointSize) {
  QFont font;
  font.setFamilies({"Noto Sans", "DejaVu Sans", "Noto Sans CJK SC", "Noto Color Emoji"});
  font.setPointSizeF(pointSize);
  return font;
}

void applyAppStyle(QApplication& app) {
  app.setStyle(QStyleFactory::create("Fusion"));
  QPalette p;
  p.setColor(QPalette::Window, color(Role::windowBackground));
  p.setColor(QPalette::WindowText, color(Role::text));
  p.setColor(QPalette::Base, color(Role::panelBackground));
  p.setColor(QPalette::AlternateBase, color(Role::windowBackground));
  p.setColor(QPalette::Text, color(Role::text));
  p.setColor(QPalette::Button, color(Role::panelBackground));
  p.setColor(QPalette::ButtonText, color(Role::text));
  p.setColor(QPalette::Highlight, color(Role::accent));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::PlaceholderText, color(Role::secondaryText));
  p.setColor(QPalette::Disabled, QPalette::Text, color(Role::secondaryText));
  p.setColor(QPalette::Disabled, QPalette::WindowText, color(Role::secondaryText));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, color(Role::secondaryText));
  app.setPalette(p);
  app.setFont(uiFont());
}

QImage grabWindow(QWidget* window) {
  if (QScreen* screen = window->screen(); screen && qEnvironmentVariable("QT_QPA_PLATFORM") != "offscreen") {
    QRect frame = window->frameGeometry();
    QPixmap shot = screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    if (!shot.isNull()) return shot.toImage();
  }
  return window->grab().toImage();
}

int inkPixels(const QImage& image, const QRect& area, const QColor& background) {
  QRect r = area.intersected(image.rect());
  int count = 0;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      QColor c = image.pixelColor(x, y);
      int d = std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
              std::abs(c.blue() - background.blue());
      if (d > 90) ++count;
    }
  }
  return count;
}

}  // namespace velinto::qt::kit
