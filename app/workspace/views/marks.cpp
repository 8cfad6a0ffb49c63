#include "app/workspace/views/marks.hpp"

#include "app/qt/kit.hpp"
#include "app/workspace/chrome/glyph.hpp"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace velinto::workspace::views {

using qt::Ink;

qt::WorkspacePalette chromePalette() {
  return qt::WorkspacePalette{.dark = qt::kit::color(qt::kit::Role::windowBackground).lightness() < 128};
}

void paintActivityMark(QPainter& p, const QRectF& rect, ActivityState state, double phase,
                       const qt::WorkspacePalette& palette) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const QColor accent = palette.color(Ink::accent);
  if (state == ActivityState::working) {
    const QRectF ring = rect.adjusted(0.75, 0.75, -0.75, -0.75);
    QColor faint = accent;
    faint.setAlphaF(0.18f);
    p.setPen(QPen(faint, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ring);
    p.setPen(QPen(accent, 1.5, Qt::SolidLine, Qt::RoundCap));
    const int start = static_cast<int>(-phase * 360 * 16) + 90 * 16;
    p.drawArc(ring, start, -100 * 16);
  } else if (state == ActivityState::waiting || state == ActivityState::error) {
    const QColor fill = state == ActivityState::waiting ? accent : palette.color(Ink::error);
    const QPointF centre(rect.right() - 2.5, rect.top() + 2.5);
    p.setPen(Qt::NoPen);
    p.setBrush(palette.color(Ink::raised));  // the 1-point halo in the bar's colour
    p.drawEllipse(centre, 3.5, 3.5);
    p.setBrush(fill);
    p.drawEllipse(centre, 2.5, 2.5);
  }
  p.restore();
}

void paintVelintoGlyph(QPainter& p, const QRectF& rect, bool dark) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  for (const auto& shape : chrome::glyphShapes(dark, rect.width(), rect.height())) {
    if (shape.points.empty()) continue;
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    path.moveTo(rect.topLeft() + QPointF(shape.points[0].first, shape.points[0].second));
    for (std::size_t i = 1; i < shape.points.size(); ++i)
      path.lineTo(rect.topLeft() + QPointF(shape.points[i].first, shape.points[i].second));
    path.closeSubpath();
    p.fillPath(path, QColor::fromRgbF(static_cast<float>(shape.rgb[0]), static_cast<float>(shape.rgb[1]),
                                      static_cast<float>(shape.rgb[2])));
  }
  p.restore();
}

void paintTabMark(QPainter& p, const QRectF& rect, const chrome::TabMark& mark, const QColor& tint,
                  const qt::WorkspacePalette& palette) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const double s = mark.size;
  const QRectF box(rect.center().x() - s / 2, rect.center().y() - s / 2, s, s);
  QPen pen(tint, 1.3);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  switch (mark.kind) {
    case chrome::TabMarkKind::velinto:
      // The app's own agent: its glyph, in its own colours.
      paintVelintoGlyph(p, QRectF(box.left(), box.top() + s * 0.07, s, s * 0.85), palette.dark);
      break;
    case chrome::TabMarkKind::globe:
      p.setPen(pen);
      p.drawEllipse(box.adjusted(1, 1, -1, -1));
      p.drawEllipse(box.adjusted(s * 0.3, 1, -s * 0.3, -1));
      p.drawLine(QPointF(box.left() + 1, box.center().y()), QPointF(box.right() - 1, box.center().y()));
      break;
    case chrome::TabMarkKind::terminal: {
      p.setPen(pen);
      const QRectF frame = box.adjusted(0, s * 0.12, 0, -s * 0.12);
      p.drawRoundedRect(frame, 2, 2);
      const double x = frame.left() + s * 0.22, y = frame.center().y();
      p.drawPolyline(QPolygonF({QPointF(x, y - s * 0.16), QPointF(x + s * 0.16, y), QPointF(x, y + s * 0.16)}));
      p.drawLine(QPointF(x + s * 0.28, y + s * 0.18), QPointF(frame.right() - s * 0.2, y + s * 0.18));
      break;
    }
    case chrome::TabMarkKind::pi:
    case chrome::TabMarkKind::agent: {
      // Agents without drawings of their own: a ring with the agent's initial ("π" for Pi).
      p.setPen(pen);
      p.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
      QFont f = palette.font(s * 0.62, QFont::DemiBold);
      p.setFont(f);
      const QString initial = mark.kind == chrome::TabMarkKind::pi
                                  ? QString::fromUtf8("\u03C0")
                                  : QString::fromStdString(mark.agent.substr(0, 1)).toUpper();
      p.drawText(box, Qt::AlignCenter, initial);
      break;
    }
  }
  p.restore();
}

GlyphButton::GlyphButton(Glyph glyph, int size, QWidget* parent) : QAbstractButton(parent), glyph_(glyph), size_(size) {
  setFixedSize(size, size);
  setCursor(Qt::ArrowCursor);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_Hover);
}

void GlyphButton::setHighlighted(bool on) {
  if (highlighted_ == on) return;
  highlighted_ = on;
  update();
}

void GlyphButton::setGlyphOpacity(double opacity) {
  opacity_ = opacity;
  setAttribute(Qt::WA_TransparentForMouseEvents, opacity <= 0);
  update();
}

void GlyphButton::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void GlyphButton::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void GlyphButton::paintEvent(QPaintEvent*) {
  if (opacity_ <= 0) return;
  const auto palette = chromePalette();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(opacity_);
  const QRectF r = rect();
  if (hovered_ || isDown()) {
    p.setPen(Qt::NoPen);
    p.setBrush(palette.color(Ink::selection));
    p.drawRoundedRect(r, 4, 4);
  }
  const QColor ink = highlighted_ ? palette.color(Ink::accentIcon) : palette.color(Ink::detail);
  QPen pen(ink, highlighted_ ? 1.9 : 1.5);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const QPointF c = r.center();
  const double g = r.width() * 0.22;  // half the glyph's extent
  switch (glyph_) {
    case Glyph::plus:
      p.drawLine(QPointF(c.x() - g, c.y()), QPointF(c.x() + g, c.y()));
      p.drawLine(QPointF(c.x(), c.y() - g), QPointF(c.x(), c.y() + g));
      break;
    case Glyph::close: {
      const double k = r.width() * 0.18;
      p.drawLine(QPointF(c.x() - k, c.y() - k), QPointF(c.x() + k, c.y() + k));
      p.drawLine(QPointF(c.x() + k, c.y() - k), QPointF(c.x() - k, c.y() + k));
      break;
    }
    case Glyph::terminal: {
      chrome::TabMark mark{chrome::TabMarkKind::terminal, "", true, r.width() * 0.55};
      paintTabMark(p, r, mark, ink, palette);
      break;
    }
    case Glyph::ellipsis:
      p.setBrush(ink);
      p.setPen(Qt::NoPen);
      for (int i = -1; i <= 1; ++i) p.drawEllipse(QPointF(c.x() + i * g * 0.8, c.y()), 1.3, 1.3);
      break;
    case Glyph::search:
      p.drawEllipse(QPointF(c.x() - g * 0.25, c.y() - g * 0.25), g * 0.65, g * 0.65);
      p.drawLine(QPointF(c.x() + g * 0.22, c.y() + g * 0.22), QPointF(c.x() + g, c.y() + g));
      break;
    case Glyph::sidebar:
    case Glyph::inspector: {
      const QRectF frame(c.x() - g * 1.1, c.y() - g * 0.85, g * 2.2, g * 1.7);
      p.drawRoundedRect(frame, 2, 2);
      const double x = glyph_ == Glyph::sidebar ? frame.left() + g * 0.75 : frame.right() - g * 0.75;
      p.drawLine(QPointF(x, frame.top()), QPointF(x, frame.bottom()));
      break;
    }
    case Glyph::refresh: {
      const QRectF ring(c.x() - g * 0.8, c.y() - g * 0.8, g * 1.6, g * 1.6);
      p.drawArc(ring, 60 * 16, 290 * 16);
      const QPointF tip(ring.center().x() + g * 0.8 * 0.5, ring.center().y() - g * 0.8 * 0.866);
      p.drawLine(tip, tip + QPointF(g * 0.45, g * 0.05));
      p.drawLine(tip, tip + QPointF(0.05 * g, g * 0.45));
      break;
    }
    case Glyph::stop: {
      QColor warning = palette.color(Ink::warning);
      p.setPen(Qt::NoPen);
      p.setBrush(warning);
      p.drawRoundedRect(QRectF(c.x() - g * 0.75, c.y() - g * 0.75, g * 1.5, g * 1.5), 1.5, 1.5);
      break;
    }
    case Glyph::gear: {
      p.drawEllipse(c, g * 0.35, g * 0.35);
      p.drawEllipse(c, g * 0.75, g * 0.75);
      for (int i = 0; i < 8; ++i) {
        const double a = i * M_PI / 4;
        p.drawLine(c + QPointF(std::cos(a), std::sin(a)) * g * 0.75, c + QPointF(std::cos(a), std::sin(a)) * g * 1.0);
      }
      break;
    }
  }
}

}  // namespace velinto::workspace::views
