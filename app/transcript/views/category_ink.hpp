// The colour of an action category's badge in the active palette: reads and media in
// the accent ink, writes in the positive ink, shell in the warning ink, searches in the
// accent icon colour, agents in the positive dot, the rest in the secondary text colour.
#pragma once

#include <QColor>

#include "app/qt/workspace_palette.hpp"
#include "app/transcript/action_category.hpp"

namespace velinto::transcript::views {

QColor categoryForeground(ActionCategory category, const qt::WorkspacePalette& palette);

}  // namespace velinto::transcript::views
