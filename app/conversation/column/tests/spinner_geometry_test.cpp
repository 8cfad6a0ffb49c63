// The indicators' geometry and motion.
#include "app/conversation/column/spinner_geometry.hpp"

#include <gtest/gtest.h>

namespace velinto::conversation::column {
namespace {

TEST(CorvantisGeometry, SixteenPointFrame) {
  const auto g = CorvantisGeometry::forSize(16, 16);
  EXPECT_DOUBLE_EQ(g.R, 6.5);
  EXPECT_DOUBLE_EQ(g.coreRadius, 2.2);  // the lower bound
  EXPECT_NEAR(g.haloRadius, 3.63, 1e-12);
  EXPECT_DOUBLE_EQ(g.orbitRadius, 6);
  const auto big = CorvantisGeometry::forSize(60, 40);
  EXPECT_DOUBLE_EQ(big.R, 18.5);
  EXPECT_NEAR(big.coreRadius, 0.28 * 18.5, 1e-12);
}

TEST(CorvantisGeometry, TurnsAtTheirSpeeds) {
  EXPECT_NEAR(CorvantisGeometry::outerAngle(1), -5.2, 1e-12);
  EXPECT_NEAR(CorvantisGeometry::innerAngle(0), -1.2, 1e-12);
  EXPECT_NEAR(CorvantisGeometry::innerAngle(1), 2.4, 1e-12);
  EXPECT_NEAR(CorvantisGeometry::orbitAngle(2), -6.2, 1e-12);
  const double period = 2 * kPi / 9.2;
  EXPECT_NEAR(CorvantisGeometry::coreScale(0), 0.84, 1e-12);
  EXPECT_NEAR(CorvantisGeometry::coreScale(period), 1.08, 1e-12);
  EXPECT_NEAR(CorvantisGeometry::coreScale(2 * period), 0.84, 1e-9);
}

TEST(Indicators, RingAndBreath) {
  EXPECT_NEAR(ringAngle(1.1, 0.55), kPi, 1e-12);
  EXPECT_NEAR(ringAngle(1.1, 1.1 + 0.275), kPi / 2, 1e-9);
  EXPECT_EQ(ringAngle(0, 3), 0);
  // One full breath (out and back) takes twice the period; equal ends never move.
  EXPECT_NEAR(breathe(0.3, 1, 0.8, 0), 0.3, 1e-12);
  EXPECT_NEAR(breathe(0.3, 1, 0.8, 0.8), 1, 1e-12);
  EXPECT_NEAR(breathe(0.3, 1, 0.8, 0.4), 0.65, 1e-12);
  EXPECT_NEAR(breathe(0.3, 1, 0.8, 1.6), 0.3, 1e-9);
  EXPECT_EQ(breathe(1, 1, 0.8, 0.37), 1);
}

}  // namespace
}  // namespace velinto::conversation::column
