#include "app/transcript/views/category_ink.hpp"

namespace velinto::transcript::views {

QColor categoryForeground(ActionCategory category, const qt::WorkspacePalette& palette) {
  struct Pair {
    QRgb dark, light;
  };
  static constexpr Pair kInks[] = {
      {qRgb(212, 223, 236), qRgb(57, 76, 99)},    // read
      {qRgb(192, 204, 218), qRgb(83, 109, 96)},   // write
      {qRgb(224, 200, 162), qRgb(150, 127, 95)},  // shell
      {qRgb(126, 179, 232), qRgb(59, 111, 163)},  // search
      {qRgb(131, 174, 145), qRgb(131, 174, 145)}, // agent
      {qRgb(212, 223, 236), qRgb(57, 76, 99)},    // media
      {qRgb(192, 204, 218), qRgb(83, 106, 130)},  // other
  };
  const Pair& p = kInks[static_cast<int>(category)];
  return QColor::fromRgb(palette.dark ? p.dark : p.light);
}

}  // namespace velinto::transcript::views
