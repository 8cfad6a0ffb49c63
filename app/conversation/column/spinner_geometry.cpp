#include "app/conversation/column/spinner_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace velinto::conversation::column {

double ringAngle(double period, double t) {
  if (period <= 0) return 0;
  return std::fmod(t / period, 1.0) * 2 * kPi;
}

double breathe(double low, double high, double period, double t) {
  if (period <= 0) return low;
  const double phase = std::fmod(t / period, 2.0);           // 0..2: out and back
  const double x = phase <= 1 ? phase : 2 - phase;          // 0..1..0
  const double eased = x * x * (3 - 2 * x);                 // ease in and out
  return low + (high - low) * eased;
}

CorvantisGeometry CorvantisGeometry::forSize(double width, double height) {
  CorvantisGeometry g;
  g.cx = width / 2;
  g.cy = height / 2;
  g.R = std::min(width, height) / 2 - 1.5;
  g.innerRadius = 0.58 * g.R;
  g.coreRadius = std::max(0.28 * g.R, 2.2);
  g.haloRadius = 1.65 * g.coreRadius;
  g.orbitRadius = g.R - 0.5;
  return g;
}

}  // namespace velinto::conversation::column
