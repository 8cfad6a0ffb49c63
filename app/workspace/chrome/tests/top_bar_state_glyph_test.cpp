// The app glyph's geometry: design corners map to the box's corners, shapes come in fill
// order with the bolt last, and the middle and lower bars change with the appearance.
#include "app/workspace/chrome/glyph.hpp"

#include <gtest/gtest.h>

namespace velinto::workspace::chrome {
namespace {

TEST(Glyph, ShapesFillTheBoxInOrder) {
  auto dark = glyphShapes(true, 17, 14.5);
  ASSERT_EQ(dark.size(), 4u);
  EXPECT_EQ(dark[0].name, "upper bar");
  EXPECT_EQ(dark[3].name, "bolt");
  // The bolt's leftmost point sits on the box's left edge, its top on the top edge; the
  // bars reach the right edge.
  EXPECT_NEAR(dark[3].points[1].first, 0, 1e-9);
  EXPECT_NEAR(dark[3].points[0].second, 0, 1e-9);
  EXPECT_NEAR(dark[3].points[3].second, 14.5, 1e-9);
  EXPECT_NEAR(dark[0].points[1].first, 17, 1e-9);
  EXPECT_NEAR(dark[3].points[0].first, 17 * (0.431 - 0.129) / 0.87, 1e-9);
  auto light = glyphShapes(false, 17, 14.5);
  EXPECT_NE(dark[1].rgb, light[1].rgb);
  EXPECT_NE(dark[2].rgb, light[2].rgb);
  EXPECT_EQ(dark[3].rgb, light[3].rgb);
  EXPECT_EQ(dark[0].rgb, light[0].rgb);
}

}  // namespace
}  // namespace velinto::workspace::chrome
