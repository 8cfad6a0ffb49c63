// The app's glyph: a lightning bolt beside three bars, as four polygons in design
// coordinates stretched to any box, in a variant for dark and one for light backgrounds.
// Drawn in fill order: upper bar, middle bar, lower bar, then the bolt on top.
//
//   for (const auto& shape : glyphShapes(dark, width, height)) fill(shape.points, shape.rgb);
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace velinto::workspace::chrome {

struct GlyphShape {
  std::string name;                                // "upper bar", "middle bar", "lower bar", "bolt"
  std::vector<std::pair<double, double>> points;   // mapped into the box, path order
  std::array<double, 3> rgb{};                     // sRGB, 0..1, opacity 1
};

// The shapes in fill order for a box of `width` by `height`.
std::vector<GlyphShape> glyphShapes(bool dark, double width, double height);

}  // namespace velinto::workspace::chrome
