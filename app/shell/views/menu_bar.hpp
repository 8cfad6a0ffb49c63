// Turns the menu bar model (app/shell/menus.hpp) into Qt menus on a window. On Linux the
// app's Cmd is Ctrl, Opt is Alt and Ctrl is the Meta key, so "Ctrl+Cmd+W" is Meta+Ctrl+W.
#pragma once

#include "app/shell/menus.hpp"

#include <QKeySequence>

class QMainWindow;

namespace velinto::shell::views {

QKeySequence keySequenceFor(const std::string& keys);

// Replaces the window's menu bar with menus built from `context`. Each action runs
// `perform` with the same context when triggered.
void installMenuBar(QMainWindow* window, const MenuContext& context);

}  // namespace velinto::shell::views
