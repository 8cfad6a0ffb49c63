// The composer's symbols: each symbol name its view-state code uses, drawn from a small
// bundled SVG (our own line drawings on a 24-unit grid) through Qt SVG and tinted with a
// palette colour.
//
//   button->setIcon(symbolIcon("arrow.up", palette.color(Ink::onControl), 13.5));
#pragma once

#include <QIcon>
#include <QPixmap>

#include <string>
#include <vector>

namespace velinto::composer::views {

bool hasSymbol(const std::string& name);
std::vector<std::string> symbolNames();
// The symbol at `pixels` logical pixels square, in `ink`, for the screen's pixel ratio.
QPixmap symbolPixmap(const std::string& name, const QColor& ink, qreal pixels, qreal devicePixelRatio = 2.0);
QIcon symbolIcon(const std::string& name, const QColor& ink, qreal pixels);

}  // namespace velinto::composer::views
