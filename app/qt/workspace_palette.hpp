// The workspace palette: the named colours that transcript rows, cards and bars draw with,
// in a dark and a light appearance. A view asks the palette for `accentInk` or `hairline`
// rather than choosing a colour of its own; themes may later override single roles.
//
//   WorkspacePalette palette{.dark = true};
//   format.setForeground(palette.color(Ink::accentInk));
//   QFont body = palette.font(15, QFont::Normal);
#pragma once

#include <QColor>
#include <QFont>

namespace velinto::qt {

enum class Ink {
  accent, accentIcon, accentInk, activity, bodyText, detail, detailFill, diffAddedBg, diffAddedText,
  diffRemovedBg, diffRemovedText, error, fieldLine, fieldText, fileStatus, hairline, main, onControl,
  panelDetail, panelTitle, placeholder, primaryButton, raised, rowHeading, selection, terminalText, text,
  warning, positive, avatarFill, avatarMark, userAvatarFill, userAvatarMark, userCardFill, userCardBorder, icon,
  control, panel,
};

enum class PaletteFont { system, monospaced, rounded, serif };

struct WorkspacePalette {
  bool dark = true;
  PaletteFont fontDesign = PaletteFont::system;

  QColor color(Ink ink) const;
  // The body font of the palette's design at `pixels` logical pixels (fractions kept).
  QFont font(qreal pixels, QFont::Weight weight = QFont::Normal, bool italic = false) const;
  // A monospaced font at `pixels`, with CJK and emoji fallbacks.
  static QFont monospaced(qreal pixels, QFont::Weight weight = QFont::Normal);
};

}  // namespace velinto::qt
