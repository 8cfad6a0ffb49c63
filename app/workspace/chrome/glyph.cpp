#include "app/workspace/chrome/glyph.hpp"

namespace velinto::workspace::chrome {

namespace {
// The design box: x 0.129..0.999, y 0.13..0.87 (y grows downwards).
constexpr double kLeft = 0.129, kTop = 0.13, kWidth = 0.87, kHeight = 0.74;
}  // namespace

std::vector<GlyphShape> glyphShapes(bool dark, double width, double height) {
  std::vector<GlyphShape> shapes = {
      {"upper bar", {{0.466, 0.292}, {0.999, 0.292}, {0.999, 0.38}, {0.444, 0.38}}, {0.851, 0.322, 0.196}},
      {"middle bar",
       {{0.606, 0.456}, {0.999, 0.456}, {0.999, 0.544}, {0.544, 0.544}},
       dark ? std::array<double, 3>{0.945, 0.925, 0.867} : std::array<double, 3>{0.078, 0.082, 0.09}},
      {"lower bar",
       {{0.494, 0.618}, {0.999, 0.618}, {0.999, 0.708}, {0.443, 0.708}},
       dark ? std::array<double, 3>{0.247, 0.286, 0.392} : std::array<double, 3>{0.196, 0.224, 0.302}},
      {"bolt",
       {{0.431, 0.13}, {0.129, 0.541}, {0.317, 0.541}, {0.235, 0.87}, {0.518, 0.456}, {0.353, 0.456}},
       {0.949, 0.624, 0.094}},
  };
  for (auto& shape : shapes)
    for (auto& [x, y] : shape.points) {
      x = width * (x - kLeft) / kWidth;
      y = height * (y - kTop) / kHeight;
    }
  return shapes;
}

}  // namespace velinto::workspace::chrome
