#include "app/composer/views/symbols.hpp"

#include <QPainter>
#include <QSvgRenderer>

#include <map>

namespace velinto::composer::views {
namespace {

// Line drawings on a 24 x 24 grid; "INK" is replaced by the tint. Strokes are round.
const std::map<std::string, const char*>& drawings() {
  static const std::map<std::string, const char*> kDrawings = {
      {"plus", R"(<path d="M12 5v14M5 12h14"/>)"},
      {"mic", R"(<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M6 11a6 6 0 0 0 12 0M12 17v4M9 21h6"/>)"},
      {"ellipsis", R"(<circle cx="6" cy="12" r="1.4" fill="INK"/><circle cx="12" cy="12" r="1.4" fill="INK"/><circle cx="18" cy="12" r="1.4" fill="INK"/>)"},
      {"arrow.up", R"(<path d="M12 20V5M6 11l6-6 6 6"/>)"},
      {"arrow.up.circle", R"(<circle cx="12" cy="12" r="9"/><path d="M12 17V8M8.5 11.5 12 8l3.5 3.5"/>)"},
      {"stop.fill", R"(<rect x="6" y="6" width="12" height="12" rx="2" fill="INK"/>)"},
      {"chevron.down", R"(<path d="M6 9l6 6 6-6"/>)"},
      {"photo", R"(<rect x="3" y="5" width="18" height="14" rx="2"/><circle cx="9" cy="10" r="1.6"/><path d="M21 16l-5-5-8 8"/>)"},
      {"video", R"(<rect x="3" y="6" width="13" height="12" rx="2"/><path d="M16 10l5-3v10l-5-3z"/>)"},
      {"doc", R"(<path d="M7 3h7l4 4v14H7z"/><path d="M14 3v4h4"/>)"},
      {"doc.on.clipboard", R"(<rect x="5" y="4" width="14" height="17" rx="2"/><rect x="9" y="2.5" width="6" height="3" rx="1"/><path d="M9 11h6M9 15h6"/>)"},
      {"xmark", R"(<path d="M6 6l12 12M18 6 6 18"/>)"},
      {"folder", R"(<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>)"},
      {"folder.badge.plus", R"(<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><path d="M12 10v6M9 13h6"/>)"},
      {"checklist", R"(<path d="M4 7l1.5 1.5L8 6M4 14l1.5 1.5L8 13M11 7h9M11 14h9"/>)"},
      {"checkmark", R"(<path d="M5 12.5l4.5 4.5L19 7"/>)"},
      {"checkmark.circle.fill", R"(<circle cx="12" cy="12" r="9" fill="INK"/><path d="M8 12.5l2.8 2.8L16.5 9" stroke="#ffffff"/>)"},
      {"bolt.fill", R"(<path d="M13 2 5 14h6l-1 8 8-12h-6z" fill="INK"/>)"},
      {"arrow.turn.up.right", R"(<path d="M5 20v-6a5 5 0 0 1 5-5h9M15 5l4 4-4 4"/>)"},
      {"tray.and.arrow.down", R"(<path d="M4 14v5h16v-5M4 14h4l1.5 2h5L16 14h4M12 3v9M8.5 8.5 12 12l3.5-3.5"/>)"},
      {"bubble.left.and.bubble.right", R"(<path d="M3 5h11v8H8l-3 3v-3H3zM10 16h6l3 3v-3h2V8h-4"/>)"},
      {"sparkles", R"(<path d="M10 3l1.6 4.4L16 9l-4.4 1.6L10 15l-1.6-4.4L4 9l4.4-1.6zM18 14l.8 2.2L21 17l-2.2.8L18 20l-.8-2.2L15 17l2.2-.8z"/>)"},
      {"wand.and.stars", R"(<path d="M4 20 15 9M13 7l4 4M18 3v3M16.5 4.5h3M7 4v2M6 5h2M20 13v2M19 14h2"/>)"},
      {"arrow.up.forward.app", R"(<rect x="3" y="5" width="14" height="16" rx="2"/><path d="M11 13l9-9M14 4h6v6"/>)"},
  };
  return kDrawings;
}

QByteArray svgOf(const std::string& name, const QColor& ink) {
  const auto& all = drawings();
  auto it = all.find(name);
  QString body = QString::fromUtf8(it == all.end() ? "" : it->second);
  body.replace("INK", ink.name(QColor::HexRgb));
  return QStringLiteral(
             "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' stroke='%1' "
             "stroke-width='2' stroke-linecap='round' stroke-linejoin='round' opacity='%2'>%3</svg>")
      .arg(ink.name(QColor::HexRgb))
      .arg(ink.alphaF())
      .arg(body)
      .toUtf8();
}

}  // namespace

bool hasSymbol(const std::string& name) { return drawings().count(name) > 0; }

std::vector<std::string> symbolNames() {
  std::vector<std::string> out;
  for (const auto& [name, _] : drawings()) out.push_back(name);
  return out;
}

QPixmap symbolPixmap(const std::string& name, const QColor& ink, qreal pixels, qreal devicePixelRatio) {
  const int side = std::max(1, qRound(pixels * devicePixelRatio));
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer(svgOf(name, ink));
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(0, 0, side, side));
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QIcon symbolIcon(const std::string& name, const QColor& ink, qreal pixels) {
  QIcon icon;
  icon.addPixmap(symbolPixmap(name, ink, pixels, 1.0));
  icon.addPixmap(symbolPixmap(name, ink, pixels, 2.0));
  return icon;
}

}  // namespace velinto::composer::views
