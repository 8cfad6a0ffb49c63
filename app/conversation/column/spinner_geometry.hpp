// The geometry and motion of the activity indicators, without Qt: the turning ring, the
// breathing dot and the compound emblem (two counter-turning arcs, a breathing core with
// its halo and three orbiting dots). The painted widgets ask these for a frame at time t
// in seconds, so one shared clock drives every indicator on screen.
//
//   auto g = CorvantisGeometry::forSize(16, 16);   // R 6.5, core 2.2, halo 3.63
//   double turn = g.outerAngle(t);                  // radians
#pragma once

namespace velinto::conversation::column {

inline constexpr double kPi = 3.14159265358979323846;

// A ring turning once per `period` seconds: its angle in radians at time t.
double ringAngle(double period, double t);

// A value going from `low` to `high` in `period` seconds and back, ease-in-ease-out.
double breathe(double low, double high, double period, double t);

struct CorvantisGeometry {
  double cx = 0, cy = 0;
  double R = 0;               // radius of the outer arc
  double innerRadius = 0;     // 0.58 R
  double coreRadius = 0;      // max(0.28 R, 2.2)
  double haloRadius = 0;      // 1.65 core
  double orbitRadius = 0;     // R - 0.5
  static constexpr double kOuterSweep = 3 * kPi / 4;            // 135 degrees
  static constexpr double kInnerSweep = 2.1816615649929116;     // 125 degrees
  static constexpr double kOuterLine = 2, kInnerLine = 1.75;
  static constexpr double kDotSizes[3] = {4.2, 3.4, 3.4};
  static constexpr double kDotAngles[3] = {0, 2 * kPi / 3, 4 * kPi / 3};

  static CorvantisGeometry forSize(double width, double height);
  // Turns at time t, in radians; y points up as in the drawing's own space.
  static double outerAngle(double t) { return -5.2 * t; }
  static double innerAngle(double t) { return -1.2 + 3.6 * t; }
  static double orbitAngle(double t) { return -3.1 * t; }
  static double coreScale(double t) { return breathe(0.84, 1.08, 2 * kPi / 9.2, t); }
};

}  // namespace velinto::conversation::column
