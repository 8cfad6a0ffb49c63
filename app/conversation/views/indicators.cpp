#include "app/conversation/views/indicators.hpp"

#include <QElapsedTimer>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <cmath>
#include <set>

#include "app/conversation/column/spinner_geometry.hpp"

namespace velinto::conversation::views {

using column::CorvantisGeometry;
using column::kPi;

namespace {

// One animation for every indicator of the app: each tick repaints the visible ones.
class Clock {
 public:
  static Clock& shared() {
    static Clock* clock = new Clock;
    return *clock;
  }
  double now() const { return static_cast<double>(elapsed_.nsecsElapsed()) / 1e9; }
  void add(Indicator* w) {
    members_.insert(w);
    wake();
  }
  void remove(Indicator* w) { members_.erase(w); }
  void wake() {
    if (animation_->state() != QAbstractAnimation::Running) animation_->start();
  }
  int lastRepaints = 0;
  bool running() const { return animation_->state() == QAbstractAnimation::Running; }

 private:
  Clock() {
    elapsed_.start();
    animation_ = new QVariantAnimation;
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(1000);
    animation_->setLoopCount(-1);
    QObject::connect(animation_, &QVariantAnimation::valueChanged, [this] { tick(); });
  }
  void tick() {
    int repaints = 0;
    for (Indicator* w : members_)
      if (w->isVisible() && w->width() > 0) {
        w->update();  // a repaint only: no layout per frame
        ++repaints;
      }
    lastRepaints = repaints;
    if (repaints == 0) animation_->stop();  // nothing on screen moves: the clock sleeps
  }
  QElapsedTimer elapsed_;
  QVariantAnimation* animation_;
  std::set<Indicator*> members_;
};

}  // namespace

double IndicatorClock::now() { return Clock::shared().now(); }
int IndicatorClock::lastTickRepaints() { return Clock::shared().lastRepaints; }
bool IndicatorClock::running() { return Clock::shared().running(); }

Indicator::Indicator(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  Clock::shared().add(this);
}

Indicator::~Indicator() { Clock::shared().remove(this); }

void Indicator::showEvent(QShowEvent*) { Clock::shared().wake(); }

void Indicator::paintEvent(QPaintEvent*) {
  if (width() <= 0) return;
  ++paints_;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  paintAt(p, Clock::shared().now());
}

// ---- ring ----

SpinnerArc::SpinnerArc(QColor color, double lineWidth, double fraction, double period, QWidget* parent)
    : Indicator(parent), color_(color), lineWidth_(lineWidth), fraction_(fraction), period_(period),
      startedAt_(IndicatorClock::now()) {}

void SpinnerArc::set(QColor color, double lineWidth, double fraction, double period) {
  color_ = color;
  lineWidth_ = lineWidth;
  fraction_ = std::clamp(fraction, 0.0, 1.0);
  if (period != period_) {
    period_ = period;
    startedAt_ = IndicatorClock::now();  // the same period keeps turning without a jump
  }
  update();
}

void SpinnerArc::paintAt(QPainter& p, double t) {
  if (fraction_ <= 0) return;
  const QRectF r = QRectF(rect()).adjusted(lineWidth_ / 2, lineWidth_ / 2, -lineWidth_ / 2, -lineWidth_ / 2);
  QPen pen(color_, lineWidth_);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const double turn = column::ringAngle(period_, t - startedAt_) * 180 / kPi;
  if (fraction_ >= 1) {
    p.drawEllipse(r);
    return;
  }
  // Qt's angles run counter-clockwise; the ring turns clockwise on screen.
  p.drawArc(r, static_cast<int>(-turn * 16), static_cast<int>(-fraction_ * 360 * 16));
}

// ---- pulse ----

PulseDot::PulseDot(QColor color, double size, std::optional<double> cornerRadius, std::pair<double, double> opacity,
                   std::pair<double, double> scale, double period, QWidget* parent)
    : Indicator(parent), color_(color), size_(size), cornerRadius_(cornerRadius), opacity_(opacity), scale_(scale),
      period_(period) {
  if (!cornerRadius_) setFixedSize(static_cast<int>(std::ceil(size)), static_cast<int>(std::ceil(size)));
}

QSize PulseDot::sizeHint() const {
  const int s = static_cast<int>(std::ceil(size_));
  return {s, s};
}

void PulseDot::paintAt(QPainter& p, double t) {
  const double opacity = column::breathe(opacity_.first, opacity_.second, period_, t);
  const double scale = scale_.first == scale_.second ? scale_.first : column::breathe(scale_.first, scale_.second, period_, t);
  QColor c = color_;
  c.setAlphaF(std::clamp(c.alphaF() * opacity, 0.0, 1.0));
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  const QRectF full = rect();
  const QSizeF s = full.size() * scale;
  const QRectF r(full.center() - QPointF(s.width() / 2, s.height() / 2), s);
  const double radius = cornerRadius_ ? *cornerRadius_ * scale : std::min(r.width(), r.height()) / 2;
  p.drawRoundedRect(r, radius, radius);
}

// ---- emblem ----

CorvantisSpinner::CorvantisSpinner(QColor accent, QColor warm, QColor third, QWidget* parent)
    : Indicator(parent), accent_(accent), warm_(warm), third_(third) {}

void CorvantisSpinner::setColors(QColor accent, QColor warm, QColor third) {
  accent_ = accent;
  warm_ = warm;
  third_ = third;
  update();
}

void CorvantisSpinner::paintAt(QPainter& p, double t) {
  const auto g = CorvantisGeometry::forSize(width(), height());
  if (g.R <= 0) return;
  const QPointF c(g.cx, g.cy);
  // The drawing's own space has y up; Qt's has y down, so angles flip sign.
  auto arc = [&](double radius, double sweep, double turn, const QColor& color, double line) {
    QPen pen(color, line);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF r(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
    p.drawArc(r, static_cast<int>(turn * 180 / kPi * 16), static_cast<int>(sweep * 180 / kPi * 16));
  };
  const double scale = CorvantisGeometry::coreScale(t);
  QColor halo = accent_;
  halo.setAlphaF(accent_.alphaF() * 0.18);
  p.setPen(Qt::NoPen);
  p.setBrush(halo);
  p.drawEllipse(c, g.haloRadius * scale, g.haloRadius * scale);
  arc(g.R, CorvantisGeometry::kOuterSweep, CorvantisGeometry::outerAngle(t), accent_, CorvantisGeometry::kOuterLine);
  arc(g.innerRadius, CorvantisGeometry::kInnerSweep, CorvantisGeometry::innerAngle(t), warm_,
      CorvantisGeometry::kInnerLine);
  p.setPen(Qt::NoPen);
  p.setBrush(accent_);
  p.drawEllipse(c, g.coreRadius * scale, g.coreRadius * scale);
  const QColor dots[3] = {accent_, warm_, third_};
  const double orbit = CorvantisGeometry::orbitAngle(t);
  for (int i = 0; i < 3; ++i) {
    const double a = CorvantisGeometry::kDotAngles[i] + orbit;
    const QPointF at(c.x() + g.orbitRadius * std::cos(a), c.y() - g.orbitRadius * std::sin(a));
    const double d = CorvantisGeometry::kDotSizes[i];
    p.setBrush(dots[i]);
    p.drawEllipse(at, d / 2, d / 2);
  }
}

}  // namespace velinto::conversation::views
