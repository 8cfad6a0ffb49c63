#include "app/qt/workspace_palette.hpp"

namespace velinto::qt {
namespace {

struct Pair {
  Ink ink;
  QRgb dark, light;
};

// The fallback colours of each named ink in the dark and the light appearance.
constexpr Pair kInks[] = {
    {Ink::accent, qRgb(184, 204, 239), qRgb(121, 148, 191)},
    {Ink::accentIcon, qRgb(126, 179, 232), qRgb(59, 111, 163)},
    {Ink::accentInk, qRgb(212, 223, 236), qRgb(57, 76, 99)},
    {Ink::activity, qRgb(192, 204, 218), qRgb(82, 107, 132)},
    {Ink::bodyText, qRgb(203, 214, 227), qRgb(57, 67, 80)},
    {Ink::detail, qRgb(235, 240, 247), qRgb(94, 112, 131)},
    {Ink::detailFill, qRgb(53, 70, 90), qRgb(246, 248, 251)},
    {Ink::diffAddedBg, qRgb(62, 89, 76), qRgb(230, 242, 234)},
    {Ink::diffAddedText, qRgb(235, 240, 247), qRgb(69, 109, 83)},
    {Ink::diffRemovedBg, qRgb(89, 69, 75), qRgb(249, 232, 232)},
    {Ink::diffRemovedText, qRgb(235, 240, 247), qRgb(132, 84, 84)},
    {Ink::error, qRgb(239, 176, 172), qRgb(162, 75, 75)},
    {Ink::fieldLine, qRgb(74, 93, 114), qRgb(220, 228, 237)},
    {Ink::fieldText, qRgb(235, 240, 247), qRgb(53, 70, 91)},
    {Ink::fileStatus, qRgb(192, 204, 218), qRgb(83, 109, 96)},
    {Ink::hairline, qRgb(74, 93, 114), qRgb(227, 232, 239)},
    {Ink::main, qRgb(45, 58, 75), qRgb(255, 255, 255)},
    {Ink::onControl, qRgb(32, 43, 57), qRgb(255, 255, 255)},
    {Ink::panelDetail, qRgb(192, 204, 218), qRgb(83, 106, 130)},
    {Ink::panelTitle, qRgb(235, 240, 247), qRgb(69, 93, 117)},
    {Ink::placeholder, qRgb(192, 204, 218), qRgb(95, 113, 131)},
    {Ink::primaryButton, qRgb(184, 204, 239), qRgb(82, 110, 150)},
    {Ink::raised, qRgb(53, 70, 90), qRgb(255, 255, 255)},
    {Ink::rowHeading, qRgb(235, 240, 247), qRgb(41, 53, 68)},
    {Ink::selection, qRgb(64, 84, 107), qRgb(220, 232, 245)},
    {Ink::terminalText, qRgb(192, 204, 218), qRgb(60, 82, 105)},
    {Ink::text, qRgb(235, 240, 247), qRgb(37, 44, 53)},
    {Ink::warning, qRgb(224, 200, 162), qRgb(150, 127, 95)},
    {Ink::positive, qRgb(131, 174, 145), qRgb(131, 174, 145)},
    {Ink::avatarFill, qRgb(53, 70, 90), qRgb(233, 239, 248)},
    {Ink::avatarMark, qRgb(235, 240, 247), qRgb(78, 104, 136)},
    {Ink::userAvatarFill, qRgb(69, 92, 118), qRgb(220, 232, 246)},
    {Ink::userAvatarMark, qRgb(235, 240, 247), qRgb(47, 77, 112)},
    {Ink::userCardFill, qRgb(53, 72, 93), qRgb(241, 246, 252)},
    {Ink::userCardBorder, qRgb(82, 107, 135), qRgb(211, 225, 240)},
    {Ink::icon, qRgb(192, 204, 218), qRgb(82, 106, 131)},
    {Ink::control, qRgb(184, 204, 239), qRgb(82, 110, 150)},
    {Ink::panel, qRgb(39, 51, 66), qRgb(246, 248, 251)},
};

}  // namespace

QColor WorkspacePalette::color(Ink ink) const {
  for (const auto& p : kInks) {
    if (p.ink == ink) return QColor::fromRgb(dark ? p.dark : p.light);
  }
  return QColor(Qt::magenta);
}

QFont WorkspacePalette::font(qreal pixels, QFont::Weight weight, bool italic) const {
  if (fontDesign == PaletteFont::monospaced) {
    QFont f = monospaced(pixels, weight);
    f.setItalic(italic);
    return f;
  }
  QFont f;
  if (fontDesign == PaletteFont::serif) {
    f.setFamilies({"Noto Serif", "DejaVu Serif", "Noto Serif CJK SC", "Noto Sans CJK SC", "Noto Color Emoji"});
    f.setStyleHint(QFont::Serif);
  } else {
    // No rounded face ships here; the rounded design falls back to the system face.
    f.setFamilies({"Noto Sans", "DejaVu Sans", "Noto Sans CJK SC", "Noto Color Emoji"});
  }
  // Logical pixels at Qt's 96 dots per inch reference: 0.75 points each.
  f.setPointSizeF(pixels * 0.75);
  f.setWeight(weight);
  f.setItalic(italic);
  return f;
}

QFont WorkspacePalette::monospaced(qreal pixels, QFont::Weight weight) {
  QFont f;
  f.setFamilies({"Noto Sans Mono", "DejaVu Sans Mono", "Noto Sans Mono CJK SC", "Noto Sans CJK SC", "Noto Color Emoji"});
  f.setStyleHint(QFont::Monospace);
  f.setFixedPitch(true);
  f.setPointSizeF(pixels * 0.75);
  f.setWeight(weight);
  return f;
}

}  // namespace velinto::qt
